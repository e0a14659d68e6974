#!/usr/bin/env python3
"""Runs the trolvane program on the cases of cases.py, each in a fresh scratch
folder, and compares its whole standard output, its exit status, an empty
standard error and every file in the folder afterwards.

    e2e.py --program build/trolvane
    e2e.py --program build-win/trolvane.exe --wrapper wine --portable-only --dump out-win
    e2e.py --program build/trolvane --dump out-linux && diff -r out-linux out-win

--wrapper is a command prefix (split like a shell would). Under Wine, set
WINEDEBUG=-all so that Wine's own notes do not reach standard error.
--dump DIR writes what each case produced into DIR/<case>/: stdout, stderr,
status and folder/ (the scratch folder after the run; links and pipes are
listed in folder.txt). Exit status: 0 when every case that ran passed.
"""
import argparse
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cases import CASES, Dir, Fifo, HardLink, Link  # noqa: E402

TIMEOUT = 60


def make_folder(root, files):
    """Creates the setup entries under root, parents first."""
    for name in sorted(files, key=lambda n: n.count("/")):
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        entry = files[name]
        if isinstance(entry, Dir):
            os.makedirs(path, exist_ok=True)
        elif isinstance(entry, Link):
            os.symlink(entry.target, path)
        elif isinstance(entry, HardLink):
            os.link(os.path.join(root, entry.source), path)
        elif isinstance(entry, Fifo):
            os.mkfifo(path)
        else:
            with open(path, "wb") as f:
                f.write(entry)


def read_folder(root):
    """The folder as {relative name: bytes | Dir() | Link(target) | Fifo()}, links not followed."""
    out = {}

    def walk(rel):
        for name in sorted(os.listdir(os.path.join(root, rel))):
            r = os.path.join(rel, name) if rel else name
            p = os.path.join(root, r)
            if os.path.islink(p):
                out[r] = Link(os.readlink(p))
            elif os.path.isdir(p):
                out[r] = Dir()
                walk(r)
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    out[r] = f.read()
            else:
                out[r] = Fifo()
    walk("")
    return out


def expected_folder(case):
    want = {}
    for name, entry in case.files.items():
        want[name] = case.files[entry.source] if isinstance(entry, HardLink) else entry
    for name, entry in case.created.items():
        if entry is None:
            want.pop(name, None)
        else:
            want[name] = entry
    for name in list(want):  # parents of nested entries are folders
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            want.setdefault("/".join(parts[:i]), Dir())
    return want


def show(entry):
    if isinstance(entry, bytes):
        return repr(entry) if len(entry) <= 200 else "%d bytes %r..." % (len(entry), entry[:80])
    return repr(entry)


def child_setup(fsize_limit):
    def setup():
        # Default dispositions, whatever the caller ignores (a background job ignores SIGINT).
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_DFL)
        if fsize_limit is not None:
            import resource
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize_limit, fsize_limit))
    return setup


class FifoWriter(threading.Thread):
    """Writes data into a named pipe once the program opens it."""

    def __init__(self, path, data, keep_open):
        super().__init__(daemon=True)
        self.path, self.data, self.keep_open, self.fd = path, data, keep_open, None
        self.written = threading.Event()  # the program has taken (nearly) all the data

    def run(self):
        try:
            self.fd = os.open(self.path, os.O_WRONLY)
            self._write_all()
            self.written.set()
            if not self.keep_open:
                self.close()
        except OSError:
            pass

    def _write_all(self):
        view = memoryview(self.data)
        while view:
            view = view[os.write(self.fd, view):]

    def close(self):
        if self.fd is not None:
            fd, self.fd = self.fd, None
            os.close(fd)

    def release(self):
        """Unblocks a writer still waiting for a reader, after the program ended."""
        if self.is_alive():
            try:
                os.close(os.open(self.path, os.O_RDONLY | os.O_NONBLOCK))
            except OSError:
                pass
        self.join(5)
        self.close()


def run_case(case, command, root):
    """Runs one case in root; returns (stdout, stderr, status)."""
    make_folder(root, case.files)
    proc = subprocess.Popen(command + case.args, cwd=root, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=child_setup(case.fsize_limit) if os.name == "posix" else None)
    writer = None
    if case.feed is not None:
        writer = FifoWriter(os.path.join(root, case.args[0]), case.feed, case.send_signal is not None)
        writer.start()
    try:
        if case.send_signal is not None:
            # The output is written unseen, so the sign that the run is in
            # mid-output is the feed taken: all of it but what the pipe holds,
            # more than the program gathers before it writes.
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline and proc.poll() is None:
                if writer.written.wait(0.01):
                    break
            if proc.poll() is None:
                proc.send_signal(case.send_signal)
        stdout, stderr = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        stderr += b"\n[e2e: killed after %d s]" % TIMEOUT
    finally:
        if writer is not None:
            writer.release()
    return stdout, stderr, proc.returncode


def output_name(name):
    """The name the program gives its output: _ascii before the first dot
    that is not the first character, or at the end."""
    p = name.find(".")
    return name[:p] + "_ascii" + name[p:] if p > 0 else name + "_ascii"


def compare(case, stdout, stderr, status, folder):
    problems = []
    if stdout != case.stdout:
        problems.append("stdout %r, expected %r" % (stdout, case.stdout))
    if stderr:
        problems.append("stderr not empty: %r" % stderr)
    if status != case.status:
        problems.append("status %d, expected %d" % (status, case.status))
    want = expected_folder(case)
    for name in sorted(set(want) | set(folder)):
        if name not in folder:
            problems.append("missing %s (expected %s)" % (name, show(want[name])))
        elif name not in want:
            problems.append("unexpected %s: %s" % (name, show(folder[name])))
        elif folder[name] != want[name]:
            problems.append("%s holds %s, expected %s" % (name, show(folder[name]), show(want[name])))
    return problems


def dump(dir_, case, stdout, stderr, status, folder):
    d = os.path.join(dir_, case.name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(os.path.join(d, "folder"))
    for name, data in (("stdout", stdout), ("stderr", stderr), ("status", b"%d\n" % status)):
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    listing = []
    for name, entry in sorted(folder.items()):
        path = os.path.join(d, "folder", name)
        if isinstance(entry, Dir):
            os.makedirs(path, exist_ok=True)
            listing.append("dir   %s" % name)
        elif isinstance(entry, bytes):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(entry)
            listing.append("file  %s" % name)
        elif isinstance(entry, Link):
            listing.append("link  %s -> %s" % (name, entry.target))
        else:
            listing.append("fifo  %s" % name)
    with open(os.path.join(d, "folder.txt"), "w") as f:
        f.write("\n".join(listing) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True, help="the trolvane program to test")
    ap.add_argument("--wrapper", default="", help='command prefix, e.g. "wine"')
    ap.add_argument("--portable-only", action="store_true", help="skip cases tagged unix-only")
    ap.add_argument("--dump", metavar="DIR", help="write each case's observed results into DIR/<case>/")
    ap.add_argument("-k", metavar="TEXT", default="", help="run only cases whose name contains TEXT")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folders")
    args = ap.parse_args()

    command = shlex.split(args.wrapper) + [os.path.abspath(args.program)]
    if os.name != "posix" and not args.portable_only:
        print("e2e: not a POSIX system, running only the portable cases")
        args.portable_only = True

    passed, failed, skipped = 0, [], 0
    for case in CASES:
        if args.k not in case.name:
            continue
        if args.portable_only and "unix-only" in case.tags:
            skipped += 1
            continue
        root = tempfile.mkdtemp(prefix="trolvane-e2e-")
        try:
            stdout, stderr, status = run_case(case, command, root)
            folder = read_folder(root)
        finally:
            if args.keep:
                print("   scratch folder of %s: %s" % (case.name, root))
            else:
                shutil.rmtree(root, ignore_errors=True)
        if args.dump:
            dump(args.dump, case, stdout, stderr, status, folder)
        problems = compare(case, stdout, stderr, status, folder)
        print("%s %s" % ("ok  " if not problems else "FAIL", case.name))
        for p in problems:
            print("       " + p)
        if problems:
            failed.append(case.name)
        else:
            passed += 1
    print("e2e: %d passed, %d failed, %d skipped" % (passed, len(failed), skipped))
    if failed:
        print("failed: " + " ".join(failed))
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
