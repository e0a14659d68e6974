#!/usr/bin/env python3
"""Hierarchical files: random trees of customers, their accounts and
addresses, and the accounts' transactions, written record by record in file
order (a parent before its children, depth first; now and then a transaction
after an address, which an address does not close, so it is the last
account's) by this script, read back
with --segment-parent; the JSON lines must nest exactly as the trees were
made.

    trees.py --program PATH

Each run is checked with one thread and with four, over inputs of several
MiB, so that trees cross the blocks the program decodes in parallel: the
kinds as alternatives of one record's REDEFINES (F records) and as 01
records (V records of their own lengths). Orphans (an account or a
transaction with no open parent) are put in now and then; they must be told
and left out, the rest unchanged. Last, one tree past 64 MiB of records
must end the run naming its root, with no output left, and one just under
it must be written whole.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
from decimal import Decimal

ALT = """\
       01  BANK-REC.
           05  REC-TYPE       PIC X.
           05  CUST-BODY.
               10  CUST-ID    PIC 9(6).
               10  CUST-NAME  PIC X(12).
           05  ACCT-BODY REDEFINES CUST-BODY.
               10  ACCT-NO    PIC 9(8).
               10  ACCT-BAL   PIC S9(9)V99 COMP-3.
           05  ADDR-BODY REDEFINES CUST-BODY.
               10  ADDR-CITY  PIC X(10).
           05  TXN-BODY REDEFINES CUST-BODY.
               10  TXN-AMT    PIC S9(7)V99 COMP-3.
               10  TXN-CODE   PIC S9(4) COMP.
"""
RECORDS = """\
       01  CUST-REC.
           05  REC-TYPE       PIC X.
           05  CUST-ID        PIC 9(6).
           05  CUST-NAME      PIC X(12).
       01  ACCT-REC.
           05  REC-TYPE       PIC X.
           05  ACCT-NO        PIC 9(8).
           05  ACCT-BAL       PIC S9(9)V99 COMP-3.
       01  ADDR-REC.
           05  REC-TYPE       PIC X.
           05  ADDR-CITY      PIC X(10).
       01  TXN-REC.
           05  REC-TYPE       PIC X.
           05  TXN-AMT        PIC S9(7)V99 COMP-3.
           05  TXN-CODE       PIC S9(4) COMP.
"""
SIZE = 19  # the longest kind (the customer)


def e(text):
    return text.encode("cp037")


def packed(unscaled, n):
    digits = str(abs(unscaled)).rjust(2 * n - 1, "0")
    return bytes.fromhex(digits + ("d" if unscaled < 0 else "c"))


def forest(rng, roots):
    """Records in file order: (kind, values, expected node or None for an
    orphan), and the expected trees. A node: (kind, values, {child kind: [nodes]})."""
    out, trees = [], []
    names = ["ADA", "GRACE HOPPER", "K T", ""]
    cities = ["LONDON", "NEW YORK", "ZURICH", ""]

    def node(kind, values):
        kids = {"CUST": {"ACCT": [], "ADDR": []}, "ACCT": {"TXN": []}}.get(kind, {})
        return (kind, values, kids)

    for r in range(roots):
        if r == 0:  # a transaction and an account before any customer
            out.append(("TXN", {"TXN-AMT": Decimal(3), "TXN-CODE": 3}, None))
            out.append(("ACCT", {"ACCT-NO": 1, "ACCT-BAL": Decimal(0)}, None))
        c = node("CUST", {"CUST-ID": rng.randint(0, 999999), "CUST-NAME": rng.choice(names)})
        trees.append(c)
        out.append(("CUST", c[1], c))
        if rng.random() < 0.03:  # a transaction after a new customer with no account yet
            out.append(("TXN", {"TXN-AMT": Decimal(1), "TXN-CODE": 1}, None))
        for _ in range(rng.choice([0, 1, 1, 2, 3])):
            if rng.random() < 0.5:
                a = node("ADDR", {"ADDR-CITY": rng.choice(cities)})
                c[2]["ADDR"].append(a)
                out.append(("ADDR", a[1], a))
                continue
            a = node("ACCT", {"ACCT-NO": rng.randint(0, 99999999),
                              "ACCT-BAL": Decimal(rng.randint(-99999999999, 99999999999)) / 100})
            c[2]["ACCT"].append(a)
            out.append(("ACCT", a[1], a))
            for _ in range(rng.choice([0, 0, 1, 2, 5])):
                t = node("TXN", {"TXN-AMT": Decimal(rng.randint(-99999999, 99999999)) / 100,
                                 "TXN-CODE": rng.randint(-9999, 9999)})
                a[2]["TXN"].append(t)
                out.append(("TXN", t[1], t))
        if out[-1][0] == "ADDR" and c[2]["ACCT"] and rng.random() < 0.1:
            # After an address the account before it is still open: the
            # transaction is its.
            t = node("TXN", {"TXN-AMT": Decimal(2), "TXN-CODE": 2})
            c[2]["ACCT"][-1][2]["TXN"].append(t)
            out.append(("TXN", t[1], t))
    return out, trees


TYPES = {"CUST": "C", "ACCT": "A", "ADDR": "D", "TXN": "T"}


def encode(kind, v):
    b = e(TYPES[kind])
    if kind == "CUST":
        b += e(str(v["CUST-ID"]).rjust(6, "0")) + e(v["CUST-NAME"].ljust(12))
    elif kind == "ACCT":
        b += e(str(v["ACCT-NO"]).rjust(8, "0")) + packed(int(v["ACCT-BAL"] * 100), 6)
    elif kind == "ADDR":
        b += e(v["ADDR-CITY"].ljust(10))
    else:
        b += packed(int(v["TXN-AMT"] * 100), 5) + v["TXN-CODE"].to_bytes(2, "big", signed=True)
    return b


def expected(n, records, top):
    """The JSON of a node: as the root's line (top) or an element of an array."""
    kind, values, kids = n
    item = kind + ("-REC" if records else "-BODY")
    own = dict(values)
    for k, nodes in kids.items():
        own[k + ("-REC" if records else "-BODY")] = [expected(c, records, False) for c in nodes]
    if records:
        obj = dict({"REC-TYPE": TYPES[kind]}, **own)
        return {item: obj} if top else obj
    obj = {"REC-TYPE": TYPES[kind], item: own}
    return {"BANK-REC": obj} if top else obj


def just_under(program, wd):
    """A tree of 64 MiB of records less one record's bytes is written whole:
    one line, every transaction in its place. The records are ALT's with a
    FILLER after them (190 bytes, so that there are fewer to make), and
    their JSON is several times what the program keeps as JSON, so most are
    written from their bytes, in many pieces."""
    size = SIZE + 171
    cpy = os.path.join(wd, "under.cpy")
    with open(cpy, "w") as f:
        f.write(ALT + "           05  FILLER         PIC X(171).\n")
    txns = (64 << 20) // size - 2
    amounts = [(c * 7919) % 2000001 - 1000000 for c in range(997)]  # cents
    amount_bytes = [packed(c, 5) for c in amounts]
    amount_text = ["%s%d.%02d" % ("-" if c < 0 else "", abs(c) // 100, abs(c) % 100) for c in amounts]
    codes = [c - 9999 for c in range(19997)]
    code_bytes = [c.to_bytes(2, "big", signed=True) for c in codes]
    pad = b"\x40" * (size - 8)
    dat = os.path.join(wd, "under.dat")
    with open(dat, "wb") as f:
        f.write(encode("CUST", {"CUST-ID": 2, "CUST-NAME": "UNDER"}).ljust(size, b"\x40"))
        f.write(encode("ACCT", {"ACCT-NO": 2, "ACCT-BAL": Decimal("-0.05")}).ljust(size, b"\x40"))
        for at in range(0, txns, 65536):
            f.write(b"".join(e("T") + amount_bytes[i % 997] + code_bytes[i % 19997] + pad
                             for i in range(at, min(txns, at + 65536))))
    out = os.path.join(wd, "under.jsonl")
    p = subprocess.run([program, "--threads=4", "--format=jsonl", "--segment-field=REC-TYPE", "--segment=C:CUST-BODY",
                        "--segment=A:ACCT-BODY", "--segment=T:TXN-BODY", "--segment-parent=ACCT-BODY:CUST-BODY",
                        "--segment-parent=TXN-BODY:ACCT-BODY", "-o", out, cpy, dat], capture_output=True)
    os.remove(dat)
    if p.returncode != 0 or p.stderr:
        return ["tree just under 64 MiB: status %d, stderr %r" % (p.returncode, p.stderr[:300])]
    pieces = [b'{"BANK-REC":{"REC-TYPE":"C","CUST-BODY":{"CUST-ID":2,"CUST-NAME":"UNDER","ACCT-BODY":[{"REC-TYPE":"A",'
              b'"ACCT-BODY":{"ACCT-NO":2,"ACCT-BAL":-0.05,"TXN-BODY":[']
    with open(out, "rb") as f:
        for at in range(0, txns, 65536):
            pieces.append(",".join('{"REC-TYPE":"T","TXN-BODY":{"TXN-AMT":%s,"TXN-CODE":%d}}'
                                   % (amount_text[i % 997], codes[i % 19997])
                                   for i in range(at, min(txns, at + 65536))).encode())
            if at:
                pieces[-1] = b"," + pieces[-1]
            if at + 65536 >= txns:
                pieces.append(b"]}}]}}}\n")
            want = b"".join(pieces)
            pieces = []
            got = f.read(len(want))
            if got != want:
                k = next(i for i in range(len(got)) if i >= len(want) or got[i] != want[i]) if got else 0
                return ["tree just under 64 MiB, transactions from %d: at byte %d of the piece, %r, expected %r"
                        % (at + 1, k, got[max(0, k - 60):k + 60], want[max(0, k - 60):k + 60])]
        rest = f.read(100)
    os.remove(out)
    return ["tree just under 64 MiB: more output than the tree: %r" % rest] if rest else []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    a = ap.parse_args()
    rng = random.Random(1717)
    recs, trees = forest(rng, 60000)
    orphans = [i + 1 for i, r in enumerate(recs) if r[2] is None]
    failures = []
    with tempfile.TemporaryDirectory(prefix="copybook-trees-") as wd:
        for records in (False, True):
            suffix = "-REC" if records else "-BODY"
            cpy = os.path.join(wd, "bank.cpy")
            with open(cpy, "w") as f:
                f.write(RECORDS if records else ALT)
            data = b"".join((len(encode(k, v)) + 4).to_bytes(2, "big") + b"\0\0" + encode(k, v) if records
                            else encode(k, v).ljust(SIZE, b"\x40") for k, v, _ in recs)
            dat = os.path.join(wd, "bank.dat")
            with open(dat, "wb") as f:
                f.write(data)
            args = ["--format=jsonl", "--segment-field=REC-TYPE"]
            args += ["--segment=%s:%s%s" % (TYPES[k], k, suffix) for k in ("CUST", "ACCT", "ADDR", "TXN")]
            args += ["--segment-parent=ACCT%s:CUST%s" % (suffix, suffix),
                     "--segment-parent=ADDR%s:CUST%s" % (suffix, suffix),
                     "--segment-parent=TXN%s:ACCT%s" % (suffix, suffix)]
            if records:
                args.append("--record-format=V")
            want = [expected(t, records, True) for t in trees]
            for threads in (1, 4):
                label = "%s, %d threads" % ("01 records" if records else "REDEFINES", threads)
                p = subprocess.run([a.program, "--threads=%d" % threads] + args + [cpy, dat], capture_output=True)
                got = [json.loads(x, parse_float=Decimal) for x in p.stdout.decode().splitlines()]
                if p.returncode != 0:
                    failures.append("%s: status %d: %r" % (label, p.returncode, p.stderr[:300]))
                if len(got) != len(want):
                    failures.append("%s: %d lines for %d trees" % (label, len(got), len(want)))
                for n, (g, w) in enumerate(zip(got, want), 1):
                    if g != w:
                        failures.append("%s tree %d: %s\n  expected %s" % (label, n, g, w))
                        break
                err = p.stderr.decode().splitlines()
                told = [x for x in err if "with no " in x and "(left out)" in x]
                want_told = ["trolvane-copybook: %s: record %d at byte %d: a record of %s%s with no %s%s record "
                             "before it (left out)" % (dat, i, (i - 1) * SIZE, recs[i - 1][0], suffix,
                                                       "CUST" if recs[i - 1][0] == "ACCT" else "ACCT", suffix)
                             for i in orphans[:10]]
                if not records and told != want_told:
                    failures.append("%s: orphans told %s, expected %s" % (label, told[:3], want_told[:3]))
                summary = ("trolvane-copybook: %d records with no parent record before them left out "
                           "(--segment-parent)" % len(orphans))
                if summary not in err or len(told) != min(10, len(orphans)):
                    failures.append("%s: standard error %s" % (label, err[:12]))
        # A tree of more than 64 MiB of records ends the run, naming its
        # root; no output is left.
        cpy = os.path.join(wd, "bank.cpy")
        with open(cpy, "w") as f:
            f.write(ALT)
        dat = os.path.join(wd, "big.dat")
        with open(dat, "wb") as f:
            f.write(encode("CUST", {"CUST-ID": 1, "CUST-NAME": "BIG"}).ljust(SIZE, b"\x40"))
            f.write(encode("ACCT", {"ACCT-NO": 1, "ACCT-BAL": Decimal(0)}).ljust(SIZE, b"\x40"))
            txn = encode("TXN", {"TXN-AMT": Decimal(1), "TXN-CODE": 1}).ljust(SIZE, b"\x40")
            f.write(txn * ((64 << 20) // SIZE + 1))
        out = os.path.join(wd, "out.jsonl")
        p = subprocess.run([a.program, "--format=jsonl", "--segment-field=REC-TYPE", "--segment=C:CUST-BODY",
                            "--segment=A:ACCT-BODY", "--segment=T:TXN-BODY", "--segment-parent=ACCT-BODY:CUST-BODY",
                            "--segment-parent=TXN-BODY:ACCT-BODY", "-o", out, cpy, dat], capture_output=True)
        want_err = ("trolvane-copybook: %s: the tree of record 1 at byte 0 holds more than 64 MiB of records\n" % dat)
        if p.returncode != 1 or p.stderr.decode() != want_err or os.path.exists(out):
            failures.append("tree past 64 MiB: status %d, stderr %r, output left: %s" % (
                p.returncode, p.stderr[:300], os.path.exists(out)))
        failures += just_under(a.program, wd)
    for f in failures:
        print("FAIL " + f)
    print("trees: %d trees, %d records, %d orphans; %d failures" % (len(trees), len(recs), len(orphans), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
