#!/usr/bin/env python3
"""Round trip of the layout guesser over many seeds: a random layout and a
file of it (bench/guessgen.py, our own encoder), `trolvane-copybook --guess`,
then the draft's own command line decoding the file to CSV. For every field
the draft gets exactly (offset, length and a kind that reads it the same
way), every CSV value must be the layout's value; the record length must be
found in every file; and the share of exact fields must stay above a floor
(the benchmark measures it: see docs/accuracy.md).

    roundtrip.py --program build/trolvane-copybook [--seeds 1-12]
"""
import argparse
import csv
import io
import os
import re
import shlex
import struct
import subprocess
import sys
import tempfile
from fractions import Fraction

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "bench"))
import guessgen  # noqa: E402

FLOOR = 0.85  # share of exact fields over the seeds

PIC = re.compile(r"^\s+05\s+(\S+)\s+(.*)\.\s*$")


def draft_fields(text):
    """The fields of a draft (its own fixed form), with offsets."""
    fields, off = [], 0
    for line in text.split("\n"):
        if len(line) > 6 and line[6] == "*":
            continue
        m = PIC.match(line)
        if not m:
            continue
        name, rest = m.group(1), " ".join(m.group(2).split())
        f = {"name": name, "offset": off, "signed": "S9" in rest, "sign": "unsigned", "float": None}
        if rest.startswith("COMP-1") or rest.startswith("COMP-2"):
            f.update(kind="float", length=4 if rest.startswith("COMP-1") else 8)
        else:
            n = int(re.search(r"\((\d+)\)", rest).group(1))
            if rest.startswith("PIC X"):
                f.update(kind="text", length=n)
            elif rest.endswith("COMP-3"):
                f.update(kind="packed", length=n // 2 + 1)
            elif rest.endswith("COMP"):
                f.update(kind="binary", length=2 if n <= 4 else 4 if n <= 9 else 8)
            else:
                f.update(kind="zoned", length=n,
                         sign="leading" if "LEADING" in rest else "trailing" if f["signed"] else "unsigned")
        if name != "FILLER":
            assert int(name.split("-")[1]) == off + 1, (name, off)
        fields.append(f)
        off += f["length"]
    return fields


def command(text):
    """The decoding command line the draft's header gives."""
    lines = text.split("\n")
    at = next(i for i, ln in enumerate(lines) if "Decode the file with this draft" in ln)
    cmd = ""
    for ln in lines[at + 1:]:
        body = ln[7:].strip()
        if not body.startswith("trolvane-copybook") and not cmd:
            break
        cmd += " " + body.rstrip("\\").strip()
        if not body.endswith("\\"):
            break
    return shlex.split(cmd)


def float_back(text, fmt, n):
    """The bytes of the float text in that format (nearest)."""
    if fmt == "hfp":
        return guessgen.hfp_bytes(Fraction(text), n)
    return struct.pack(">f" if n == 4 else ">d", float(text))


def one(program, seed, wd):
    path = os.path.join(wd, "f%d.dat" % seed)
    import random
    layout = guessgen.make_file(seed, path, random.Random(seed).randint(1000, 2000))
    draft = os.path.join(wd, "f%d.cpy" % seed)
    subprocess.run([program, "--guess", path, "-o", draft], check=True)
    text = open(draft).read()
    cmd = command(text)
    assert cmd[0] == "trolvane-copybook" and cmd[-2] == draft and cmd[-1] == path, cmd
    out = os.path.join(wd, "f%d.csv" % seed)
    subprocess.run([program] + cmd[1:] + ["-o", out], check=True)
    fields = draft_fields(text)
    data = open(path, "rb").read()
    L = layout["length"]
    rows = list(csv.reader(io.StringIO(open(out, encoding="utf-8", newline="").read())))
    header, rows = rows[0], rows[1:]
    assert len(rows) == len(data) // L, (len(rows), len(data) // L)
    col = {name: i for i, name in enumerate(header)}
    fl = "ieee" if "--float" in cmd and cmd[cmd.index("--float") + 1] == "ieee" else "hfp"
    for f in fields:
        if f["kind"] == "float":
            f["float"] = fl
    reclen = sum(f["length"] for f in fields)
    res = guessgen.score(layout, data, reclen, fields, max_records=1)
    by_off = {f["offset"]: f for f in fields}
    checked = 0
    for t in layout["fields"]:
        d = by_off.get(t["offset"])
        if d is None or d["length"] != t["length"] or not guessgen._compatible(t, d) or d["name"] == "FILLER":
            continue
        k = col[d["name"]]
        for r, row in enumerate(rows):
            b = data[r * L + t["offset"]:r * L + t["offset"] + t["length"]]
            cls, want = guessgen.decode(t, b)
            got = row[k]
            if cls == "T":
                ok = got == want
            elif cls == "N":
                ok = got == str(want)
            else:
                ok = got != "" and float_back(got, t["float"], t["length"]) == b
            if not ok:
                raise AssertionError("seed %d field %s (%s) record %d: CSV %r, layout %r" %
                                     (seed, d["name"], guessgen.truth_kind(t), r + 1, got, want))
            checked += 1
    return res, checked


def usage(program, wd):
    """--guess takes the data file alone; a file it cannot read is status 1."""
    junk = os.path.join(wd, "none.dat")
    for args, status, text in [(["--guess"], 2, "--guess needs the data FILE"),
                               (["--guess", "a.cpy", "b.dat"], 2, "no copybook"),
                               (["--guess", junk], 1, "cannot open")]:
        p = subprocess.run([program] + args, capture_output=True, text=True)
        if p.returncode != status or text not in p.stderr or p.stdout:
            sys.exit("%s: status %d, stderr %r" % (args, p.returncode, p.stderr))
    with open(junk, "wb") as f:
        f.write(b"\x40")
    p = subprocess.run([program, "--guess", junk], capture_output=True, text=True)
    if p.returncode != 1 or "cannot guess a layout" not in p.stderr:
        sys.exit("one byte: status %d, stderr %r" % (p.returncode, p.stderr))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--seeds", default="1-12")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as wd:
        usage(a.program, wd)
    lo, hi = map(int, a.seeds.split("-"))
    fields = exact = values = 0
    with tempfile.TemporaryDirectory() as wd:
        for seed in range(lo, hi + 1):
            res, checked = one(a.program, seed, wd)
            if not res["length_ok"]:
                sys.exit("seed %d: record length not found" % seed)
            fields += res["fields"]
            exact += res["exact"]
            values += checked
            print("seed %d: %d of %d fields exact, %d values checked" % (seed, res["exact"], res["fields"], checked))
    share = exact / fields
    print("exact fields %.1f %% (floor %.0f %%), %d values equal to the layout's" % (100 * share, 100 * FLOOR, values))
    if share < FLOOR:
        sys.exit("exact share %.3f below the floor %.2f" % (share, FLOOR))


if __name__ == "__main__":
    main()
