#!/usr/bin/env bash
# Regenerates the worked example of a hierarchical file: bank.dat (V
# records in EBCDIC: two customers, their accounts and transactions, and a
# transaction with no account before it), and bank.jsonl, one JSON line per
# customer as trolvane-copybook nests them:
#   examples/hierarchy/make.sh build/trolvane-copybook
set -euo pipefail
prog=$(realpath "${1:-build/trolvane-copybook}")
cd "$(dirname "$0")"
python3 - <<'PY'
def e(t): return t.encode("cp037")
def packed(unscaled, n):
    d = str(abs(unscaled)).rjust(2 * n - 1, "0")
    return bytes.fromhex(d + ("d" if unscaled < 0 else "c"))
def cust(i, name): return e("C%06d" % i) + e(name.ljust(20))
def acct(no, kind, cents): return e("A%08d" % no) + e(kind) + packed(cents, 6)
def txn(date, cents): return e("T%08d" % date) + packed(cents, 5)
records = [cust(1001, "ADA LOVELACE"), acct(40001001, "CH", 1234567), txn(20261201, -4500), txn(20261203, 120000),
           acct(40001002, "SV", 50000000), cust(1002, "ALAN TURING"), txn(20261205, 999),
           acct(40002001, "CH", -2550), txn(20261207, -2550)]
with open("bank.dat", "wb") as f:
    for r in records:
        f.write((len(r) + 4).to_bytes(2, "big") + b"\0\0" + r)
PY
"$prog" --record-format=V --format=jsonl --segment-field=REC-TYPE \
  --segment=C:CUST-REC --segment=A:ACCT-REC --segment=T:TXN-REC \
  --segment-parent=ACCT-REC:CUST-REC --segment-parent=TXN-REC:ACCT-REC \
  -o bank.jsonl bank.cpy bank.dat
