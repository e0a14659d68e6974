#!/usr/bin/env bash
# Windows build: cross-compiles trolvane.exe with MinGW-w64, checks that it
# needs no MinGW runtime DLLs, and runs it under Wine beside the Linux build:
#  - every portable end-to-end case of tests/e2e (the shipped example among
#    them), dumped by both and compared with diff -r: output files, messages,
#    standard error and exit statuses byte for byte;
#  - trolvane-copybook.exe on the portable cases of tests/copybook_e2e, against
#    the Linux build the same way;
#  - the Windows-specific cases of windows_cases.py (backslash folder names
#    and the first-dot rule, wildcards, Ctrl-Z/CR LF bytes, Ctrl-C cleanup);
#  - the unit tests (every kernel the CPU has against the scalar one) and the
#    fuzz corpus replays, built for Windows against GoogleTest compiled from
#    Debian's source package.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

# wine64 is the 64-bit loader; wine provides the `wine` command.
apt-get update
apt-get install -y --no-install-recommends \
  cmake make g++ python3 googletest g++-mingw-w64-x86-64 wine wine64 \
  zlib1g-dev libbz2-dev libz-mingw-w64-dev

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 4 ] || jobs=4

rm -rf build-ci-win build-ci-winhost build-ci-wintests
cmake -S . -B build-ci-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
cmake --build build-ci-win --parallel "$jobs" --target trolvane trolvane-copybook
cmake -S . -B build-ci-winhost -DTROLVANE_BUILD_TESTS=OFF
cmake --build build-ci-winhost --parallel "$jobs" --target trolvane trolvane-copybook
exe=build-ci-win/trolvane.exe
linux=build-ci-winhost/trolvane

for e in "$exe" build-ci-win/trolvane-copybook.exe; do
  echo "--- DLLs imported by $e"
  dlls=$(x86_64-w64-mingw32-objdump -p "$e" | sed -n 's/^[[:space:]]*DLL Name: //p')
  echo "$dlls"
  if echo "$dlls" | grep -i -E 'libstdc|libgcc|winpthread|mingw'; then
    echo "$e needs MinGW runtime DLLs: not statically linked" >&2
    exit 1
  fi
done

scratch=$(mktemp -d)
export WINEDEBUG=-all WINEPREFIX="$scratch/prefix"
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# The first start creates the prefix and prints set-up lines of its own. A
# persistent server then spares every later start the server's start-up; the
# run after it starts Wine's background services, which keep the standard
# streams they were started with, so they get /dev/null and not a case's pipe.
wine "$exe" </dev/null >/dev/null 2>&1 || true
wineserver -w
wineserver -p
wine "$exe" </dev/null >/dev/null 2>&1 || true

echo "--- end-to-end cases, Linux build"
python3 tests/e2e/e2e.py --program "$linux" --portable-only --dump "$scratch/linux"
echo "--- end-to-end cases, trolvane.exe under Wine"
python3 tests/e2e/e2e.py --program "$exe" --wrapper wine --portable-only --dump "$scratch/windows"
echo "--- Linux and Windows results compared"
diff -r "$scratch/linux" "$scratch/windows"
echo "identical: $(ls "$scratch/linux" | wc -l) cases"

# trolvane-copybook: the portable cases of tests/copybook_e2e (formats,
# options, errors, -o, threads), each compared whole on both builds. Each
# side checks its own messages in full; in the comparison the words the
# system gives for an error (glibc's strerror, Windows' FormatMessage) are
# masked, the rest of every message compared byte for byte.
echo "--- trolvane-copybook end-to-end cases, Linux build"
python3 tests/copybook_e2e/e2e.py --program build-ci-winhost/trolvane-copybook --portable-only \
  --dump "$scratch/cb-linux" --mask-system-text
echo "--- trolvane-copybook end-to-end cases, trolvane-copybook.exe under Wine"
python3 tests/copybook_e2e/e2e.py --program build-ci-win/trolvane-copybook.exe --wrapper wine \
  --portable-only --dump "$scratch/cb-windows" --mask-system-text
diff -r "$scratch/cb-linux" "$scratch/cb-windows"
echo "identical: $(ls "$scratch/cb-linux" | wc -l) cases"

# The Windows build has zlib linked in and no libbz2 (Debian has none for
# MinGW): a bzip2 input is told and refused naming the library.
echo "--- trolvane-copybook.exe without libbz2"
python3 tests/copybook_e2e/e2e.py --program build-ci-win/trolvane-copybook.exe --wrapper wine -k "without libbz2"

echo "--- Windows-specific cases"
python3 .ci/checks/windows_cases.py --linux "$linux" --windows "$exe"

echo "--- unit tests and corpus replays, built for Windows, under Wine"
cmake -S /usr/src/googletest -B "$scratch/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$scratch/gtest" >/dev/null
cmake --build "$scratch/gtest-build" --parallel "$jobs" >/dev/null
cmake --install "$scratch/gtest-build" >/dev/null
# The emulator lets gtest_discover_tests list the tests through Wine.
cmake -S . -B build-ci-wintests -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTROLVANE_BUILD_TESTS=ON \
  -DGTest_DIR="$scratch/gtest/lib/cmake/GTest" -DCMAKE_CROSSCOMPILING_EMULATOR=wine
cmake --build build-ci-wintests --parallel "$jobs" --target unit_tests replay_converter replay_naming replay_framer
wine build-ci-wintests/tests/unit_tests.exe --gtest_brief=1
wine build-ci-wintests/fuzz/replay_converter.exe fuzz/corpus/converter
wine build-ci-wintests/fuzz/replay_naming.exe fuzz/corpus/naming
wine build-ci-wintests/fuzz/replay_framer.exe fuzz/corpus/framer
# layout/'s value formatters (the iconv comparison is for glibc only).
cmake --build build-ci-wintests --parallel "$jobs" --target values_test replay_values
wine build-ci-wintests/tests/values_test.exe --gtest_brief=1
wine build-ci-wintests/fuzz/replay_values.exe fuzz/corpus/values
