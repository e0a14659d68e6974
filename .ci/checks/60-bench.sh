#!/usr/bin/env bash
# Benchmark tools still build and run: the data generator makes a small file
# and the in-memory benchmark runs each kernel for a few milliseconds. No
# figures are checked; timings are not a CI matter.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
cd "$(dirname "$0")/../.."
apt-get install -y --no-install-recommends cmake make g++ libbenchmark-dev
rm -rf build-ci-bench
cmake -S . -B build-ci-bench -DCMAKE_BUILD_TYPE=Release -DTROLVANE_BUILD_TESTS=OFF
cmake --build build-ci-bench --parallel 2 --target trolvane trolvane_gen converter_bench
build-ci-bench/bench/trolvane_gen records 1M build-ci-bench/rec.dat
test "$(stat -c %s build-ci-bench/rec.dat)" -eq 1048576
build-ci-bench/trolvane build-ci-bench/rec.dat 155
build-ci-bench/bench/converter_bench --benchmark_min_time=0.001
rm -rf build-ci-bench
