#!/usr/bin/env python3
"""The guesser's drafts from two builds, compared byte for byte: for a change
to the guesser that must not change what it writes.

    drafts.py --old build-old --new build [--keep DIR] [--bench-files 100]

Inputs, made once and read by both builds from the same folder (the drafts
name the data file):
- the round trip's files (tests/guess/roundtrip.py: seeds 1-12), through
  `trolvane-copybook --guess`;
- the accuracy benchmark's files (bench/guess_bench.py: seeds 1-N, records
  as it draws them), through guess_tool, as a draft and as --fields;
- the worked example (examples/guess/sample.dat), through --guess;
- the guess fuzz target's seeds (fuzz/corpus/guess), through --guess with
  the record format, record length and code page their first two bytes
  give (see guess_fuzz.cpp), and the same through guess_tool --fields;
- the drafts guess_test makes (TROLVANE_GUESS_DRAFTS).
Each output is the program's standard output, standard error and status.
Exit 1 when any differs; the differing names are listed.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.normpath(os.path.join(here, "..", ".."))
sys.path.insert(0, os.path.join(root, "bench"))
import guessgen  # noqa: E402

PAGES = ["cp037", "ascii", "cp500", "cp1047"]


def make_file(args):
    guessgen.make_file(*args)


def make_inputs(wd, bench_files, jobs):
    """The data files, and the runs to make of each: (name, tool, args)."""
    runs, files = [], []
    for seed in range(1, 13):
        name = "roundtrip%d.dat" % seed
        files.append((seed, os.path.join(wd, name), random.Random(seed).randint(1000, 2000)))
        runs.append((name, "program", ["--guess", name]))
    for seed in range(1, bench_files + 1):
        name = "bench%d.dat" % seed
        files.append((seed, os.path.join(wd, name), None))
        runs.append((name + ".fields", "tool", ["--fields", name]))
        runs.append((name, "tool", [name]))
    with ProcessPoolExecutor(jobs) as ex:
        list(ex.map(make_file, files))
    with open(os.path.join(root, "examples", "guess", "sample.dat"), "rb") as f:
        sample = f.read()
    with open(os.path.join(wd, "sample.dat"), "wb") as f:
        f.write(sample)
    runs.append(("sample.dat", "program", ["--guess", "sample.dat"]))
    corpus = os.path.join(root, "fuzz", "corpus", "guess")
    for seed in sorted(os.listdir(corpus)):
        with open(os.path.join(corpus, seed), "rb") as f:
            raw = f.read()
        if len(raw) < 2:
            continue
        name = "fuzz_%s.dat" % seed
        with open(os.path.join(wd, name), "wb") as f:
            f.write(raw[2:])
        opts = ["--encoding", PAGES[(raw[0] >> 1) & 3]]
        tool = []  # the program finds V and VB by itself, guess_tool when told "any"
        if raw[0] & 1:
            opts += ["--record-format", "VB" if raw[0] & 16 else "V"]
        elif raw[1]:
            opts += ["--record-length", str(raw[1])]
        elif raw[0] & 16:
            tool = ["--record-format", "any"]
        runs.append((name, "program", ["--guess"] + opts + [name]))
        runs.append((name + ".fields", "tool", opts + tool + ["--fields", name]))
    return runs


def outputs(build, wd, runs, jobs):
    """name -> bytes of one build's outputs."""
    tools = {"program": os.path.join(build, "trolvane-copybook"),
             "tool": os.path.join(build, "tests", "guess_tool")}

    def run(item):
        name, tool, args = item
        p = subprocess.run([tools[tool]] + args, cwd=wd, capture_output=True)
        return name, b"status %d\n--- stdout\n%s--- stderr\n%s" % (p.returncode, p.stdout, p.stderr)

    with ThreadPoolExecutor(jobs) as ex:
        got = dict(ex.map(run, runs))
    with tempfile.TemporaryDirectory() as dd:
        env = dict(os.environ, TROLVANE_GUESS_DRAFTS=dd)
        p = subprocess.run([os.path.join(build, "tests", "guess_test")], env=env, capture_output=True)
        if p.returncode != 0:
            sys.exit("%s: guess_test failed:\n%s" % (build, p.stdout.decode(errors="replace")[-2000:]))
        for n in sorted(os.listdir(dd)):
            with open(os.path.join(dd, n), "rb") as f:
                got["guess_test/" + n] = f.read()
    return got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--old", required=True, help="build folder before the change")
    ap.add_argument("--new", required=True, help="build folder after the change")
    ap.add_argument("--bench-files", type=int, default=100)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--keep", help="write both builds' outputs under this folder (old/, new/)")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as wd:
        runs = make_inputs(wd, a.bench_files, a.jobs)
        old = outputs(os.path.abspath(a.old), wd, runs, a.jobs)
        new = outputs(os.path.abspath(a.new), wd, runs, a.jobs)
    if a.keep:
        for side, got in (("old", old), ("new", new)):
            for n, b in got.items():
                path = os.path.join(a.keep, side, n)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(b)
    names = sorted(set(old) | set(new))
    differ = [n for n in names if old.get(n) != new.get(n)]
    drafts = sum(1 for n in names if n in old and b"DRAFT-RECORD" in old[n])
    print("%d outputs (%d drafts, %d from guess_test), %d differ" %
          (len(names), drafts, sum(n.startswith("guess_test/") for n in names), len(differ)))
    for n in differ:
        print("  differs:", n, "(only in old)" if n not in new else "(only in new)" if n not in old else "")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
