#!/usr/bin/env bash
# The whole test suite under ThreadSanitizer (the program's writer thread and
# the file layer, beside the pipeline that 25-tsan.sh covers), then a large
# conversion through the writer thread: 256 MiB of generated records from a
# file and the same bytes from a FIFO (where long fields go to a temporary
# file), which must give the same output. Any report fails the check. About
# three minutes on two cores (the build is most of it).
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

apt-get update
apt-get install -y --no-install-recommends clang-14 libclang-rt-14-dev llvm-14 \
  cmake make python3 googletest libgtest-dev gnucobol3 strace zlib1g-dev libbz2-dev

build=$PWD/build-ci-tsan-suite
jobs=$(nproc); [ "$jobs" -gt 4 ] && jobs=4
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTROLVANE_TSAN=ON -DTROLVANE_BUILD_TESTS=ON
cmake --build "$build" --parallel "$jobs"
ctest --test-dir "$build" --output-on-failure --no-tests=error --parallel "$jobs"

echo "--- a large conversion under ThreadSanitizer"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$build/bench/trolvane_gen" records 256M "$scratch/rec.dat"
(cd "$scratch" && "$build/trolvane" rec.dat 155)
mkfifo "$scratch/pipe.dat"
cat "$scratch/rec.dat" > "$scratch/pipe.dat" &
(cd "$scratch" && "$build/trolvane" pipe.dat 155)
wait
cmp "$scratch/rec_ascii.dat" "$scratch/pipe_ascii.dat"
echo "26-tsan-suite: ok ($(stat -c %s "$scratch/rec_ascii.dat") bytes out, file and FIFO alike)"
