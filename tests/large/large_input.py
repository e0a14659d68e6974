#!/usr/bin/env python3
"""Large input: a sparse file a little over 4 GiB, converted with a record
length, checked byte for byte, and the program's peak memory compared with
that of the same layout at about 16 MiB.

    large_input.py --program build/trolvane [--dir DIR]

The input (in DIR, default the system's temporary folder) takes about 2 MiB
of disk: holes read as 0x00, and 0x00 opens a packed field, so the layout is
  F1  [0, 4 GiB - 1 MiB)       a hole closed by 0x0C: one closed field of
                               nearly 4 GiB, rendered as 2 characters a byte
  T1  [4 GiB - 1 MiB, +2 MiB)  written text that crosses the 4 GiB mark, so
                               its record breaks are checked in place
  F2  [4 GiB + 1 MiB, end)     a 64 MiB hole left open at the end: written
                               as text (CharNULL, a blank with RECLEN given),
                               read back from beyond 4 GiB
The record length 4099 divides no power of two, so a record count kept in 32
bits of the offset would show. The output (about 8 GiB) is never stored: its
name is a FIFO that this script reads and checks as it comes. Peak memory
is sampled from /proc while the program runs (see below). All files are
deleted at the end.

Peak memory is the program's own high-water mark (VmHWM in /proc/PID/status),
sampled while it runs. wait4()'s ru_maxrss is not used: a child started from
Python carries the interpreter's resident size from before its exec.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading

GiB, MiB = 1 << 30, 1 << 20
RECLEN = 4099
# EBCDIC letters, digits and blank, and their ASCII: no byte here opens or closes a field.
EBCDIC = bytes(range(0xC1, 0xCA)) + bytes(range(0xD1, 0xDA)) + bytes(range(0xF0, 0xFA)) + b"\x40"
ASCII = b"ABCDEFGHIJKLMNOPQR0123456789 "


def layout(f1, t1, f2):
    """The input's written pieces and the expected output as a list of
    (byte value, count) runs and byte strings, from the byte rules."""
    text = bytes(EBCDIC[i % len(EBCDIC)] for i in range(t1))
    out = []

    def breaks(start, end):  # record ends at input offsets o in [start, end)
        return (end // RECLEN) - (start // RECLEN)

    # F1: line feeds at the record ends before its last byte, then its text
    # ("+" and 2*LP - 1 zero digits), then a line feed if it ends a record.
    out.append((ord("\n"), breaks(0, f1 - 1)))
    out.append(b"+")
    out.append((ord("0"), 2 * f1 - 1))
    if f1 % RECLEN == 0:
        out.append(b"\n")
    # T1: each byte, and a line feed after each record end.
    piece = bytearray()
    for i in range(t1):
        piece.append(ASCII[i % len(ASCII)])
        if (f1 + i + 1) % RECLEN == 0:
            piece.append(ord("\n"))
    out.append(bytes(piece))
    # F2, open at the end: its line feeds come first, then its bytes as CharNULL.
    start = f1 + t1
    out.append((ord("\n"), breaks(start, start + f2)))
    out.append((ord(" "), f2))
    writes = [(f1 - 1, b"\x0C"), (f1, text)]
    return writes, f1 + t1 + f2, out


class Checker(threading.Thread):
    """Reads the FIFO and matches it against the expected pieces."""

    def __init__(self, path, expected):
        super().__init__(daemon=True)
        self.path, self.expected, self.problem, self.total = path, expected, None, 0

    def run(self):
        try:
            with open(self.path, "rb", buffering=0) as f:
                self.problem = self.match(f)
        except Exception as e:  # reported by the caller
            self.problem = "checker: %r" % e

    def match(self, f):
        pieces = list(self.expected)
        buf = b""
        for piece in pieces:
            if isinstance(piece, bytes):
                want, run = len(piece), None
            else:
                value, want = piece
                run = bytes([value])
            done = 0
            while done < want:
                if not buf:
                    buf = f.read(16 * MiB)
                    if not buf:
                        return "output ends after %d bytes, inside %s" % (self.total, describe(piece))
                n = min(len(buf), want - done)
                chunk, buf = buf[:n], buf[n:]
                ok = chunk == piece[done:done + n] if run is None else chunk.count(run) == n
                if not ok:
                    return "output differs near byte %d, inside %s" % (self.total, describe(piece))
                done += n
                self.total += n
        rest = buf or f.read(1)
        return None if not rest else "output has more than the %d bytes expected" % self.total


def describe(piece):
    return "%d bytes of text" % len(piece) if isinstance(piece, bytes) else \
        "a run of %d bytes 0x%02X" % (piece[1], piece[0])


class HighWaterSampler(threading.Thread):
    """Reads the process's VmHWM every 20 ms until it is reaped; kib is the last value
    read (a sample taken before the exec would show the parent's size)."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.path = "/proc/%d/status" % pid
        self.kib = 0

    def run(self):
        while True:
            try:
                with open(self.path) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.kib = int(line.split()[1])  # the last: HWM only grows after exec
            except (OSError, ValueError):
                return
            if self.kib and not os.path.exists(self.path):
                return
            threading.Event().wait(0.02)


def convert(program, folder, f1, t1, f2):
    """Makes the input, runs the program with the FIFO as output; returns
    (problems, peak RSS in KiB)."""
    writes, size, expected = layout(f1, t1, f2)
    inp = os.path.join(folder, "big.dat")
    out = os.path.join(folder, "big_ascii.dat")
    with open(inp, "wb") as f:
        f.truncate(size)
        for off, data in writes:
            f.seek(off)
            f.write(data)
    os.mkfifo(out)
    checker = Checker(out, expected)
    checker.start()
    proc = subprocess.Popen([program, "big.dat", str(RECLEN)], cwd=folder, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    sampler = HighWaterSampler(proc.pid)
    sampler.start()
    stdout = proc.stdout.read()
    stderr = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    sampler.join()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if checker.is_alive():  # the program never opened its output: end the reader's wait
        try:
            os.close(os.open(out, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
    checker.join()
    problems = []
    if (stdout, stderr, proc.returncode) != (b"created: big_ascii.dat\n", b"", 0):
        problems.append("stdout %r, stderr %r, status %d" % (stdout, stderr, proc.returncode))
    if checker.problem:
        problems.append(checker.problem)
    os.unlink(inp)
    os.unlink(out)
    return problems, sampler.kib or usage.ru_maxrss, size


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True)
    ap.add_argument("--dir", default=None, help="folder for the sparse input")
    args = ap.parse_args()
    program = os.path.abspath(args.program)
    folder = tempfile.mkdtemp(prefix="trolvane-large-", dir=args.dir)
    failed = []
    try:
        runs = [("about 16 MiB", 7 * MiB, 2 * MiB, 6 * MiB + 3),
                ("over 4 GiB", 4 * GiB - MiB, 2 * MiB, 64 * MiB)]
        rss = {}
        for name, f1, t1, f2 in runs:
            problems, rss[name], size = convert(program, folder, f1, t1, f2)
            print("%s %s: %d input bytes, peak RSS %d KiB" % ("ok  " if not problems else "FAIL",
                                                             name, size, rss[name]))
            for p in problems:
                print("       " + p)
            if problems:
                failed.append(name)
        # Memory does not grow with the input: allow 4 MiB for the allocator's noise.
        small, big = rss["about 16 MiB"], rss["over 4 GiB"]
        if big > small + 4 * 1024:
            print("FAIL memory: %d KiB for the large input, %d KiB for the small one" % (big, small))
            failed.append("memory")
        else:
            print("ok   memory: %d KiB for the large input, %d KiB for the small one" % (big, small))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("large: %d passed, %d failed" % (3 - len(failed), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
