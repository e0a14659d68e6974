#!/usr/bin/env python3
"""Runs trolvane-copybook on the cases of cases.py, each in a fresh scratch
folder, and compares its whole standard output, standard error, exit status
and every file in the folder afterwards.

    e2e.py --program build/trolvane-copybook
    e2e.py --program build-win/trolvane-copybook.exe --wrapper wine --portable-only --dump out-win

Cases tagged zlib or bzip2 run only when the program reads gzip or bzip2
input, and those tagged no-zlib or no-bzip2 only when it does not (as a
probe run on each finds). --wrapper is a command prefix (split like a shell
would). --dump DIR writes
what each case produced into DIR/<case>/ (stdout, stderr, status, folder/),
for comparing two builds with diff -r. With --mask-system-text the words
the system gives for an error, at the end of a message about a file, are
replaced by <system text> in the results and the expectations alike: they
differ between systems (glibc's, Windows'), and the full run on Linux
checks them. Exit status: 0 when every case that ran passed.
"""
import argparse
import dataclasses
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cases import CASES, Fifo, Link, Same, Symlink  # noqa: E402

TIMEOUT = 60


def make_folder(root, files):
    for name, entry in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(entry, Fifo):
            os.mkfifo(path)
        elif isinstance(entry, Link):
            os.link(os.path.join(root, entry.target), path)
        elif isinstance(entry, Symlink):
            os.symlink(entry.target, path)
        elif entry is None:
            os.makedirs(path, exist_ok=True)
        else:
            with open(path, "wb") as f:
                f.write(entry)


def read_folder(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, root).replace(os.sep, "/")
            if os.path.isdir(p):
                out[rel] = None
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    out[rel] = f.read()
            else:
                out[rel] = Fifo()
    return out


def show(v):
    if isinstance(v, bytes) and len(v) > 300:
        return "%d bytes %r..." % (len(v), v[:200])
    return repr(v)


def limits(fsize):
    """The child's file size limit (SIGXFSZ at its default: the program ignores it itself)."""
    def setup():
        import resource
        resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
    return setup


def as_nobody():
    """A command prefix that runs as user nobody when root (who may write any folder)."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        raise Skip("running as root and setpriv is missing")
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]


class Skip(Exception):
    pass


def features(command):
    """The decompressors the program has: {"zlib", "bzip2"} or fewer, each
    found by decoding an empty stream of its kind."""
    import bz2
    import gzip
    found = set()
    root = tempfile.mkdtemp(prefix="copybook-e2e-probe-")
    try:
        cpy = os.path.join(root, "p.cpy")
        with open(cpy, "wb") as f:
            f.write(b"       01 R.\n           05 A PIC X.\n")
        for name, data in (("zlib", gzip.compress(b"", mtime=0)), ("bzip2", bz2.compress(b""))):
            p = subprocess.run(command + [cpy, "-"], input=data, capture_output=True, timeout=TIMEOUT)
            if p.returncode == 0 and p.stdout == b"A\n":
                found.add(name)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return found


def run(case, command, root):
    make_folder(root, case.files)
    prefix = []
    if case.locked:  # a folder the user cannot write, its files writable
        prefix = as_nobody()
        for name in case.files:
            os.chmod(os.path.join(root, name), 0o666)
        os.chmod(root, 0o555)
    if case.unreadable:  # one file nobody may read; the others readable by all
        prefix = as_nobody()
        os.chmod(root, 0o755)
        for name in case.files:
            os.chmod(os.path.join(root, name), 0o644)
        os.chmod(os.path.join(root, case.unreadable), 0o000)
    stdin = subprocess.PIPE if case.stdin is not None else subprocess.DEVNULL
    if case.stdin_file is not None:
        stdin = open(os.path.join(root, case.stdin_file), "rb")

    def setup():
        if case.fsize_limit:
            limits(case.fsize_limit)()
        if case.memory_limit:
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (case.memory_limit, case.memory_limit))
        if case.stdout_closed:
            os.close(1)
    try:
        proc = subprocess.Popen(prefix + command + case.args, cwd=root, stdin=stdin,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=setup)
    finally:
        if case.stdin_file is not None:
            stdin.close()
    drainer = None
    if case.drain is not None:  # reads from the FIFO named by case.drain[0], then closes it
        def drain():
            try:
                with open(os.path.join(root, case.drain[0]), "rb") as f:
                    f.read(case.drain[1])
            except OSError:
                pass
        drainer = threading.Thread(target=drain, daemon=True)
        drainer.start()
    if case.read_stdout is not None:
        try:
            stdout = proc.stdout.read(case.read_stdout)
            proc.stdout.close()
            stderr = proc.stderr.read()
            proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            stderr += b"\n[e2e: killed after %d s]" % TIMEOUT
        return stdout, stderr, proc.returncode
    feeder = None
    if case.feed is not None:  # written into the FIFO named by case.feed[0]
        def feed():
            try:
                fd = os.open(os.path.join(root, case.feed[0]), os.O_WRONLY)
                os.write(fd, case.feed[1])
                if case.signal is None:
                    os.close(fd)
                else:
                    feeder.fd = fd
            except OSError:
                pass
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.fd = None
        feeder.start()
    try:
        if case.signal is not None:
            feeder.join(TIMEOUT)
            time.sleep(0.5)  # the program has the fed bytes and waits for more
            proc.send_signal(case.signal)
        stdout, stderr = proc.communicate(case.stdin, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        stderr += b"\n[e2e: killed after %d s]" % TIMEOUT
    finally:
        if feeder is not None and feeder.fd is not None:
            os.close(feeder.fd)
        if drainer is not None:
            drainer.join(TIMEOUT)
    return stdout, stderr, proc.returncode


def compare(case, stdout, stderr, status, folder, mask=False):
    problems = []
    if mask and isinstance(case.stderr, bytes):
        stderr = mask_system_text(stderr)
        case = dataclasses.replace(case, stderr=mask_system_text(case.stderr))
    if isinstance(case.stdout, re.Pattern):
        if not case.stdout.fullmatch(stdout):
            problems.append("stdout %s does not match %r" % (show(stdout), case.stdout.pattern))
    elif stdout != case.stdout:
        problems.append("stdout %s, expected %s" % (show(stdout), show(case.stdout)))
    if isinstance(case.stderr, re.Pattern):
        if not case.stderr.fullmatch(stderr):
            problems.append("stderr %r does not match %r" % (stderr, case.stderr.pattern))
    elif stderr != case.stderr:
        problems.append("stderr %r, expected %r" % (stderr, case.stderr))
    if status != case.status:
        problems.append("status %d, expected %d" % (status, case.status))
    want = dict(case.files)
    for name, entry in case.created.items():
        want[name] = entry
    for name in list(want):
        if isinstance(want[name], (Link, Symlink)):  # still the target's bytes
            want[name] = Same(want[name].target)
        if isinstance(want[name], Same):
            want[name] = folder.get(want[name].name, b"<missing %s>" % want[name].name.encode())
    for name in sorted(set(want) | set(folder)):
        if name not in folder:
            problems.append("missing %s" % name)
        elif name not in want:
            problems.append("unexpected %s: %s" % (name, show(folder[name])))
        elif folder[name] != want[name] and not (isinstance(want[name], Fifo) and isinstance(folder[name], Fifo)):
            problems.append("%s holds %s, expected %s" % (name, show(folder[name]), show(want[name])))
    return problems


# A message about a file, and what the system said after it.
SYSTEM_TEXT = re.compile(rb"^(trolvane-copybook: cannot (?:open|create|read|write) .*?): .+$", re.M)


def mask_system_text(stderr):
    return SYSTEM_TEXT.sub(rb"\1: <system text>", stderr)


def dump(dir_, case, stdout, stderr, status, folder):
    d = os.path.join(dir_, case.name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(os.path.join(d, "folder"))
    for name, data in (("stdout", stdout), ("stderr", stderr), ("status", b"%d\n" % status)):
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    for name, entry in folder.items():
        path = os.path.join(d, "folder", name)
        if entry is None:
            os.makedirs(path, exist_ok=True)
        elif isinstance(entry, bytes):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(entry)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True)
    ap.add_argument("--wrapper", default="")
    ap.add_argument("--portable-only", action="store_true", help="only the cases tagged portable")
    ap.add_argument("--dump", metavar="DIR")
    ap.add_argument("--sanitized", action="store_true",
                    help="the program is built with a sanitizer: skip the cases under a memory limit")
    ap.add_argument("--mask-system-text", action="store_true",
                    help="the system's words in messages about files left out of checks and dumps")
    ap.add_argument("-k", metavar="TEXT", default="", help="only cases whose name contains TEXT")
    args = ap.parse_args()
    command = shlex.split(args.wrapper) + [os.path.abspath(args.program)]
    if os.name != "posix":
        args.portable_only = True

    passed, failed, skipped = 0, [], 0
    has = features(command)
    for case in CASES:
        if args.k not in case.name:
            continue
        if args.portable_only and "portable" not in case.tags:
            skipped += 1
            continue
        if args.sanitized and case.memory_limit:
            print("skip %s: a sanitized build cannot run under a memory limit" % case.name)
            skipped += 1
            continue
        lacking = [f for f in ("zlib", "bzip2") if (f in case.tags) != (f in has) and
                   (f in case.tags or "no-" + f in case.tags)]
        if lacking:
            print("skip %s: the program %s %s" % (case.name, "lacks" if lacking[0] in case.tags else "has",
                                                   lacking[0]))
            skipped += 1
            continue
        root = tempfile.mkdtemp(prefix="copybook-e2e-")
        try:
            stdout, stderr, status = run(case, command, root)
            os.chmod(root, 0o755)
            folder = read_folder(root)
        except Skip as why:
            print("skip %s: %s" % (case.name, why))
            skipped += 1
            continue
        finally:
            shutil.rmtree(root, ignore_errors=True)
        if args.dump:
            dump(args.dump, case, stdout, mask_system_text(stderr) if args.mask_system_text else stderr,
                 status, folder)
        problems = compare(case, stdout, stderr, status, folder, args.mask_system_text)
        print("%s %s" % ("ok  " if not problems else "FAIL", case.name))
        for p in problems:
            print("       " + p)
        if problems:
            failed.append(case.name)
        else:
            passed += 1
    print("copybook e2e: %d passed, %d failed, %d skipped" % (passed, len(failed), skipped))
    if failed:
        print("failed: " + " ".join(failed))
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
