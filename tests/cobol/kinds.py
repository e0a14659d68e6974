#!/usr/bin/env python3
"""Files of several kinds of record, written by GnuCOBOL, read back with
--segment-field and --segment.

    kinds.py --program PATH [--workdir DIR]

A COBOL program whose file description holds three 01 records (a header,
details and a trailer, told apart by REC-TYPE in their first byte) WRITEs
them in a random mixed order, with random values, to a fixed file (every
record the longest one's length) and to a variable one (each its own
length); the same kinds are then read from the variable file through the
alternatives of a REDEFINES of one record. Every record must come back with
the values moved into it, in JSON lines and in CSV, and records of a kind
with no --segment with their shared field alone. Exit status 77 when cobc is
not installed.
"""
import argparse
import csv
import io
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
from decimal import Decimal

KINDS = """\
       01  HDR-REC.
           05  REC-TYPE       PIC X.
           05  HDR-DATE       PIC 9(8).
           05  HDR-NAME       PIC X(10).
       01  DTL-REC.
           05  REC-TYPE       PIC X.
           05  DTL-ID         PIC 9(4).
           05  DTL-AMT        PIC S9(5)V99 COMP-3.
           05  DTL-QTY        PIC S9(4) COMP.
           05  DTL-NOTE       PIC X(12).
       01  TRL-REC.
           05  REC-TYPE       PIC X.
           05  TRL-COUNT      PIC 9(6).
           05  TRL-SUM        PIC S9(9)V99 COMP-3.
"""
SIZES = {"HDR-REC": 19, "DTL-REC": 23, "TRL-REC": 13}
TYPES = {"HDR-REC": "H", "DTL-REC": "D", "TRL-REC": "T"}

# The same kinds as alternatives of one record's REDEFINES.
ONE = """\
       01  ANY-REC.
           05  REC-TYPE       PIC X.
           05  HDR-BODY.
               10  HDR-DATE   PIC 9(8).
               10  HDR-NAME   PIC X(10).
           05  DTL-BODY REDEFINES HDR-BODY.
               10  DTL-ID     PIC 9(4).
               10  DTL-AMT    PIC S9(5)V99 COMP-3.
               10  DTL-QTY    PIC S9(4) COMP.
               10  DTL-NOTE   PIC X(12).
           05  TRL-BODY REDEFINES HDR-BODY.
               10  TRL-COUNT  PIC 9(6).
               10  TRL-SUM    PIC S9(9)V99 COMP-3.
"""


def records(rng, n):
    """(01 name, {field: value}) in a mixed order; one kind 'X' at times."""
    out = []
    for _ in range(n):
        kind = rng.choice(["HDR-REC", "DTL-REC", "DTL-REC", "DTL-REC", "TRL-REC"])
        if kind == "HDR-REC":
            v = {"HDR-DATE": rng.randint(0, 99999999), "HDR-NAME": rng.choice(["", "ADA", "GRACE HOPP", "K T"])}
        elif kind == "DTL-REC":
            v = {"DTL-ID": rng.randint(0, 9999), "DTL-AMT": Decimal(rng.randint(-9999999, 9999999)) / 100,
                 "DTL-QTY": rng.randint(-9999, 9999), "DTL-NOTE": rng.choice(["", "PAID", "ON HOLD", "X" * 12])}
        else:
            v = {"TRL-COUNT": rng.randint(0, 999999), "TRL-SUM": Decimal(rng.randint(-99999999999, 99999999999)) / 100}
        out.append((kind, v))
    return out


def literal(value):
    if isinstance(value, str):
        return '"%s"' % value if value else "SPACES"
    return str(value)


def program(recs):
    size = max(SIZES.values())
    src = [
        "       IDENTIFICATION DIVISION.",
        "       PROGRAM-ID. KINDS.",
        "       ENVIRONMENT DIVISION.",
        "       INPUT-OUTPUT SECTION.",
        "       FILE-CONTROL.",
        '           SELECT FIXED-FILE ASSIGN TO "fixed.dat"',
        "               ORGANIZATION SEQUENTIAL.",
        '           SELECT VAR-FILE ASSIGN TO "var.dat"',
        "               ORGANIZATION SEQUENTIAL.",
        "       DATA DIVISION.",
        "       FILE SECTION.",
        "       FD FIXED-FILE.",
        "       01 FIXED-AREA PIC X(%d)." % size,
        "       FD VAR-FILE RECORD VARYING FROM 1 TO %d DEPENDING ON WS-LEN." % size,
    ]
    src += KINDS.splitlines()
    src += ["       WORKING-STORAGE SECTION.", "       01 WS-LEN PIC 9(5) COMP.",
            "       PROCEDURE DIVISION.", "           OPEN OUTPUT FIXED-FILE VAR-FILE"]
    for kind, v in recs:
        src.append("           MOVE SPACES TO %s" % kind)
        src.append('           MOVE "%s" TO REC-TYPE OF %s' % (TYPES[kind], kind))
        for name, value in v.items():
            src.append("           MOVE %s TO %s OF %s" % (literal(value), name, kind))
        src += ["           MOVE SPACES TO FIXED-AREA",
                "           MOVE %s TO FIXED-AREA" % kind,
                "           WRITE FIXED-AREA",
                "           MOVE %d TO WS-LEN" % SIZES[kind],
                "           WRITE %s" % kind]
    src += ["           CLOSE FIXED-FILE VAR-FILE", "           STOP RUN."]
    return "\n".join(src) + "\n"


def expected_json(kind, v, outer):
    """The JSON object of a record: 01 records under their own name; the
    REDEFINES form under ANY-REC, its kind's body alone."""
    if outer is None:
        return {kind: dict({"REC-TYPE": TYPES[kind]}, **v)}
    body = kind.replace("-REC", "-BODY")
    return {outer: {"REC-TYPE": TYPES[kind], body: dict(v)}}


def run(program_path, args, copybook, data, workdir):
    cpy = os.path.join(workdir, "kinds.cpy")
    with open(cpy, "w") as f:
        f.write(copybook)
    dat = os.path.join(workdir, "in.dat")
    with open(dat, "wb") as f:
        f.write(data)
    return subprocess.run([program_path, "--encoding=ascii"] + args + [cpy, dat], capture_output=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--workdir")
    a = ap.parse_args()
    if shutil.which("cobc") is None:
        print("skip: cobc (GnuCOBOL) is not installed")
        return 77
    tmp = tempfile.TemporaryDirectory(prefix="copybook-kinds-")
    wd = a.workdir or tmp.name
    os.makedirs(wd, exist_ok=True)
    rng = random.Random(1717)
    recs = records(rng, 200)
    with open(os.path.join(wd, "kinds.cbl"), "w") as f:
        f.write(program(recs))
    subprocess.run(["cobc", "-x", "-std=ibm", "-o", os.path.join(wd, "kinds"), os.path.join(wd, "kinds.cbl")],
                   check=True)
    subprocess.run([os.path.join(wd, "kinds")], cwd=wd, check=True)
    with open(os.path.join(wd, "fixed.dat"), "rb") as f:
        fixed = f.read()
    with open(os.path.join(wd, "var.dat"), "rb") as f:
        var = f.read()
    assert len(fixed) == len(recs) * max(SIZES.values()), "fixed.dat: %d bytes" % len(fixed)

    failures = []
    seg01 = ["--segment-field=REC-TYPE", "--segment=H:HDR-REC", "--segment=D:DTL-REC", "--segment=T:TRL-REC"]
    segalt = ["--segment-field=REC-TYPE", "--segment=H:HDR-BODY", "--segment=D:DTL-BODY", "--segment=T:TRL-BODY"]
    runs = [
        ("01 records, F", seg01, KINDS, fixed, None),
        ("01 records, V", seg01 + ["--record-format=V", "--rdw-adjust=4"], KINDS, var, None),
        ("REDEFINES, V", segalt + ["--record-format=V", "--rdw-adjust=4"], ONE, var, "ANY-REC"),
    ]
    for label, args, copybook, data, outer in runs:
        p = run(a.program, args + ["--format=jsonl"], copybook, data, wd)
        if p.returncode != 0 or p.stderr:
            failures.append("%s: status %d, %r" % (label, p.returncode, p.stderr[:300]))
            continue
        lines = p.stdout.decode().splitlines()
        got = [json.loads(x, parse_float=Decimal) for x in lines]
        want = [expected_json(k, v, outer) for k, v in recs]
        if len(got) != len(want):
            failures.append("%s: %d lines for %d records" % (label, len(got), len(want)))
        for n, (g, w) in enumerate(zip(got, want), 1):
            if g != w:
                failures.append("%s record %d: %s, expected %s" % (label, n, g, w))
                break

    # CSV of the 01 records: every record's columns in copybook order, a
    # name that two have qualified, the record's own cells among them.
    p = run(a.program, seg01, KINDS, fixed, wd)
    rows = list(csv.reader(io.StringIO(p.stdout.decode(), newline="")))
    header = (["HDR-REC.REC-TYPE", "HDR-DATE", "HDR-NAME", "DTL-REC.REC-TYPE", "DTL-ID", "DTL-AMT", "DTL-QTY",
               "DTL-NOTE", "TRL-REC.REC-TYPE", "TRL-COUNT", "TRL-SUM"])
    if p.returncode != 0 or not rows or rows[0] != header:
        failures.append("CSV: status %d, header %s" % (p.returncode, rows[:1]))
    else:
        for n, ((kind, v), row) in enumerate(zip(recs, rows[1:]), 1):
            want = {h: "" for h in header}
            want[kind + ".REC-TYPE"] = TYPES[kind]
            for name, value in v.items():
                want[name] = "%.2f" % value if isinstance(value, Decimal) else str(value)
            if row != [want[h] for h in header]:
                failures.append("CSV record %d: %s, expected %s" % (n, row, [want[h] for h in header]))
                break
        if len(rows) - 1 != len(recs):
            failures.append("CSV: %d rows for %d records" % (len(rows) - 1, len(recs)))

    # Details alone by --segment-only; the trailers with no --segment:
    # their shared field alone, counted.
    p = run(a.program, ["--segment-field=REC-TYPE", "--segment=D:DTL-REC", "--segment-only=D,T", "--format=jsonl"],
            KINDS, fixed, wd)
    want = [expected_json(k, v, None) if k == "DTL-REC" else {"HDR-REC": {"REC-TYPE": "T"}}
            for k, v in recs if k != "HDR-REC"]
    got = [json.loads(x, parse_float=Decimal) for x in p.stdout.decode().splitlines()]
    trailers = sum(k == "TRL-REC" for k, _ in recs)
    headers = sum(k == "HDR-REC" for k, _ in recs)
    err = ("trolvane-copybook: %d records of segment 'T' with no --segment (the shared fields read)\n"
           "trolvane-copybook: %d records of other segments left out (--segment-only)\n" % (trailers, headers))
    if got != want or p.stderr.decode() != err or p.returncode != 0:
        failures.append("--segment-only: status %d, stderr %r, %d lines (%d wanted)" % (
            p.returncode, p.stderr.decode(), len(got), len(want)))

    for f in failures:
        print("FAIL " + f)
    print("kinds: %d records, %d failures" % (len(recs), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
