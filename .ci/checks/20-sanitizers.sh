#!/usr/bin/env bash
# The whole test suite built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (any report fails the run, leaks included).
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

apt-get update
apt-get install -y --no-install-recommends clang-14 libclang-rt-14-dev llvm-14 \
  cmake make python3 googletest libgtest-dev gnucobol3 strace zlib1g-dev libbz2-dev

build=$PWD/build-ci-sanitize
jobs=$(nproc); [ "$jobs" -gt 4 ] && jobs=4
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTROLVANE_SANITIZE=ON
cmake --build "$build" --parallel "$jobs"
ctest --test-dir "$build" --output-on-failure --parallel "$jobs"
