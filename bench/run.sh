#!/usr/bin/env bash
# Whole-file timings of trolvane against the copy limit, cat and dd, peak
# memory, and time per input byte from 1 MiB to 4 GiB.
#
#   bench/run.sh [compare|memory|scale|all] [PAIRS]
#
# compare: on 1 GiB of each data set (records: text full of words; padded:
#   text padded with 0x00 and binary counts, as real files often are; both
#   RECLEN 155), pinned with taskset to each core count of CORES (default
#   "8 2"), for a new output (removed before each run) and for replacing an
#   existing one: PAIRS (default 5) runs of trolvane, each followed by one
#   run of the other command, for each of
#     copy  cat IN >/dev/null; cat SAME_SIZE_AS_OUTPUT > COPY   (read + write)
#     dd    dd if=IN of=OUT conv=ascii bs=1M
#   (for replacing, COPY and OUT exist before each run too), and prints every
#   pair, the ratio trolvane/other per pair, and the medians.
# memory: peak resident memory (/usr/bin/time -v) on both data sets (8 cores), on 2 GiB of
#   0x00 (a field that never closes) and on a 1 GiB field closing at its end
#   (both sparse files, read back with pread).
# scale: seconds and nanoseconds per input byte for 1 MiB to 4 GiB inputs.
#
# Environment: BUILD (default build-bench, configured here if missing),
# CORES (default "8 2"), KINDS (default "records padded"),
# DATA (default /tmp/trolvane-bench: about 14 GiB free needed for scale; all
# files are removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."

MODE=${1:-all}
PAIRS=${2:-5}
CORES=${CORES:-8 2}
KINDS=${KINDS:-records padded}
BUILD=${BUILD:-build-bench}
DATA=${DATA:-/tmp/trolvane-bench}

source bench/common.sh
bench_build trolvane bench/trolvane_gen
PROG=$(realpath "$BUILD/trolvane")
GEN=$(realpath "$BUILD/bench/trolvane_gen")

mkdir -p "$DATA"
trap 'rm -rf "$DATA"' EXIT
IN=$DATA/records.dat

# The 1 GiB input of a data set, made once.
input() {
  [ -f "$DATA/$1.dat" ] || "$GEN" "$1" 1G "$DATA/$1.dat"
}
records() { input records; }

# CPU list of the first N cores this process may use.
cpus() { taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1}' | head -n "$1" | paste -sd, -; }

compare() {
  local kind cores mode name in out cmd pin
  for kind in $KINDS; do
    input "$kind"
    in=$DATA/$kind.dat
    out=$DATA/${kind}_ascii.dat
    rm -f "$out"
    "$PROG" "$in" 155 >/dev/null
    cp "$out" "$DATA/same.dat"
    echo "== $kind: input $(stat -c %s "$in") bytes, output $(stat -c %s "$out") bytes, RECLEN 155, $PAIRS pairs"
    for cores in $CORES; do
      pin=$(cpus "$cores")
      for mode in new replace; do
        for name in copy dd; do
          case $name in
            copy) cmd=(sh -c "cat '$in' >/dev/null; cat '$DATA/same.dat' > '$DATA/copy.dat'") ;;
            dd) cmd=(dd if="$in" of="$DATA/copy.dat" conv=ascii bs=1M status=none) ;;
          esac
          local a b ta=() tb=() tr=()
          for i in $(seq "$PAIRS"); do
            # Each run starts with no dirty pages left by the one before: the
            # system's write-back of those would land in it at random otherwise.
            if [ "$mode" = new ]; then rm -f "$out"; else cp "$DATA/same.dat" "$out"; fi
            sync
            a=$(timed taskset -c "$pin" "$PROG" "$in" 155)
            if [ "$mode" = new ]; then rm -f "$DATA/copy.dat"; else cp "$DATA/same.dat" "$DATA/copy.dat"; fi
            sync
            b=$(timed taskset -c "$pin" "${cmd[@]}")
            ta+=("$a"); tb+=("$b"); tr+=("$(echo "$a / $b" | bc -l)")
            printf '  pair %d: trolvane %.3f s  %-4s %.3f s  ratio %.3f\n' "$i" "$a" "$name" "$b" "${tr[-1]}"
          done
          printf '%s, %s cores (%s), %s output, trolvane vs %-4s: medians %.3f s / %.3f s, median ratio %.3f (%.3f-%.3f)\n' \
            "$kind" "$cores" "$pin" "$mode" "$name" \
            "$(printf '%s\n' "${ta[@]}" | median)" "$(printf '%s\n' "${tb[@]}" | median)" \
            "$(printf '%s\n' "${tr[@]}" | median)" "$(printf '%s\n' "${tr[@]}" | sort -g | head -1)" \
            "$(printf '%s\n' "${tr[@]}" | sort -g | tail -1)"
        done
      done
    done
    rm -f "$out" "$DATA/copy.dat" "$DATA/same.dat"
  done
}

memory() {
  local pin kind
  pin=$(cpus 8)
  echo "peak memory (maximum resident set size), taskset -c $pin:"
  for kind in $KINDS; do
    input "$kind"
    rm -f "$DATA/${kind}_ascii.dat"
    echo "  1 GiB $kind, RECLEN 155:   $(peak_kib taskset -c "$pin" "$PROG" "$DATA/$kind.dat" 155) KiB"
    rm -f "$DATA/${kind}_ascii.dat"
  done
  truncate -s 2G "$DATA/zeros.dat"
  echo "  2 GiB of 0x00 (never closes):       $(peak_kib taskset -c "$pin" "$PROG" "$DATA/zeros.dat" 155) KiB"
  echo "    output $(stat -c %s "$DATA/zeros_ascii.dat") bytes"
  rm -f "$DATA/zeros.dat" "$DATA/zeros_ascii.dat"
  truncate -s 1G "$DATA/field.dat"
  printf '\x0c' | dd of="$DATA/field.dat" bs=1 seek=$((1024 * 1024 * 1024 - 1)) conv=notrunc status=none
  echo "  1 GiB field closing at its end:     $(peak_kib taskset -c "$pin" "$PROG" "$DATA/field.dat" 155) KiB"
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
