#!/usr/bin/env bash
# Compressed input: trolvane-copybook decoding a gzip file (bench/bench.cpy
# records, written by trolvane_cbgen, compressed by gzip -6) with 4 threads,
# against `zcat FILE > /dev/null` on the same file; the same for bzip2
# against `bzcat`. The target: the decode runs at 0.9 times zcat's speed or
# faster (its time at most zcat's / 0.9), since decompression has a thread
# of its own and the decoding keeps up with it.
#
#   bench/compressed.sh [MIB] [PAIRS]
#
# MIB (default 512) of records; PAIRS (default 5) alternating runs of each;
# the medians and their ratio (zcat's time over the decode's: above 1 is
# faster than zcat). Peak memory of the gzip decode (/usr/bin/time -v).
#
# Environment: BUILD (default build-bench, configured here if missing), DATA
# (default /tmp/trolvane-gzbench; removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."

MIB=${1:-512}
PAIRS=${2:-5}
BUILD=${BUILD:-build-bench}
DATA=${DATA:-/tmp/trolvane-gzbench}

source bench/common.sh
bench_build trolvane-copybook bench/trolvane_cbgen
PROG=$(realpath "$BUILD/trolvane-copybook")
GEN=$(realpath "$BUILD/bench/trolvane_cbgen")
CPY=$(realpath bench/bench.cpy)

mkdir -p "$DATA"
trap 'rm -rf "$DATA"' EXIT
IN=$DATA/rec.dat

"$GEN" "${MIB}M" "$IN"
gzip -6 -c "$IN" > "$IN.gz"
bzip2 -9 -c "$IN" > "$IN.bz2"
# The decoded output must be the plain file's.
"$PROG" -o "$DATA/plain.csv" "$CPY" "$IN"
"$PROG" --threads=4 -o "$DATA/gz.csv" "$CPY" "$IN.gz"
cmp "$DATA/plain.csv" "$DATA/gz.csv"
rm -f "$DATA/plain.csv" "$DATA/gz.csv"
echo "input $(stat -c %s "$IN") bytes, gzip $(stat -c %s "$IN.gz"), bzip2 $(stat -c %s "$IN.bz2"); $(nproc) cores, $PAIRS pairs"

for kind in gz bz2; do
  tool=zcat
  [ "$kind" = bz2 ] && tool=bzcat
  td=(); tz=(); r=()
  for i in $(seq "$PAIRS"); do
    z=$(timed sh -c "$tool '$IN.$kind' > /dev/null")
    d=$(timed "$PROG" --threads=4 -o /dev/null "$CPY" "$IN.$kind")
    tz+=("$z"); td+=("$d"); r+=("$(echo "$z / $d" | bc -l)")
    printf '  %s pair %d: %s %.3f s  decode %.3f s  ratio %.2f\n' "$kind" "$i" "$tool" "$z" "$d" "${r[-1]}"
  done
  mz=$(printf '%s\n' "${tz[@]}" | median)
  md=$(printf '%s\n' "${td[@]}" | median)
  printf '%s medians: %s %.3f s, decode with 4 threads %.3f s; median ratio (%s / decode) %.2f\n' \
    "$kind" "$tool" "$mz" "$md" "$tool" "$(printf '%s\n' "${r[@]}" | median)"
done

peak=$(/usr/bin/time -v "$PROG" --threads=4 -o /dev/null "$CPY" "$IN.gz" 2>&1 >/dev/null |
  awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}')
echo "peak memory, gzip input, 4 threads: $peak KiB"
