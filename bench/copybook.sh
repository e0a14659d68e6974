#!/usr/bin/env bash
# Whole-file benchmark of trolvane-copybook: 1 GiB of records laid out by
# bench/bench.cpy (20 fields in 209 bytes: text, zoned, packed with scale,
# binary) decoded to CSV, against the copy limit bench/run.sh measures, and
# against the same job in Python (bench/copybook_py.py: struct + codecs).
#
#   bench/copybook.sh [PAIRS] [PYTHON_MIB]
#
# PAIRS (default 5) alternating runs of trolvane-copybook (all cores, then
# --threads=1) and of the copy limit:
#   cat IN >/dev/null; cat SAME_SIZE_AS_OUTPUT > COPY   (read + write)
# each after a sync and with its output removed first; the medians and the
# ratio per pair. Then peak memory (/usr/bin/time -v) with all cores, and the
# Python decoder on the first PYTHON_MIB MiB (default 64) of the same file,
# whose output must equal trolvane-copybook's on that part; its rate against
# trolvane-copybook's, input bytes per second.
#
# Environment: BUILD (default build-bench, configured here if missing), DATA
# (default /tmp/trolvane-cbbench; needs about 3 GiB; removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."

PAIRS=${1:-5}
PYMIB=${2:-64}
BUILD=${BUILD:-build-bench}
DATA=${DATA:-/tmp/trolvane-cbbench}

source bench/common.sh
bench_build trolvane-copybook bench/trolvane_cbgen
PROG=$(realpath "$BUILD/trolvane-copybook")
GEN=$(realpath "$BUILD/bench/trolvane_cbgen")
CPY=$(realpath bench/bench.cpy)

mkdir -p "$DATA"
trap 'rm -rf "$DATA"' EXIT
IN=$DATA/rec.dat
OUT=$DATA/rec.csv

[ -f "$IN" ] || "$GEN" 1G "$IN"
size=$(stat -c %s "$IN")
"$PROG" -o "$OUT" "$CPY" "$IN"
cp "$OUT" "$DATA/same.dat"
echo "input $size bytes ($((size / 209)) records of 209 bytes), CSV output $(stat -c %s "$OUT") bytes, $(nproc) cores, $PAIRS pairs"

ta=(); t1=(); tc=(); ra=(); r1=()
for i in $(seq "$PAIRS"); do
  rm -f "$OUT"; sync
  a=$(timed "$PROG" -o "$OUT" "$CPY" "$IN")
  rm -f "$OUT"; sync
  o=$(timed "$PROG" --threads=1 -o "$OUT" "$CPY" "$IN")
  rm -f "$DATA/copy.dat"; sync
  c=$(timed sh -c "cat '$IN' >/dev/null; cat '$DATA/same.dat' > '$DATA/copy.dat'")
  ta+=("$a"); t1+=("$o"); tc+=("$c")
  ra+=("$(echo "$a / $c" | bc -l)"); r1+=("$(echo "$o / $c" | bc -l)")
  printf '  pair %d: all cores %.3f s  one thread %.3f s  copy limit %.3f s  ratios %.2f / %.2f\n' \
    "$i" "$a" "$o" "$c" "${ra[-1]}" "${r1[-1]}"
done
ma=$(printf '%s\n' "${ta[@]}" | median)
m1=$(printf '%s\n' "${t1[@]}" | median)
mc=$(printf '%s\n' "${tc[@]}" | median)
printf 'medians: all cores %.3f s (%.2f GB/s), one thread %.3f s (%.2f GB/s), copy limit %.3f s\n' \
  "$ma" "$(echo "$size / $ma / 1000000000" | bc -l)" "$m1" "$(echo "$size / $m1 / 1000000000" | bc -l)" "$mc"
printf 'median ratio to the copy limit: all cores %.2f, one thread %.2f\n' \
  "$(printf '%s\n' "${ra[@]}" | median)" "$(printf '%s\n' "${r1[@]}" | median)"

rm -f "$OUT"
peak=$(/usr/bin/time -v "$PROG" -o "$OUT" "$CPY" "$IN" 2>&1 >/dev/null | awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}')
echo "peak memory, all cores: $peak KiB"
rm -f "$OUT"
peak=$(/usr/bin/time -v "$PROG" --threads=1 -o "$OUT" "$CPY" "$IN" 2>&1 >/dev/null | awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}')
echo "peak memory, one thread: $peak KiB"

part=$DATA/part.dat
head -c $((PYMIB * 1024 * 1024 / 209 * 209)) "$IN" > "$part"
psize=$(stat -c %s "$part")
tp=$(timed python3 bench/copybook_py.py "$part" "$DATA/part_py.csv")
tq=$(timed "$PROG" --threads=1 -o "$DATA/part.csv" "$CPY" "$part")
cmp "$DATA/part.csv" "$DATA/part_py.csv" && echo "Python output identical on $psize bytes"
printf 'Python struct+codecs: %.2f s for %d bytes (%.1f MB/s); trolvane-copybook one thread %.3f s (%.0f MB/s): %.0f times faster; all cores on the whole file %.0f times\n' \
  "$tp" "$psize" "$(echo "$psize / $tp / 1000000" | bc -l)" "$tq" "$(echo "$psize / $tq / 1000000" | bc -l)" \
  "$(echo "$tp / $tq" | bc -l)" "$(echo "($size / $ma) / ($psize / $tp)" | bc -l)"
