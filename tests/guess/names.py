#!/usr/bin/env python3
"""Drafts for data files with awkward names: `trolvane-copybook --guess
FILE -o DRAFT` for names holding a newline, control bytes, bytes that are
not UTF-8, shell quotes and signs, a leading dash, a line separator, and
one too long for a line. Each draft must parse back (`--layout DRAFT`,
status 0, nothing on stderr), and the command line its header gives, run
by a shell once columns 1-7 are taken off, must write the same CSV as the
command of a draft guessed from the same data under a plain name.
Exit 77 (skipped) without bash.

    names.py --program build/trolvane-copybook
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(here, "..", "..", "examples", "guess", "sample.dat")

NAMES = [  # (data file, draft)
    (b"a\nb.dat", b"draft.cpy"),
    (b"\x01\x1b[31m\xff.dat", b"d\tr.cpy"),
    (b"it's a \"file\" $HOME `id` \\n.dat", b"it's.cpy"),
    (b"-x.dat", b"-d.cpy"),
    (b"m\xc3\xbcller\xe2\x80\xa8.dat", b"draft.cpy"),
    (b"d" * 90 + b" \n" + b"e" * 40 + b".dat", b"draft.cpy"),
]


def command(draft):
    """The shell lines of the draft's decoding command, columns 1-7 off."""
    lines = draft.split(b"\n")
    at = next(i for i, ln in enumerate(lines) if b"Decode the file with this draft" in ln)
    end = next(i for i, ln in enumerate(lines) if ln.startswith(b"       01 "))
    return b"\n".join(ln[7:] for ln in lines[at + 1:end]) + b"\n"


def run_draft(bash, bindir, wd, data, name):
    """Guesses a draft for data under name, checks it parses, runs its command."""
    with open(os.path.join(wd, data), "wb") as f, open(SAMPLE, "rb") as g:
        f.write(g.read())
    prog = os.path.join(bindir, b"trolvane-copybook")
    p = subprocess.run([prog, "--guess", "-o", name, "--", data], cwd=wd, capture_output=True)
    if p.returncode != 0 or p.stderr:
        sys.exit("%r: --guess status %d, stderr %r" % (data, p.returncode, p.stderr))
    with open(os.path.join(wd, name), "rb") as f:
        draft = f.read()
    for ln in draft.split(b"\n")[:-1]:
        if len(ln) > 72 or not (ln.startswith(b"      *") or ln.startswith(b"       ")):
            sys.exit("%r: draft line out of its columns: %r" % (data, ln))
    p = subprocess.run([prog, "--layout", "--", name], cwd=wd, capture_output=True)
    if p.returncode != 0 or p.stderr or b"DRAFT-RECORD" not in p.stdout:
        sys.exit("%r: the draft does not parse back: status %d, stderr %r\n%s" %
                 (data, p.returncode, p.stderr, draft.decode(errors="replace")))
    env = dict(os.environ, PATH=os.fsdecode(bindir) + os.pathsep + os.environ.get("PATH", ""))
    p = subprocess.run([bash, "-c", command(draft)], cwd=wd, env=env, capture_output=True)
    if p.returncode != 0 or p.stderr:
        sys.exit("%r: the draft's command: status %d, stderr %r\n%s" %
                 (data, p.returncode, p.stderr, command(draft).decode(errors="replace")))
    return p.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    a = ap.parse_args()
    bash = shutil.which("bash")
    if not bash:
        print("no bash: skipped")
        return 77
    with tempfile.TemporaryDirectory() as wd:
        wd = os.fsencode(wd)
        bindir = os.path.join(wd, b"bin")
        os.mkdir(bindir)
        os.symlink(os.path.abspath(a.program), os.path.join(bindir, b"trolvane-copybook"))
        work = os.path.join(wd, b"work")
        os.mkdir(work)
        want = run_draft(bash, bindir, work, b"plain.dat", b"plain.cpy")
        if want.count(b"\n") != 301:
            sys.exit("plain.dat: %d lines of CSV" % want.count(b"\n"))
        for data, name in NAMES:
            got = run_draft(bash, bindir, work, data, name)
            if got != want:
                sys.exit("%r: the draft's command wrote other CSV" % data)
            print("%r, draft %r: parses back, its command decodes the file" % (data, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
