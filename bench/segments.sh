#!/usr/bin/env bash
# Kinds of record: trolvane-copybook reading a file of three kinds of
# transaction, each by its alternative of a REDEFINES (--segment-field and
# --segment), against the plain decode of the same bytes (every alternative
# of every record). The target: at most 1.3 times the plain decode's time.
#
#   bench/segments.sh [MIB] [PAIRS]
#
# MIB (default 256) of 13-byte records (the layout of the end-to-end cases'
# TXN copybook: four kinds, one with no --segment); PAIRS (default 5)
# alternating runs with one thread and with four; the medians and the ratio.
#
# Environment: BUILD (default build-bench, configured here if missing), DATA
# (default /tmp/trolvane-segbench; removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."

MIB=${1:-256}
PAIRS=${2:-5}
BUILD=${BUILD:-build-bench}
DATA=${DATA:-/tmp/trolvane-segbench}

source bench/common.sh
bench_build trolvane-copybook
PROG=$(realpath "$BUILD/trolvane-copybook")

mkdir -p "$DATA"
trap 'rm -rf "$DATA"' EXIT
python3 - "$DATA" "$MIB" <<'PY'
import os, sys
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "copybook_e2e"))
import cases
data, mib = sys.argv[1], int(sys.argv[2])
with open(os.path.join(data, "txn.cpy"), "wb") as f:
    f.write(cases.TXN)
block = cases.TXN_DATA * (1 << 16)
with open(os.path.join(data, "txn.dat"), "wb") as f:
    for _ in range(max(1, (mib << 20) // len(block))):
        f.write(block)
PY
CPY=$DATA/txn.cpy
IN=$DATA/txn.dat
SEG=(--segment-field=TXN-TYPE --segment=P:TXN-BODY --segment=R:TXN-REFUND --segment=N:TXN-NOTE)

# Seconds taken by the command, its output and messages discarded (the TXN
# records hold invalid fields: status 0, told on stderr).
timed() {
  local t0 t1
  t0=$(now)
  "$@" >/dev/null 2>&1 || true
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

echo "input $(stat -c %s "$IN") bytes, $(nproc) cores, $PAIRS pairs"
for threads in 1 4; do
  tp=(); ts=(); r=()
  for i in $(seq "$PAIRS"); do
    a=$(timed "$PROG" --threads=$threads -o /dev/null "$CPY" "$IN")
    b=$(timed "$PROG" --threads=$threads -o /dev/null "${SEG[@]}" "$CPY" "$IN")
    tp+=("$a"); ts+=("$b"); r+=("$(echo "$b / $a" | bc -l)")
    printf '  %d threads, pair %d: plain %.3f s  --segment %.3f s  ratio %.2f\n' "$threads" "$i" "$a" "$b" "${r[-1]}"
  done
  printf '%d threads: medians plain %.3f s, --segment %.3f s; median ratio %.2f\n' "$threads" \
    "$(printf '%s\n' "${tp[@]}" | median)" "$(printf '%s\n' "${ts[@]}" | median)" "$(printf '%s\n' "${r[@]}" | median)"
done
