#!/usr/bin/env bash
# Install, package and man page: installs a build to a scratch prefix and
# builds the consumer project against it, renders the man page with warnings
# on, builds the .deb, checks its contents, installs it, runs and finds what
# it installed, removes it and checks that nothing is left.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

# man-db/groff render the page; dpkg-dev (dpkg-shlibdeps) and file let CPack
# find the package's dependencies.
apt-get update
apt-get install -y --no-install-recommends cmake make g++ man-db groff-base dpkg-dev file \
  zlib1g-dev libbz2-dev
# The Python package goes in the package too: its absence fails the check.
apt-get install -y --no-install-recommends python3-dev pybind11-dev

root=$PWD
build=$root/build-ci-install
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
jobs=$(nproc); [ "$jobs" -gt 4 ] && jobs=4

fail() { echo "40-install: $*" >&2; exit 1; }

echo "--- build"
rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTROLVANE_BUILD_TESTS=OFF
cmake --build "$build" --parallel "$jobs"

echo "--- install to a prefix, consumer project against it"
cmake -DBUILD_DIR="$build" -DSOURCE_DIR="$root" -DWORK_DIR="$scratch/consumer" \
  -P tests/consumer/check_consumer.cmake
prefix=$scratch/consumer/prefix
pyver=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
[ -f "$prefix/lib/python$pyver/dist-packages/trolvane/__init__.py" ] ||
  fail "cmake --install did not install the Python package in lib/python$pyver/dist-packages"
for f in bin/trolvane bin/trolvane-copybook share/man/man1/trolvane-copybook.1 \
         share/man/man1/trolvane.1 include/trolvane/decode.h \
         include/trolvane/strutil.h lib/cmake/trolvane/trolvaneConfig.cmake \
         lib/cmake/trolvane/trolvaneConfigVersion.cmake; do
  [ -f "$prefix/$f" ] || fail "cmake --install did not install $f"
done

echo "--- man pages"
for page in "$build"/man/trolvane.1 "$build"/man/trolvane-copybook.1; do
  warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
  warnings+=$(groff -man -t -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "$page warnings:"$'\n'"$warnings"
done

echo "--- Debian package"
rm -f "$build"/trolvane_*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/trolvane_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one trolvane_*.deb, got: ${debs[*]}"
deb=${debs[0]}
dpkg-deb -I "$deb"
[ "$(dpkg-deb -f "$deb" Package)" = trolvane ] || fail "package name"
version=$(sed -nE 's/^project\(trolvane VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
[[ "$(dpkg-deb -f "$deb" Version)" == "$version"* ]] || fail "version is not $version"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no dependencies found by shlibdeps"
for lib in zlib1g libbz2-1.0; do  # compressed input
  dpkg-deb -f "$deb" Depends | grep -q "$lib" || fail "no dependency on $lib"
done
contents=$(dpkg-deb -c "$deb")
echo "$contents"
for f in ./usr/bin/trolvane ./usr/bin/trolvane-copybook ./usr/share/man/man1/trolvane-copybook.1 \
         ./usr/share/man/man1/trolvane.1 ./usr/include/trolvane/decode.h \
         ./usr/include/trolvane/strutil.h ./usr/lib/cmake/trolvane/trolvaneConfig.cmake; do
  grep -q " $f\$" <<<"$contents" || fail "$f missing from the package"
done
mapfile -t files < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print substr($6, 2)}')

echo "--- dpkg -i into a scratch root"
# The package goes into a root of its own with its own dpkg database, so
# that the check neither needs this machine free of trolvane nor changes
# what is installed here. Its dependencies (libc6, ...) are this machine's,
# not in that database: --force-depends.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
before=$(dpkg-query -W -f '${Package} ${Version} ${Status}\n' | sha256sum)
rdpkg() { dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null "$@"; }
# Some images exclude /usr/share/man from package installs; these pages must go in.
rdpkg --path-include='/usr/share/man/man1/trolvane*' -i "$deb"
rdpkg -s trolvane | grep -q '^Status: install ok installed' || fail "not installed in the scratch root"
bin=$root/usr/bin
mkdir "$scratch/run"
printf '\xC1\x00\x12\x3C\xC2\xC3\x0D\xC4' >"$scratch/run/myfile.dat"
message=$(cd "$scratch/run" && "$bin/trolvane" myfile.dat 4)
[ "$message" = "created: myfile_ascii.dat" ] || fail "installed trolvane printed: $message"
printf 'A+00123\nBC-0D\n' | cmp - "$scratch/run/myfile_ascii.dat" || fail "installed trolvane output"
# The Python package: built (python3-dev and pybind11-dev are installed
# above), in the package, and found there by Debian's interpreter (-B: no
# __pycache__ left behind for dpkg -r).
grep -q ' ./usr/lib/python3/dist-packages/trolvane/__init__.py$' <<<"$contents" ||
  fail "the Python package is missing from the .deb"
grep -q ' ./usr/lib/python3/dist-packages/trolvane/_core\..*\.so$' <<<"$contents" ||
  fail "the Python module trolvane._core is missing from the .deb"
py_out=$(cd / && PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -B -c \
  'import sys, trolvane; sys.stdout.buffer.write(trolvane.convert(bytes.fromhex("C100123CC2C30DC4"), 4))')
[ "$py_out" = $'A+00123\nBC-0D' ] || fail "installed Python package gave: $py_out"
# trolvane-copybook: one record of a two-field copybook, from standard input.
printf '       01  R.\n           05  NAME  PIC X(3).\n           05  AMT   PIC S9(3)V99 COMP-3.\n' \
  >"$scratch/run/r.cpy"
csv=$(printf '\xC1\xC4\xC1\x01\x23\x4D' | "$bin/trolvane-copybook" "$scratch/run/r.cpy")
[ "$csv" = $'NAME,AMT\nADA,-12.34' ] || fail "installed trolvane-copybook printed: $csv"
csv=$(printf '\xC1\xC4\xC1\x01\x23\x4D' | gzip | "$bin/trolvane-copybook" "$scratch/run/r.cpy")
[ "$csv" = $'NAME,AMT\nADA,-12.34' ] || fail "installed trolvane-copybook printed from gzip: $csv"
for page in trolvane trolvane-copybook; do
  where=$(MANPATH="$root/usr/share/man" man -w "$page")
  [ "$where" = "$root/usr/share/man/man1/$page.1" ] || fail "man -w $page gave: $where"
done
MANPATH="$root/usr/share/man" man trolvane-copybook 2>/dev/null | grep -q 'copybook' ||
  fail "man trolvane-copybook shows no page"
MANPATH="$root/usr/share/man" man trolvane 2>/dev/null | grep -q 'mainframe' || fail "man trolvane shows no page"
# The package config under the root's /usr, found from that prefix alone.
cmake -S tests/consumer -B "$scratch/consumer-usr" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
grep -q "^trolvane_DIR:PATH=$root/usr/lib/cmake/trolvane\$" "$scratch/consumer-usr/CMakeCache.txt" ||
  fail "find_package(trolvane) did not find $root/usr/lib/cmake/trolvane"
cmake --build "$scratch/consumer-usr" >/dev/null
"$scratch/consumer-usr/convert_buffer" | cmp - tests/consumer/expected.txt ||
  fail "consumer against the package"

echo "--- dpkg -r"
rdpkg -r trolvane
if rdpkg -s trolvane 2>/dev/null | grep -q '^Status: install'; then fail "still installed"; fi
for f in "${files[@]}"; do
  [ ! -e "$root$f" ] || fail "$f left after dpkg -r"
done
for d in /usr/include/trolvane /usr/lib/cmake/trolvane /usr/lib/python3/dist-packages/trolvane; do
  [ ! -e "$root$d" ] || fail "$d left after dpkg -r"
done
after=$(dpkg-query -W -f '${Package} ${Version} ${Status}\n' | sha256sum)
[ "$before" = "$after" ] || fail "the machine's own packages changed"
echo "40-install: ok (${#files[@]} files installed and removed in a scratch root)"
