#!/usr/bin/env bash
# Hierarchical files: trolvane-copybook --segment-parent's peak memory and
# time on two files of the same size and layout (tests/cobol/trees.py's
# customers, accounts and transactions as alternatives of a REDEFINES, F
# records of 19 bytes): one whose single tree holds MIB of records (one
# customer, then accounts of nine transactions each), and one of many small
# trees (a customer, two accounts, three transactions each). Each is run
# with one thread and the default, to /dev/null and to a file.
#
#   bench/trees.sh [MIB]
#
# MIB (default 60) must stay under the 64 MiB a tree may hold.
#
# Environment: PROG (the program; default $BUILD/trolvane-copybook), BUILD
# (default build-bench, configured here if missing), DATA (default
# /tmp/trolvane-treebench; removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."

MIB=${1:-60}
BUILD=${BUILD:-build-bench}
DATA=${DATA:-/tmp/trolvane-treebench}

source bench/common.sh
if [ -z "${PROG:-}" ]; then
  bench_build trolvane-copybook
  PROG=$(realpath "$BUILD/trolvane-copybook")
fi

mkdir -p "$DATA"
trap 'rm -rf "$DATA"' EXIT
python3 - "$DATA" "$MIB" <<'PY'
import os, sys
from decimal import Decimal
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "cobol"))
import trees
data, mib = sys.argv[1], int(sys.argv[2])
with open(os.path.join(data, "bank.cpy"), "w") as f:
    f.write(trees.ALT)
def rec(kind, **v):
    return trees.encode(kind, v).ljust(trees.SIZE, b"\x40")
cust = [rec("CUST", **{"CUST-ID": i, "CUST-NAME": "CUSTOMER %d" % i}) for i in range(64)]
acct = [rec("ACCT", **{"ACCT-NO": 40000000 + i, "ACCT-BAL": Decimal(i * 1234 - 50000) / 100}) for i in range(64)]
txn = [rec("TXN", **{"TXN-AMT": Decimal(i * 997 - 30000) / 100, "TXN-CODE": i - 32}) for i in range(64)]
n = (mib << 20) // trees.SIZE
# One tree: a customer, then accounts of nine transactions each.
group = b"".join(acct[i % 64] + b"".join(txn[(i + k) % 64] for k in range(9)) for i in range(64))
with open(os.path.join(data, "one.dat"), "wb") as f:
    f.write(cust[0])
    body = group * ((n - 1) // 640) + group[:((n - 1) % 640) * trees.SIZE]
    f.write(body)
# Many trees: a customer, two accounts, three transactions each.
tree = b"".join(cust[i % 64] + acct[i % 64] + b"".join(txn[(i + k) % 64] for k in range(3))
                + acct[(i + 1) % 64] + b"".join(txn[(i + k + 3) % 64] for k in range(3)) for i in range(64))
with open(os.path.join(data, "many.dat"), "wb") as f:
    f.write(tree * (n // 576))
PY
CPY=$DATA/bank.cpy
ARGS=(--format=jsonl --segment-field=REC-TYPE --segment=C:CUST-BODY --segment=A:ACCT-BODY --segment=T:TXN-BODY
      --segment-parent=ACCT-BODY:CUST-BODY --segment-parent=TXN-BODY:ACCT-BODY)

echo "$(nproc) cores; KiB is the peak resident set (/usr/bin/time %M)"
for f in one many; do
  IN=$DATA/$f.dat
  for threads in 1 default; do
    t=()
    [ "$threads" = 1 ] && t=(--threads=1)
    for out in /dev/null "$DATA/out.jsonl"; do
      r=$( { /usr/bin/time -f '%M KiB %e s' "$PROG" "${t[@]}" "${ARGS[@]}" -o "$out" "$CPY" "$IN" 2>&1 >/dev/null; } | tail -1)
      printf '%-4s %5s MiB input, threads %-7s -o %-10s %s\n' "$f" "$(( $(stat -c %s "$IN") >> 20 ))" "$threads" \
        "$([ "$out" = /dev/null ] && echo /dev/null || echo file)" "$r"
      rm -f "$DATA/out.jsonl"
    done
  done
done
