#!/usr/bin/env bash
# The chunk pipeline's threads under ThreadSanitizer: the unit tests of the
# pipeline and the converter fuzz corpus (which runs it with worker threads),
# built with clang and -fsanitize=thread. About a minute on two cores.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

apt-get update
apt-get install -y --no-install-recommends clang-14 libclang-rt-14-dev llvm-14 \
  cmake make python3 googletest libgtest-dev zlib1g-dev libbz2-dev

build=$PWD/build-ci-tsan
jobs=$(nproc); [ "$jobs" -gt 4 ] && jobs=4
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTROLVANE_TSAN=ON -DTROLVANE_BUILD_BENCH=OFF
cmake --build "$build" --parallel "$jobs" --target unit_tests replay_converter
"$build/tests/unit_tests" --gtest_filter='*Chunks*'
"$build/fuzz/replay_converter" fuzz/corpus/converter
