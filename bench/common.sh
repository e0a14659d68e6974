# Shared by the bench/ scripts, sourced from the source folder with BUILD
# set: the Release programs they time, built when missing, and the timing
# helpers.

# bench_build PATH...: when a program PATH (below BUILD) is missing,
# configures BUILD (Release, no tests) and builds the targets the paths
# name (their last parts).
bench_build() {
  local p targets=() missing=0
  for p in "$@"; do
    [ -x "$BUILD/$p" ] || missing=1
    targets+=("$(basename "$p")")
  done
  [ "$missing" = 1 ] || return 0
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTROLVANE_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --parallel 4 --target "${targets[@]}" >/dev/null
}

now() { date +%s.%N; }
# Seconds taken by the command (its output discarded).
timed() {
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}
median() { sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
# Peak resident memory of the command in KiB (its output discarded).
peak_kib() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}'; }
