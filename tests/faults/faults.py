#!/usr/bin/env python3
"""Fault cases for trolvane: the program run under a full disk, a file size
limit, unreadable input, outputs it must not or cannot write, and signals.
Each case asserts the exact standard output, the exit status, an empty
standard error and the whole scratch folder afterwards (no partial output
left, the input's bytes unchanged).

    faults.py --program build/trolvane [-k TEXT] [--keep]

The plain cases (output a folder or in a missing folder, links to the input,
/dev/full, a size limit at the default SIGXFSZ, SIGINT/SIGTERM on a pipe) are
in ../e2e/cases.py; this file reuses that driver and adds what needs a shell,
another user, a small file system or a signal that the caller ignores.
A case that cannot be set up here (no root and no user namespaces, say) is
reported as skipped, with the reason.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from cases import Case, Dir, Fifo, Link  # noqa: E402
from e2e import compare, make_folder, read_folder, run_case  # noqa: E402

MiB = 1024 * 1024
TEXT_3M = b"\xC1\xC2\xC3\xC4" * (3 * MiB // 4)          # 3 MiB of "ABCD"
RECORDS = (b"\xC1" * 6 + bytes.fromhex("01 23 4C")) * 30000  # 270 KB, fields in it
NOBODY = 65534


def sh(script):
    """A command prefix: bash runs script, then "$0" "$@" is the program and its arguments."""
    return ["bash", "-c", script]


def write_fail(name):
    return b"impossible to write file " + name.encode() + b"\n"


class Skip(Exception):
    pass


def can_mount_tmpfs():
    probe = tempfile.mkdtemp(prefix="trolvane-faults-probe-")
    try:
        r = subprocess.run(["unshare", "--map-root-user", "--mount", "sh", "-c",
                            'mount -t tmpfs -o size=64k tmpfs "$0"', probe],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return r.returncode == 0
    except OSError:
        return False
    finally:
        os.rmdir(probe)


def unreadable_prefix(program):
    """Runs the program with secret.dat unreadable to it: as this user when
    not root, else as user nobody (root reads any file)."""
    if os.geteuid() != 0:
        return sh('chmod 000 secret.dat && exec "$0" "$@"')
    if shutil.which("setpriv") is None:
        raise Skip("running as root and setpriv is missing, so every file is readable")
    drop = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]
    if subprocess.run(drop + ["test", "-x", program]).returncode != 0:
        raise Skip("running as root and user nobody cannot run %s" % program)
    return sh('chmod 000 secret.dat && chmod 777 . && exec "$@"') + ["x"] + drop


# (case, command prefix or a function of the program path that gives one, needs tmpfs)
FAULTS = [
    # Disk full, the output name a link to /dev/full; the input is over a
    # megabyte, so the write fails in mid-run, not at the end.
    (Case("dev-full-mid-run", ["big.dat", "80"],
          {"big.dat": TEXT_3M, "big_ascii.dat": Link("/dev/full")},
          write_fail("big_ascii.dat"), 1), [], False),
    # Disk full on a real, small file system: the partial regular output is
    # removed. The listing of the full file system is taken inside it.
    (Case("enospc-tmpfs", ["d.x/f", "3"], {"d.x": Dir(), "d.x/f": RECORDS, "d_ascii.x": Dir()},
          write_fail("d_ascii.x/f"), 1, {"listing": b""}),
     ["unshare", "--map-root-user", "--mount", "bash", "-c",
      'mount -t tmpfs -o size=64k tmpfs d_ascii.x || exit 99; "$@"; s=$?; '
      'ls -A d_ascii.x > listing; exit $s', "x"], True),

    # File size limit, SIGXFSZ ignored by the caller: the write fails with EFBIG.
    (Case("efbig-sigxfsz-ignored", ["big.dat", "10"], {"big.dat": b"\xC1" * 5000},
          write_fail("big_ascii.dat"), 1),
     sh('trap "" XFSZ; ulimit -f 1; exec "$0" "$@"'), False),
    # The same with SIGXFSZ at its default: the program ignores it itself.
    (Case("efbig-sigxfsz-default", ["big.dat", "10"], {"big.dat": b"\xC1" * 5000},
          write_fail("big_ascii.dat"), 1),
     sh('trap - XFSZ; ulimit -f 1; exec "$0" "$@"'), False),
    # A limit reached in mid-run (1 MiB of a 3 MiB output), replacing an old
    # output: the old one stays as it was.
    (Case("efbig-mid-run-existing-output", ["big.dat"],
          {"big.dat": TEXT_3M, "big_ascii.dat": b"old output\n"},
          write_fail("big_ascii.dat"), 1),
     sh('trap - XFSZ; ulimit -f 1024; exec "$0" "$@"'), False),

    # Unreadable input: a file without read permission.
    (Case("input-without-read-permission", ["secret.dat"], {"secret.dat": b"\xC1\xC2"},
          b"file secret.dat not found\n", 1), unreadable_prefix, False),
    # A folder given as input, with an old output beside it: refused before
    # any output is made, so the old output stays.
    (Case("input-folder-existing-output", ["in.d"], {"in.d": Dir(), "in_ascii.d": b"old"},
          b"impossible to read file in.d\n", 1), [], False),

    # Outputs that lead back to the input through more than one link.
    (Case("output-link-chain-to-input", ["in.dat"],
          {"in.dat": b"\xC1\xC2", "l1": Link("in.dat"), "in_ascii.dat": Link("l1")},
          b"impossible to create file in_ascii.dat\n", 1), [], False),
    (Case("output-folder-link-to-input", ["d.x/f"],
          {"d.x": Dir(), "d.x/f": b"\xC1\xC2", "d_ascii.x": Link("d.x")},
          b"impossible to create file d_ascii.x/f\n", 1), [], False),
    # An output name that is a link to another file: a failed run leaves the
    # link and the file behind it as they were.
    (Case("output-link-to-other-file-efbig", ["s.dat"],
          {"s.dat": b"\xC1" * 5000, "s_ascii.dat": Link("other.txt"), "other.txt": b"old content\n"},
          write_fail("s_ascii.dat"), 1),
     sh('ulimit -f 1; exec "$0" "$@"'), False),
    # A link to a file not there yet is created through, as an existing one is written through.
    (Case("output-dangling-link-created-through", ["in.dat"],
          {"in.dat": b"\xC1", "in_ascii.dat": Link("out.txt")},
          b"created: in_ascii.dat\n", 0, {"out.txt": b"A"}), [], False),
    # An output name that is a link into a folder that does not exist.
    (Case("output-dangling-link", ["in.dat"],
          {"in.dat": b"\xC1", "in_ascii.dat": Link("nowhere/out")},
          b"impossible to create file in_ascii.dat\n", 1), [], False),

    # The output a pipe whose reader goes away: the write fails, and the
    # program says so rather than dying of SIGPIPE.
    (Case("output-pipe-reader-gone", ["p.dat"], {"p.dat": TEXT_3M, "p_ascii.dat": Fifo()},
          write_fail("p_ascii.dat"), 1),
     sh('head -c 100 p_ascii.dat >/dev/null & exec "$0" "$@"'), False),

    # Interrupted in mid-run (a pipe as input, the signal sent once the feed
    # is taken, more than the program gathers before it writes: two 2 MiB
    # buffers): nothing is left, and an existing output stays as it was.
    (Case("sighup-removes-output", ["pipe.dat"], {"pipe.dat": Fifo()}, b"", -signal.SIGHUP,
          feed=b"\xC1" * 8 * MiB, send_signal=signal.SIGHUP), [], False),
    (Case("sigterm-keeps-replaced-output", ["pipe.dat", "80"],
          {"pipe.dat": Fifo(), "pipe_ascii.dat": b"old\n"}, b"", -signal.SIGTERM,
          feed=b"\xC1" * 8 * MiB, send_signal=signal.SIGTERM), [], False),
]


def run_fault(case, prefix, program):
    """Runs one case in a fresh folder; returns (problems, folder)."""
    root = tempfile.mkdtemp(prefix="trolvane-faults-")
    stdout, stderr, status = run_case(case, prefix + [program], root)
    for name, entry in case.files.items():  # give back what the case took away
        if isinstance(entry, bytes) and os.path.isfile(os.path.join(root, name)):
            os.chmod(os.path.join(root, name), 0o644)
    os.chmod(root, 0o700)
    # The whole folder: the inputs' bytes as set up, nothing else but what the case expects.
    return compare(case, stdout, stderr, status, read_folder(root)), root


def ignored_sigint(program):
    """SIGINT ignored by the caller stays ignored: the run goes on to the end."""
    root = tempfile.mkdtemp(prefix="trolvane-faults-")
    try:
        fifo = os.path.join(root, "pipe.dat")
        os.mkfifo(fifo)
        proc = subprocess.Popen(sh('trap "" INT; exec "$0" "$@"') + [program, "pipe.dat", "4"], cwd=root,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # More output than the program gathers before it writes (two 2 MiB buffers).
        half = b"\xC1\xC2\x00\x4C" * MiB
        fd = os.open(fifo, os.O_WRONLY)
        view = memoryview(half)
        while view:  # once taken, the program is writing its (unseen) output
            view = view[os.write(fd, view):]
        out = os.path.join(root, "pipe_ascii.dat")
        proc.send_signal(signal.SIGINT)
        time.sleep(0.1)
        view = memoryview(half)
        while view:
            view = view[os.write(fd, view):]
        os.close(fd)
        stdout, stderr = proc.communicate(timeout=60)
        problems = []
        if (stdout, stderr, proc.returncode) != (b"created: pipe_ascii.dat\n", b"", 0):
            problems.append("stdout %r, stderr %r, status %d" % (stdout, stderr, proc.returncode))
        with open(out, "rb") as f:
            got = f.read()
        if got != b"AB+004\n" * (2 * MiB):
            problems.append("output of %d bytes is not the whole conversion" % len(got))
        return problems
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True)
    ap.add_argument("-k", default="", help="run only cases whose name contains this text")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folders")
    args = ap.parse_args()
    program = os.path.abspath(args.program)
    if os.name != "posix":
        print("faults: POSIX only")
        return 0

    tmpfs = None
    passed, failed, skipped = 0, [], 0

    def report(name, problems):
        nonlocal passed
        print("%s %s" % ("ok  " if not problems else "FAIL", name))
        for p in problems:
            print("       " + p)
        if problems:
            failed.append(name)
        else:
            passed += 1

    for case, prefix, needs_tmpfs in FAULTS:
        if args.k not in case.name:
            continue
        try:
            if needs_tmpfs:
                tmpfs = can_mount_tmpfs() if tmpfs is None else tmpfs
                if not tmpfs:
                    raise Skip("no user namespace with a tmpfs mount here")
            if callable(prefix):
                prefix = prefix(program)
        except Skip as e:
            print("skip %s: %s" % (case.name, e))
            skipped += 1
            continue
        problems, work = run_fault(case, prefix, program)
        if args.keep:
            print("   scratch folder of %s: %s" % (case.name, work))
        else:
            shutil.rmtree(work, ignore_errors=True)
        report(case.name, problems)
    if args.k in "sigint-ignored-by-caller":
        report("sigint-ignored-by-caller", ignored_sigint(program))

    print("faults: %d passed, %d failed, %d skipped" % (passed, len(failed), skipped))
    if failed:
        print("failed: " + " ".join(failed))
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
