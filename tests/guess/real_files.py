#!/usr/bin/env python3
"""The guesser on files as users bring them, through the command line:
`trolvane-copybook --guess FILE -o DRAFT` (status 0, nothing on stderr),
the draft's fields, and the CSV the draft's own command line writes (run by
bash, columns 1-7 taken off), against the values the file was written with:
- names with letters outside ASCII (MÜLLER, WEIß, RENÉ) in cp037 and cp273:
  each name one text field, decoded whole;
- V and VB files without --record-format: the draft's header says the
  format was found, its command reads them so;
- a status code of one byte, then a FILLER of blanks: three fields.
Exit 77 (skipped) without bash.

    real_files.py --program build/trolvane-copybook
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from names import command  # noqa: E402

NAMES = ["HANS MÜLLER", "GÜNTER SCHRÖDER", "BÄRBEL KRÄMER", "JÖRG WEIß", "RENÉ GÖTZ", "KARL MEYER",
         "ANNA LÖW", "STEFAN WAGNER", "THOMAS ZÖLLNER", "URSULA VOß", "ÜMIT YILDIZ", "LI"]
PIC = re.compile(rb"^ {11}05  (\S+) +(.*)\.$")


def packed(v, n):
    return bytes.fromhex(str(abs(v)).rjust(2 * n - 1, "0") + ("d" if v < 0 else "c"))


def rdw(rec):
    return (len(rec) + 4).to_bytes(2, "big") + b"\0\0" + rec


def guess(prog, bash, bindir, wd, data, args):
    """--guess on data (with args): the draft's fields, its header, and its command's CSV."""
    with open(os.path.join(wd, "in.dat"), "wb") as f:
        f.write(data)
    p = subprocess.run([prog, "--guess"] + args + ["in.dat", "-o", "in.cpy"], cwd=wd, capture_output=True)
    if p.returncode != 0 or p.stderr or p.stdout:
        sys.exit("--guess %s: status %d, stderr %r" % (args, p.returncode, p.stderr))
    with open(os.path.join(wd, "in.cpy"), "rb") as f:
        draft = f.read()
    fields = [(m.group(1).decode(), b" ".join(m.group(2).split()).decode())
              for m in map(PIC.match, draft.split(b"\n")) if m]
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
    p = subprocess.run(["bash", "-c", command(draft)], cwd=wd, env=env, capture_output=True)
    if p.returncode != 0 or p.stderr:
        sys.exit("%s: the draft's command: status %d, stderr %r" % (args, p.returncode, p.stderr))
    header = b" ".join(ln[8:] for ln in draft.split(b"\n")[:6]).decode()
    return fields, header, p.stdout.decode("utf-8"), draft.decode(errors="replace")


def check(what, got, want, draft):
    if got != want:
        sys.exit("%s:\n got  %r\n want %r\n%s" % (what, got, want, draft))
    print("%s: as written" % what)


def letters(run, page):
    r = random.Random(3)
    data, csv = b"", "FLD-0001,FLD-0021\n"
    for _ in range(800):
        name, amount = r.choice(NAMES), r.randint(-999999, 9999999)
        data += name.ljust(20).encode(page) + packed(amount, 4)
        csv += "%s,%d\n" % (name, amount)
    fields, _, got, draft = run(data, ["--encoding", page])
    check("%s names: fields" % page, fields, [("FLD-0001", "PIC X(20)"), ("FLD-0021", "PIC S9(7) COMP-3")], draft)
    check("%s names: CSV" % page, got, csv, draft)


def variable(run, blocked):
    r = random.Random(5)
    recs, csv = [], "FLD-0001,FLD-0007,FLD-0019,FLD-0023\n"
    for i in range(1000):
        name, amount, note = r.choice(NAMES)[:12].rstrip(), r.randint(-999999, 9999999), r.choice(NAMES)[:10].rstrip()
        rec = b"%06d" % (i + 1)
        rec = rec.decode().encode("cp037") + name.ljust(12).encode("cp037") + packed(amount, 4)
        if i % 3:
            rec += note.ljust(10).encode("cp037")
        recs.append(rdw(rec))
        csv += "%d,%s,%d,%s\n" % (i + 1, name, amount, note if i % 3 else "")
    blocks = 0
    if blocked:
        data, block = b"", b""
        for rec in recs:
            if len(block) + len(rec) > 2000:
                data, block, blocks = data + rdw(block), b"", blocks + 1
            block += rec
        data, blocks = data + rdw(block), blocks + 1
    else:
        data = b"".join(recs)
    fields, header, got, draft = run(data, [])
    fmt = "VB" if blocked else "V"
    found = ("variable blocked records (VB) found from the data: the block descriptor words (BDW) chain, "
             "and the RDWs in each block, from the file's start through the %d bytes read (%d blocks, "
             "1000 records)" % (len(data), blocks) if blocked else
             "variable records (V) found from the data: the record descriptor words (RDW) chain from the "
             "file's start through the %d bytes read (1000 records)" % len(data))
    if found not in header:
        sys.exit("%s file: the header does not say %r:\n%s" % (fmt, found, draft))
    if "--record-format %s --encoding" % fmt not in " ".join(draft.split()):
        sys.exit("%s file: the command has no --record-format %s:\n%s" % (fmt, fmt, draft))
    check("%s file without --record-format: fields" % fmt, fields,
          [("FLD-0001", "PIC 9(6)"), ("FLD-0007", "PIC X(12)"), ("FLD-0019", "PIC S9(7) COMP-3"),
           ("FLD-0023", "PIC X(10)")], draft)
    check("%s file without --record-format: CSV" % fmt, got, csv, draft)


def status_code(run):
    r = random.Random(7)
    data, csv = b"", "FLD-0001,FLD-0007,FLD-0008,FLD-0012\n"
    for _ in range(1500):
        ident, code, amount = int(10 ** r.uniform(0, 6)) - 1, r.choice("AIDX"), r.randint(-999999, 9999999)
        data += ("%06d%s    " % (ident, code)).encode("cp037") + packed(amount, 4)
        csv += "%d,%s,,%d\n" % (ident, code, amount)
    fields, _, got, draft = run(data, [])
    check("status code then blanks: fields", fields,
          [("FLD-0001", "PIC 9(6)"), ("FLD-0007", "PIC X(1)"), ("FLD-0008", "PIC X(4)"),
           ("FLD-0012", "PIC S9(7) COMP-3")], draft)
    check("status code then blanks: CSV", got, csv, draft)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    a = ap.parse_args()
    if not shutil.which("bash"):
        print("no bash: skipped")
        return 77
    with tempfile.TemporaryDirectory() as wd:
        bindir = os.path.join(wd, "bin")
        os.mkdir(bindir)
        os.symlink(os.path.abspath(a.program), os.path.join(bindir, "trolvane-copybook"))
        work = os.path.join(wd, "work")
        os.mkdir(work)

        def run(data, args):
            return guess(os.path.abspath(a.program), "bash", bindir, work, data, args)

        for page in ("cp037", "cp273"):
            letters(run, page)
        variable(run, False)
        variable(run, True)
        status_code(run)
    return 0


if __name__ == "__main__":
    sys.exit(main())
