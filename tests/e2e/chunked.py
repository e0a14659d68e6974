#!/usr/bin/env python3
"""End-to-end checks of the conversion in chunks (regular inputs of 8 MiB and
more, converted on worker threads).

- The output of a regular input equals the output of the same bytes read
  from a FIFO, which the program converts on one thread, for inputs whose
  fields cross the 1 MiB chunk boundaries, a 0x00 run longer than a chunk, a
  field over 2 MiB long that is read back, and a field left open at the end;
  with RECLEN 155, 1 and none; pinned to one processor (one thread) and
  not (in chunks when the machine has four processors or more).
- Failures in mid-run: a size limit (SIGXFSZ ignored), an output link to
  /dev/full, SIGTERM: the message, the status, and no output left.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MiB = 1024 * 1024


def make_input(size, seed):
    rng = random.Random(seed)
    parts, n = [], 0
    while n < size:
        kind = rng.randrange(6)
        if kind == 0:    # text
            b = bytes(rng.choice(b"\xC1\xC2\x81\x40\xF5\x4B") for _ in range(rng.randrange(1, 300)))
        elif kind == 1:  # a packed field
            b = bytes([0x01]) + bytes(rng.randrange(0x9A) & 0x99 for _ in range(rng.randrange(0, 20))) + b"\x3C"
        elif kind == 2:  # 0x00 padding, sometimes longer than a chunk
            b = b"\x00" * (rng.randrange(1, 200) if rng.randrange(50) else rng.randrange(MiB, 3 * MiB))
        elif kind == 3:  # binary
            b = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 8)))
        else:
            b = bytes(rng.choice(b"\xC1\xE2\x5D\x6B") for _ in range(rng.randrange(1, 60)))
        parts.append(b)
        n += len(b)
    data = b"".join(parts)[:size]
    return data[:-3] + b"\x05\x12\x34"  # a field left open at the end


def run(program, args, cwd, prefix=(), feed=None, timeout=300):
    proc = subprocess.run(list(prefix) + [program] + args, cwd=cwd, input=feed,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return proc.stdout, proc.stderr, proc.returncode


def through_fifo(program, root, data, args):
    fifo = os.path.join(root, "pipe.dat")
    os.mkfifo(fifo)
    proc = subprocess.Popen([program, "pipe.dat"] + args, cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(fifo, "wb") as f:
        f.write(data)
    out, err = proc.communicate(timeout=300)
    with open(os.path.join(root, "pipe_ascii.dat"), "rb") as f:
        got = f.read()
    os.remove(fifo)
    os.remove(os.path.join(root, "pipe_ascii.dat"))
    return got, out, err, proc.returncode


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--program", required=True)
    program = os.path.abspath(ap.parse_args().program)
    problems = []
    root = tempfile.mkdtemp(prefix="trolvane-chunked-")
    try:
        data = make_input(13 * MiB + 77, 2026)
        with open(os.path.join(root, "in.dat"), "wb") as f:
            f.write(data)
        ncpu = len(os.sched_getaffinity(0))
        pins = [[], ["taskset", "-c", str(min(os.sched_getaffinity(0)))]]
        for args in (["155"], ["1"], []):
            ref, out, err, status = through_fifo(program, root, data, args)
            if (out, err, status) != (b"created: pipe_ascii.dat\n", b"", 0):
                problems.append("fifo %s: %r %r %d" % (args, out, err, status))
            for pin in pins:
                out, err, status = run(program, ["in.dat"] + args, root, pin)
                with open(os.path.join(root, "in_ascii.dat"), "rb") as f:
                    got = f.read()
                if (out, err, status) != (b"created: in_ascii.dat\n", b"", 0) or got != ref:
                    problems.append("RECLEN %s, %s: output of %d bytes differs from the one-thread %d (%r %d)"
                                    % (args, pin or "%d processors" % ncpu, len(got), len(ref), out, status))
                os.remove(os.path.join(root, "in_ascii.dat"))

        # A size limit reached in mid-run, SIGXFSZ ignored: the write fails.
        out, err, status = run(program, ["in.dat", "155"], root,
                               ["sh", "-c", 'trap "" XFSZ; ulimit -f 8192; exec "$0" "$@"'])
        if (out, err, status) != (b"impossible to write file in_ascii.dat\n", b"", 1):
            problems.append("size limit: %r %r %d" % (out, err, status))
        # An output link to /dev/full.
        os.symlink("/dev/full", os.path.join(root, "in_ascii.dat"))
        out, err, status = run(program, ["in.dat", "155"], root)
        if (out, err, status) != (b"impossible to write file in_ascii.dat\n", b"", 1):
            problems.append("/dev/full: %r %r %d" % (out, err, status))
        os.remove(os.path.join(root, "in_ascii.dat"))
        if sorted(os.listdir(root)) != ["in.dat"]:
            problems.append("left behind: %s" % sorted(os.listdir(root)))
        # SIGTERM while it runs: ended by the signal, nothing left.
        big = os.path.join(root, "big.dat")
        with open(big, "wb") as f:
            for _ in range(24):
                f.write(data)
        proc = subprocess.Popen([program, "big.dat", "155"], cwd=root, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        time.sleep(0.15)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=300)
        if proc.returncode == 0:
            print("note: the run ended before SIGTERM arrived")
        elif (proc.returncode, out, err) != (-signal.SIGTERM, b"", b""):
            problems.append("SIGTERM: %r %r %d" % (out, err, proc.returncode))
        os.remove(big)
        left = sorted(set(os.listdir(root)) - {"in.dat", "big_ascii.dat" if proc.returncode == 0 else ""})
        if left:
            problems.append("after SIGTERM: %s" % left)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for p in problems:
        print("FAIL:", p)
    print("chunked: %d problems" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
