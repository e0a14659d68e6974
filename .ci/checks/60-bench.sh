#!/usr/bin/env bash
# Benchmark tools still build and run: the data generator makes a small file
# and the in-memory benchmark runs each kernel for a few milliseconds. No
# figures are checked; timings are not a CI matter.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
cd "$(dirname "$0")/../.."
apt-get update
apt-get install -y --no-install-recommends cmake make g++ python3 libbenchmark-dev zlib1g-dev libbz2-dev
# The Python package's benchmark below.
apt-get install -y --no-install-recommends python3-dev pybind11-dev python3-pandas
rm -rf build-ci-bench
cmake -S . -B build-ci-bench -DCMAKE_BUILD_TYPE=Release -DTROLVANE_BUILD_TESTS=OFF
cmake --build build-ci-bench --parallel 2 --target trolvane trolvane_gen converter_bench \
  trolvane-copybook trolvane_cbgen
build-ci-bench/bench/trolvane_gen records 1M build-ci-bench/rec.dat
test "$(stat -c %s build-ci-bench/rec.dat)" -eq 1048576
build-ci-bench/trolvane build-ci-bench/rec.dat 155
build-ci-bench/bench/converter_bench --benchmark_min_time=0.001
# The value formatters' benchmark builds and runs.
cmake --build build-ci-bench --parallel 2 --target values_bench
build-ci-bench/bench/values_bench --benchmark_min_time=0.001
# The copybook benchmark's data, decoded by the program and by the Python
# script it is measured against: both give the same CSV.
build-ci-bench/bench/trolvane_cbgen 1M build-ci-bench/cb.dat
build-ci-bench/trolvane-copybook -o build-ci-bench/cb.csv bench/bench.cpy build-ci-bench/cb.dat
python3 bench/copybook_py.py build-ci-bench/cb.dat build-ci-bench/cb_py.csv
cmp build-ci-bench/cb.csv build-ci-bench/cb_py.csv
# The Python package's benchmark, when the package is built: a few MiB, and
# the plain Python decoder it is measured against gives the same DataFrame.
if cmake --build build-ci-bench --target help | grep -q trolvane_core; then
  cmake --build build-ci-bench --parallel 2 --target trolvane_core
  PYTHONPATH=build-ci-bench/python /usr/bin/python3 bench/python_bench.py frame --size 4 --plain-size 1 \
    --csv-program build-ci-bench/trolvane-copybook --dir build-ci-bench
fi
rm -rf build-ci-bench
