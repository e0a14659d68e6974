#!/usr/bin/env bash
# Whole-file timings of trolvane against the copy limit, cat and dd, peak
# memory, and time per input byte from 1 MiB to 4 GiB.
#
#   bench/run.sh [compare|memory|scale|all] [PAIRS]
#
# compare: on 1 GiB of generated records (RECLEN 155), PAIRS (default 5) runs
#   of trolvane, each followed by one run of the other command, for each of:
#     copy  cat IN >/dev/null; cat SAME_SIZE_AS_OUTPUT > COPY   (read + write)
#     cat   cat IN > OUT
#     dd    dd if=IN of=OUT conv=ascii bs=1M
#   and prints every pair, the ratio trolvane/other per pair, and the medians.
# memory: peak resident memory (/usr/bin/time -v) on the records, on 2 GiB of
#   0x00 (a field that never closes) and on a 1 GiB field closing at its end
#   (both sparse files, read back with pread).
# scale: seconds and nanoseconds per input byte for 1 MiB to 4 GiB inputs.
#
# Environment: BUILD (default build-bench, configured here if missing),
# DATA (default /tmp/trolvane-bench: about 14 GiB free needed for scale; all
# files are removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."

MODE=${1:-all}
PAIRS=${2:-5}
BUILD=${BUILD:-build-bench}
DATA=${DATA:-/tmp/trolvane-bench}

if [ ! -x "$BUILD/trolvane" ] || [ ! -x "$BUILD/bench/trolvane_gen" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTROLVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --parallel 4 --target trolvane trolvane_gen >/dev/null
fi
PROG=$(realpath "$BUILD/trolvane")
GEN=$(realpath "$BUILD/bench/trolvane_gen")

mkdir -p "$DATA"
trap 'rm -rf "$DATA"' EXIT
IN=$DATA/rec.dat
OUT=$DATA/rec_ascii.dat

now() { date +%s.%N; }
# Seconds taken by the command (its output discarded).
timed() {
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}
median() { sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
peak_kib() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}'; }

records() {
  [ -f "$IN" ] || "$GEN" records 1G "$IN"
}

compare() {
  records
  rm -f "$OUT"
  "$PROG" "$IN" 155 >/dev/null
  cp "$OUT" "$DATA/same.dat"
  echo "input $(stat -c %s "$IN") bytes, output $(stat -c %s "$OUT") bytes, RECLEN 155, $PAIRS pairs"
  local name cmd
  for name in copy cat dd; do
    case $name in
      copy) cmd=(sh -c "cat '$IN' >/dev/null; cat '$DATA/same.dat' > '$DATA/copy.dat'") ;;
      cat) cmd=(sh -c "cat '$IN' > '$DATA/copy.dat'") ;;
      dd) cmd=(dd if="$IN" of="$DATA/copy.dat" conv=ascii bs=1M status=none) ;;
    esac
    local a b ta=() tb=() tr=()
    for i in $(seq "$PAIRS"); do
      # Each run starts with no dirty pages left by the one before: the
      # system's write-back of those would land in it at random otherwise.
      rm -f "$OUT" "$DATA/copy.dat"
      sync
      a=$(timed "$PROG" "$IN" 155)
      rm -f "$DATA/copy.dat"
      sync
      b=$(timed "${cmd[@]}")
      ta+=("$a"); tb+=("$b"); tr+=("$(echo "$a / $b" | bc -l)")
      printf '  pair %d: trolvane %.3f s  %-4s %.3f s  ratio %.3f\n' "$i" "$a" "$name" "$b" "${tr[-1]}"
    done
    printf 'trolvane vs %-4s: medians %.3f s / %.3f s, median ratio %.3f\n' "$name" \
      "$(printf '%s\n' "${ta[@]}" | median)" "$(printf '%s\n' "${tb[@]}" | median)" \
      "$(printf '%s\n' "${tr[@]}" | median)"
  done
  rm -f "$OUT" "$DATA/copy.dat" "$DATA/same.dat"
}

memory() {
  records
  echo "peak memory (maximum resident set size):"
  rm -f "$OUT"
  echo "  1 GiB records, RECLEN 155:          $(peak_kib "$PROG" "$IN" 155) KiB"
  rm -f "$OUT"
  truncate -s 2G "$DATA/zeros.dat"
  echo "  2 GiB of 0x00 (never closes):       $(peak_kib "$PROG" "$DATA/zeros.dat" 155) KiB"
  echo "    output $(stat -c %s "$DATA/zeros_ascii.dat") bytes"
  rm -f "$DATA/zeros.dat" "$DATA/zeros_ascii.dat"
  truncate -s 1G "$DATA/field.dat"
  printf '\x0c' | dd of="$DATA/field.dat" bs=1 seek=$((1024 * 1024 * 1024 - 1)) conv=notrunc status=none
  echo "  1 GiB field closing at its end:     $(peak_kib "$PROG" "$DATA/field.dat" 155) KiB"
  echo "    output $(stat -c %s "$DATA/field_ascii.dat") bytes, ends $(tail -c 12 "$DATA/field_ascii.dat" | tr '\n' '|')"
  rm -f "$DATA/field.dat" "$DATA/field_ascii.dat"
}

scale() {
  records
  echo "time per input byte (median of 3 runs, RECLEN 155):"
  printf '  %10s  %9s  %8s\n' size seconds ns/byte
  local size f t
  for size in 1M 16M 256M 1G 4G; do
    f=$DATA/s$size.dat
    case $size in
      1G) ln -f "$IN" "$f" ;;
      4G) cat "$IN" "$IN" "$IN" "$IN" > "$f" ;;
      *) "$GEN" records "$size" "$f" ;;
    esac
    local ts=()
    for i in 1 2 3; do
      rm -f "$DATA/s${size}_ascii.dat"
      ts+=("$(timed "$PROG" "$f" 155)")
    done
    t=$(printf '%s\n' "${ts[@]}" | median)
    printf '  %10s  %9.4f  %8.3f\n' "$size" "$t" "$(echo "$t * 1000000000 / $(stat -c %s "$f")" | bc -l)"
    rm -f "$f" "$DATA/s${size}_ascii.dat"
  done
}

case $MODE in
  compare) compare ;;
  memory) memory ;;
  scale) scale ;;
  all) compare; memory; scale ;;
  *) echo "usage: bench/run.sh [compare|memory|scale|all] [PAIRS]" >&2; exit 2 ;;
esac
