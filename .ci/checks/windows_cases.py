#!/usr/bin/env python3
"""Cases about what Windows does differently, run with the Linux build and
with trolvane.exe under Wine, each side checked against the exact results
written here (standard output, exit status, the whole scratch folder after
the run), through the runner of tests/e2e.

    windows_cases.py --linux build/trolvane --windows build-win/trolvane.exe

A backslash is a folder separator on Windows and an ordinary character on
Linux, so a name like "sub.d\\in.dat" is a file in folder sub.d there and one
file name here. Both print the same message (the first dot of the whole name
decides, even in a folder part); the files land where each system puts them.
"""
import argparse
import dataclasses
import os
import shutil
import signal
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import e2e  # noqa: E402
from cases import Case, Dir, Fifo, Link  # noqa: E402

ABCDEFG = bytes.fromhex("C1 C2 C3 C4 C5 C6 C7")
RECORDS_OF_3 = b"ABC\nDEF\nG"

# (name, case for Linux, case for Windows); None: the case runs on one side only.
PAIRS = [
    # The same message on both; Windows writes into the folder sub_ascii.d.
    ("backslash-folder",
     Case("backslash-folder", ["sub.d\\in.dat", "3"], {"sub.d\\in.dat": ABCDEFG},
          b"created: sub_ascii.d\\in.dat\n", 0, {"sub_ascii.d\\in.dat": RECORDS_OF_3}),
     Case("backslash-folder", ["sub.d\\in.dat", "3"],
          {"sub.d": Dir(), "sub.d/in.dat": ABCDEFG, "sub_ascii.d": Dir()},
          b"created: sub_ascii.d\\in.dat\n", 0, {"sub_ascii.d/in.dat": RECORDS_OF_3})),
    # On Windows the folder the first-dot rule names does not exist.
    ("backslash-folder-missing",
     Case("backslash-folder-missing", ["nodir.d\\in.dat"], {"nodir.d\\in.dat": ABCDEFG},
          b"created: nodir_ascii.d\\in.dat\n", 0, {"nodir_ascii.d\\in.dat": b"ABCDEFG"}),
     Case("backslash-folder-missing", ["nodir.d\\in.dat"],
          {"nodir.d": Dir(), "nodir.d/in.dat": ABCDEFG},
          b"impossible to create file nodir_ascii.d\\in.dat\n", 1)),
    # A dot at position 0 does not count; each side written with its own separator.
    ("dot-first-separators",
     Case("dot-first-separators", ["./x/f.dat"], {"x": Dir(), "x/f.dat": ABCDEFG},
          b"created: ./x/f.dat_ascii\n", 0, {"x/f.dat_ascii": b"ABCDEFG"}),
     Case("dot-first-separators", [".\\x\\f.dat"], {"x": Dir(), "x/f.dat": ABCDEFG},
          b"created: .\\x\\f.dat_ascii\n", 0, {"x/f.dat_ascii": b"ABCDEFG"})),
    # No wildcard expansion by the program's start-up code.
    ("wildcard-name",
     Case("wildcard-name", ["*.dat"], {"a.dat": ABCDEFG}, b"file *.dat not found\n", 1),
     Case("wildcard-name", ["*.dat"], {"a.dat": ABCDEFG}, b"file *.dat not found\n", 1)),
    # Ctrl-Z and CR LF bytes in the input, line feeds in the output: binary both ways.
    ("ctrl-z-cr-lf",
     Case("ctrl-z-cr-lf", ["z.dat", "4"], {"z.dat": bytes.fromhex("C1 1A C2 0D 25 0D 0A C3")},
          b"created: z_ascii.dat\n", 0, {"z_ascii.dat": b"A\x1aB-0\n%-0+0C\n"}),
     Case("ctrl-z-cr-lf", ["z.dat", "4"], {"z.dat": bytes.fromhex("C1 1A C2 0D 25 0D 0A C3")},
          b"created: z_ascii.dat\n", 0, {"z_ascii.dat": b"A\x1aB-0\n%-0+0C\n"})),
    # An output name that is a link to a file not yet there: the file is made.
    ("output-link-to-missing-file",
     Case("output-link-to-missing-file", ["s.dat"],
          {"s.dat": b"\xC1\xC2", "s_ascii.dat": Link("t/o.txt"), "t": Dir()},
          b"created: s_ascii.dat\n", 0, {"t/o.txt": b"AB"}),
     Case("output-link-to-missing-file", ["s.dat"],
          {"s.dat": b"\xC1\xC2", "s_ascii.dat": Link("t/o.txt"), "t": Dir()},
          b"created: s_ascii.dat\n", 0, {"t/o.txt": b"AB"})),
    # Wine turns SIGINT into Ctrl-C for the program; its console handler removes
    # the incomplete output. The status is left to the system's default handler
    # (tests/e2e covers the Linux side, ended by the signal).
    ("ctrl-c-removes-output", None,
     Case("ctrl-c-removes-output", ["pipe.dat"], {"pipe.dat": Fifo()}, b"", None,
          feed=b"\xC1" * (1024 * 1024), send_signal=signal.SIGINT)),
    # Through a link the file written is removed, and the link stays.
    ("ctrl-c-through-link",
     Case("ctrl-c-through-link", ["pipe.dat"],
          {"pipe.dat": Fifo(), "pipe_ascii.dat": Link("t/o.txt"), "t": Dir()}, b"", -signal.SIGINT,
          feed=b"\xC1" * (1024 * 1024), send_signal=signal.SIGINT),
     Case("ctrl-c-through-link", ["pipe.dat"],
          {"pipe.dat": Fifo(), "pipe_ascii.dat": Link("t/o.txt"), "t": Dir()}, b"", None,
          feed=b"\xC1" * (1024 * 1024), send_signal=signal.SIGINT)),
]


def run(case, command):
    root = tempfile.mkdtemp(prefix="trolvane-win-")
    try:
        stdout, stderr, status = e2e.run_case(case, command, root)
        folder = e2e.read_folder(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if case.status is None:  # not asserted: shown
        case = dataclasses.replace(case, status=status)
    return e2e.compare(case, stdout, stderr, status, folder), status


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--linux", required=True, help="the Linux build of trolvane")
    ap.add_argument("--windows", required=True, help="trolvane.exe")
    ap.add_argument("--wrapper", default="wine", help="runs the .exe (default: wine)")
    args = ap.parse_args()
    sides = (("linux", [os.path.abspath(args.linux)]),
             ("windows", args.wrapper.split() + [os.path.abspath(args.windows)]))

    failed = 0
    for name, *cases in PAIRS:
        for (side, command), case in zip(sides, cases):
            if case is None:
                continue
            problems, status = run(case, command)
            print("%s %-8s %s (status %d)" % ("ok  " if not problems else "FAIL", side, name, status))
            for p in problems:
                print("       " + p)
            failed += bool(problems)
    print("windows cases: %d failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
