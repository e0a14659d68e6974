#!/usr/bin/env python3
"""The guesser on records GnuCOBOL wrote: a layout of our own (text, zoned
with and without a sign, packed, binary, a date), 400 records of random
values written by a COBOL program (tests/cobol/gnucobol.py: -std=ibm, signs
as EBCDIC overpunch), once turned into cp037 and once left in ASCII
(--encoding ascii). `trolvane-copybook --guess` must find the record length
and every field (offset, length, kind, sign), and the draft's own command
line must decode every value as GnuCOBOL stored it (unscaled: the draft has
no scale). Exit 77 (skipped) without cobc.

    gnucobol_guess.py --program build/trolvane-copybook
"""
import argparse
import csv
import io
import os
import random
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "cobol"))
sys.path.insert(0, here)
import gnucobol  # noqa: E402
import model  # noqa: E402
from model import E, G  # noqa: E402
import roundtrip  # noqa: E402

ROOT = G(1, "CUSTOMER",
         E(5, "CUST-ID", "9(6)"),
         E(5, "CUST-NAME", "X(20)"),
         E(5, "CUST-BALANCE", "S9(7)V99", usage="COMP-3"),
         E(5, "CUST-ORDERS", "S9(4)", usage="COMP"),
         E(5, "CUST-CITY", "X(14)"),
         E(5, "CUST-DELTA", "S9(5)"),
         E(5, "CUST-FLAG", "X"),
         E(5, "CUST-TOTAL", "S9(9)", usage="COMP"),
         E(5, "CUST-SINCE", "9(8)"))

# What the draft must say: offset, length, kind, signed, sign position.
EXPECT = [(0, 6, "zoned", False, "unsigned"), (6, 20, "text", False, "unsigned"),
          (26, 5, "packed", True, "unsigned"), (31, 2, "binary", True, "unsigned"),
          (33, 14, "text", False, "unsigned"), (47, 5, "zoned", True, "trailing"),
          (52, 1, "text", False, "unsigned"), (53, 4, "binary", True, "unsigned"),
          (57, 8, "zoned", False, "unsigned")]
CITIES = ["LONDON", "PARIS", "OSLO", "ROME", "LIMA", "CAIRO", "QUEBEC", "PERTH", "TOKYO"]
SYLL = ["AN", "BER", "CA", "DO", "EL", "FRA", "HAN", "JO", "KAR", "LI", "MA", "NO", "PE", "RA", "SO", "VAN"]


def values(n):
    r = random.Random(4242)
    out = []
    for i in range(n):
        name = "".join(r.choice(SYLL) for _ in range(r.randint(1, 3))) + " " + \
            "".join(r.choice(SYLL) for _ in range(r.randint(1, 3)))
        cents = int(10 ** r.uniform(0, 8.9)) * (1 if r.random() < 0.8 else -1)
        out.append({"CUST-ID": 100001 + i, "CUST-NAME": name, "CUST-BALANCE": "%s%d.%02d" % ("-" if cents < 0 else "", abs(cents) // 100, abs(cents) % 100),
                    "CUST-ORDERS": int(r.expovariate(1 / 40)) % 9999 * (1 if r.random() < 0.9 else -1),
                    "CUST-CITY": r.choice(CITIES), "CUST-DELTA": r.randint(-99999, 99999),
                    "CUST-FLAG": r.choice("ABCN"), "CUST-TOTAL": int(10 ** r.uniform(0, 8.9)) * (1 if r.random() < 0.7 else -1),
                    "CUST-SINCE": r.randint(1960, 2025) * 10000 + r.randint(1, 12) * 100 + r.randint(1, 28)})
    return out


def check(program, path, encoding, vals, wd):
    draft = path + ".cpy"
    subprocess.run([program, "--guess", "--encoding", encoding, path, "-o", draft], check=True)
    text = open(draft).read()
    got = [(f["offset"], f["length"], f["kind"], f["signed"], f["sign"]) for f in roundtrip.draft_fields(text)]
    if got != EXPECT:
        sys.exit("%s: the draft's fields\n  %s\nnot\n  %s\n%s" % (path, got, EXPECT, text))
    cmd = roundtrip.command(text)
    out = path + ".csv"
    subprocess.run([program] + cmd[1:] + ["-o", out], check=True)
    rows = list(csv.reader(io.StringIO(open(out, encoding="utf-8", newline="").read())))
    names = [c.name for c in ROOT.children]
    assert len(rows) == len(vals) + 1, len(rows)
    for n, (row, v) in enumerate(zip(rows[1:], vals)):
        for name, cell in zip(names, row):
            want = v[name]
            if isinstance(want, str) and name == "CUST-BALANCE":
                want = str(int(want.replace(".", "")))
            elif isinstance(want, str):
                want = want.rstrip()
            else:
                want = str(want)
            if cell != want:
                sys.exit("%s record %d %s: CSV %r, GnuCOBOL stored %r" % (path, n + 1, name, cell, want))
    print("%s (%s): %d fields as written, %d values equal" % (os.path.basename(path), encoding,
                                                              len(EXPECT), len(vals) * len(names)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    a = ap.parse_args()
    if not gnucobol.available():
        print("cobc not installed: skipped")
        sys.exit(77)
    vals = values(400)
    with tempfile.TemporaryDirectory() as wd:
        opts = model.Options()
        fixed, _, _ = gnucobol.run(ROOT, vals, opts, os.path.join(wd, "cobol"), ["-fsign=EBCDIC"])
        size = model.static_size(ROOT, opts)
        assert size == 65 and len(fixed) == size * len(vals), (size, len(fixed))
        recs = [fixed[i * size:(i + 1) * size] for i in range(len(vals))]
        ours = [model.encode_record(ROOT, v, opts) for v in vals]
        ebcdic = b"".join(gnucobol.to_ebcdic(r, o.spans) for r, o in zip(recs, ours))
        for name, data, enc in (("ebcdic.dat", ebcdic, "cp037"), ("ascii.dat", fixed, "ascii")):
            path = os.path.join(wd, name)
            with open(path, "wb") as f:
                f.write(data)
            check(a.program, path, enc, vals, wd)


if __name__ == "__main__":
    main()
