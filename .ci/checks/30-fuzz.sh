#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a minute from its seed corpus;
# any crash, sanitizer report, leak or time-out fails the check. The corpus
# grown here stays in the scratch folder; the repo's seeds are not changed.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

apt-get update
apt-get install -y --no-install-recommends clang-14 libclang-rt-14-dev llvm-14 cmake make \
  zlib1g-dev libbz2-dev

build=$PWD/build-ci-fuzz
seconds=${FUZZ_SECONDS:-60}
jobs=$(nproc); [ "$jobs" -gt 4 ] && jobs=4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTROLVANE_FUZZ=ON -DTROLVANE_BUILD_TESTS=OFF
cmake --build "$build" --parallel "$jobs"

for seeds in "$PWD"/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  corpus=$scratch/$target
  mkdir -p "$corpus"
  cp "$seeds"* "$corpus"/
  echo "--- fuzz $target for ${seconds}s ($(ls "$corpus" | wc -l) seeds)"
  # -timeout: an input that takes this long is a hang; the slowest seed
  # takes about a second.
  # Inputs with a long run (over a megabyte each) would take most of the
  # minute: the timed run goes without them, then every seed, long ones
  # included, is run once more with them on.
  status=0
  (cd "$scratch" && TROLVANE_FUZZ_SHORT=1 "$build/fuzz/fuzz_$target" -max_total_time="$seconds" \
     -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" &&
   "$build/fuzz/fuzz_$target" -timeout=20 "$seeds"*) > "$scratch/$target.log" 2>&1 || status=$?
  grep -E '^(INFO: Seed|#[0-9]+[[:space:]]+(INITED|DONE))|^stat::(number_of_executed_units|peak_rss_mb)|^Executed ' \
    "$scratch/$target.log" || true
  if [ "$status" -ne 0 ]; then
    echo "30-fuzz: fuzz_$target failed with status $status" >&2
    tail -n 60 "$scratch/$target.log" >&2
    ls "$scratch"/crash-* "$scratch"/timeout-* "$scratch"/leak-* 2>/dev/null | while read -r f; do
      echo "input $f (base64): $(base64 -w0 "$f")" >&2
    done || true
    exit 1
  fi
  echo "fuzz_$target: corpus now $(ls "$corpus" | wc -l) inputs"
done

# The converter once more with inputs long enough to pass its output flush
# points (256 KiB of output) several times: libFuzzer keeps inputs near the
# size of the seeds otherwise. Half the time of the first run.
# A seed of that size starts it off: a header (RECLEN 80, no failures) and
# 400,000 random bytes, in the scratch corpus only.
long_seconds=$(( (seconds + 1) / 2 ))
{ printf '\x04\x4f\x00\x00\x00\x20\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00'; head -c 400000 /dev/urandom; } \
  > "$scratch/converter/large_random"

echo "--- fuzz converter for ${long_seconds}s with -max_len=700000"
status=0
(cd "$scratch" && TROLVANE_FUZZ_SHORT=1 "$build/fuzz/fuzz_converter" -max_total_time="$long_seconds" \
   -max_len=700000 -len_control=0 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
   "$scratch/converter") > "$scratch/converter-long.log" 2>&1 || status=$?
grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+[[:space:]]+DONE' "$scratch/converter-long.log" || true
if [ "$status" -ne 0 ]; then
  echo "30-fuzz: fuzz_converter with long inputs failed with status $status" >&2
  tail -n 60 "$scratch/converter-long.log" >&2
  ls "$scratch"/crash-* "$scratch"/timeout-* "$scratch"/leak-* 2>/dev/null | while read -r f; do
    # Printed whole when it is small enough to read back from the log.
    size=$(wc -c < "$f")
    if [ "$size" -le 100000 ]; then echo "input $f (base64): $(base64 -w0 "$f")" >&2
    else echo "input $f: $size bytes (too long to print)" >&2; fi
  done || true
  exit 1
fi
