#!/usr/bin/env python3
"""What ends a run, end to end: out of memory, SIGKILL, a signal right after
the output is opened, a link swapped while the output is opened, a folder
path longer than PATH_MAX, standard output as the output, a last message
that cannot be written; and what a run leaves: the permission bits, owner
and hard links of an output, memory for a long field from a pipe.

    ends.py --program build/trolvane --hooked build/tests/trolvane_alloc_hook [--sanitized] [-k TEXT]

--hooked is the program built with an operator new that fails past
TROLVANE_TEST_NEW_BUDGET bytes: the out-of-memory cases run with it always,
and with `ulimit -v` on --program unless --sanitized (a sanitizer reserves
more address space at start than any such limit allows). Races are made
certain with strace, which delays system calls or delivers a signal at one
(skipped, with the reason, when strace is missing). Each case checks the message, the status, an empty
standard error and the whole scratch folder afterwards.
"""
import argparse
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1024 * 1024
NOBODY = 65534
TEXT_5M = b"\xC1\xC2\xC3\xC4" * (5 * MiB // 4)  # "ABCD" again and again


class Skip(Exception):
    pass


def folder(root):
    """{name: bytes | ("link", target) | ("dir",) | ("other",)}, links not followed, hidden names too."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(dirpath, n)
            r = os.path.relpath(p, root)
            if os.path.islink(p):
                out[r] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                out[r] = ("dir",)
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    out[r] = f.read()
            else:
                out[r] = ("other",)
    return out


def show(v):
    if isinstance(v, bytes) and len(v) > 80:
        return "%d bytes %r..." % (len(v), v[:40])
    return repr(v)


def check_folder(root, want):
    got = folder(root)
    problems = []
    for name in sorted(set(got) | set(want)):
        if name not in got:
            problems.append("missing %s" % name)
        elif name not in want:
            problems.append("unexpected %s: %s" % (name, show(got[name])))
        elif got[name] != want[name]:
            problems.append("%s holds %s, expected %s" % (name, show(got[name]), show(want[name])))
    return problems


def check_run(got, stdout, status):
    out, err, st = got
    problems = []
    if out != stdout:
        problems.append("stdout %r, expected %r" % (out, stdout))
    if err:
        problems.append("stderr %r" % err[:300])
    if st != status:
        problems.append("status %r, expected %r" % (st, status))
    return problems


def run(cmd, cwd, env=None, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=120):
    p = subprocess.run(cmd, cwd=cwd, env=env, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                       timeout=timeout)
    return p.stdout, p.stderr, p.returncode


def sh(script):
    return ["bash", "-c", script]


def env_with(**kv):
    e = dict(os.environ)
    e.update({k: str(v) for k, v in kv.items()})
    return e


def created(name):
    return b"created: " + name.encode() + b"\n"


def write_fail(name):
    return b"impossible to write file " + name.encode() + b"\n"


def create_fail(name):
    return b"impossible to create file " + name.encode() + b"\n"


class Feeder(threading.Thread):
    """Writes data into the FIFO path once the program opens it; closes it after unless keep_open."""

    def __init__(self, path, data, keep_open=False, chunk=MiB):
        super().__init__(daemon=True)
        self.path, self.data, self.keep_open, self.chunk = path, data, keep_open, chunk
        self.opened = threading.Event()
        self.written = threading.Event()
        self.fd = None

    def run(self):
        try:
            self.fd = os.open(self.path, os.O_WRONLY)
            self.opened.set()
            if callable(self.data):
                for piece in self.data():
                    self._write(piece)
            else:
                self._write(self.data)
            self.written.set()
            if not self.keep_open:
                self.close()
        except OSError:
            pass

    def _write(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.fd, view[:self.chunk]):]

    def close(self):
        if self.fd is not None:
            fd, self.fd = self.fd, None
            os.close(fd)

    def release(self):
        if self.is_alive():
            try:
                os.close(os.open(self.path, os.O_RDONLY | os.O_NONBLOCK))
            except OSError:
                pass
        self.join(10)
        self.close()


def long_field(n):
    """A field opened by 0x00 that never closes (0x12 has no sign nibble): n + 1 bytes, in pieces."""
    def pieces():
        yield b"\x00"
        for _ in range(n // MiB):
            yield b"\x12" * MiB
        yield b"\x12" * (n % MiB)
    return pieces


def check_long_field_output(path, n):
    """The open field written as text: NUL for 0x00 (no RECLEN), then n bytes 0x12."""
    with open(path, "rb") as f:
        if f.read(1) != b"\x00":
            return ["output does not start with the NUL fill byte"]
        left = n
        while left:
            piece = f.read(min(left, MiB))
            if not piece or piece.strip(b"\x12"):
                return ["output is not the field's bytes as text (%d of %d bytes checked)" % (n - left, n)]
            left -= len(piece)
        if f.read(1):
            return ["output longer than the input"]
    return []


class PeakMemory(threading.Thread):
    """Samples the high-water mark of resident memory (VmHWM) of pid once it runs name."""

    def __init__(self, pid, name):
        super().__init__(daemon=True)
        self.pid, self.name, self.kib, self.stop = pid, name[:15], None, threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                with open("/proc/%d/status" % self.pid) as f:
                    fields = dict(line.split(":", 1) for line in f if ":" in line)
                if fields.get("Name", "").strip() == self.name and "VmHWM" in fields:
                    self.kib = int(fields["VmHWM"].split()[0])
            except (OSError, ValueError):
                pass
            time.sleep(0.005)


def alive(pid):
    """The process runs (not ended, not a zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError, TypeError):
        return False


def program_of(proc):
    """The program a started process runs (strace's child when it is strace)."""
    for _ in range(500):
        try:
            with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                kids = f.read().split()
            if kids:
                return int(kids[0])
        except OSError:
            return None
        time.sleep(0.01)
    return None


def fifo_run(cmd, root, fifo, data, env=None, keep_open=False, during=None, wait4=False, timeout=300):
    """Runs cmd in root with data fed into the FIFO root/fifo; during(proc, feeder) runs while it
    does. Returns (stdout, stderr, status, peak resident memory in KiB when wait4, else None)."""
    os.mkfifo(os.path.join(root, fifo))
    proc = subprocess.Popen(cmd, cwd=root, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    feeder = Feeder(os.path.join(root, fifo), data, keep_open)
    feeder.start()
    out = []
    readers = [threading.Thread(target=lambda s=s: out.append((s, s.read())), daemon=True)
               for s in (proc.stdout, proc.stderr)]
    for r in readers:
        r.start()
    peak = PeakMemory(proc.pid, os.path.basename(cmd[-2])) if wait4 else None
    if peak is not None:
        peak.start()
    try:
        if during is not None:
            during(proc, feeder)
        proc.wait(timeout=timeout)
    finally:
        if peak is not None:
            peak.stop.set()
            peak.join()
        if proc.returncode is None:
            proc.kill()
            proc.wait()
        feeder.release()
        for r in readers:
            r.join(10)
    streams = dict(out)
    return (streams.get(proc.stdout, b""), streams.get(proc.stderr, b""), proc.returncode,
            peak.kib if peak is not None else None)


# ---------------------------------------------------------------- cases

# Inputs for the out-of-memory cases: one converted on the main thread, one
# large enough for the worker threads (8 MiB and more).
OOM_INPUTS = {"big.dat": TEXT_5M, "huge.dat": TEXT_5M * 2}


def oom_case(root, command, env, inputs=OOM_INPUTS):
    problems = []
    for name in inputs:
        data = OOM_INPUTS[name]
        out = name.replace(".", "_ascii.", 1)
        files = {name: data, out: b"old output\n"}
        for n, b in files.items():
            with open(os.path.join(root, n), "wb") as f:
                f.write(b)
        got = run(command + [name, "80"], root, env=env)
        problems += ["%s: %s" % (name, p) for p in check_run(got, write_fail(out), 1) + check_folder(root, files)]
        for n in files:
            os.unlink(os.path.join(root, n))
    return problems


def case_oom_ulimit(args, root):
    """Out of memory (`ulimit -v`, 10 MB) on a 5 MB and a 10 MB input, an older output beside:
    a message and status 1, no output left, the old one unchanged."""
    if args.sanitized:
        raise Skip("ulimit -v cannot work under a sanitizer (the hooked build covers this)")
    return oom_case(root, sh('ulimit -v 10000; exec "$0" "$@"') + [args.program], None)


def case_oom_hooked(args, root):
    """Out of memory (operator new past a budget of 1 MiB on a 5 MB and a 10 MB input, and of 8
    or 20 MiB, in the midst of the worker threads' buffers, on the 10 MB one): a message and
    status 1, no output left, the old one unchanged."""
    problems = []
    for budget, inputs in ((1, OOM_INPUTS), (8, ["huge.dat"]), (20, ["huge.dat"])):
        problems += ["budget %d MiB, %s" % (budget, p) for p in
                     oom_case(root, [args.hooked],
                              env_with(TROLVANE_TEST_NEW_BUDGET=budget * MiB, TROLVANE_TEST_PROCESSORS=8),
                              inputs)]
    return problems


def pipe_field(args, root, cmd, n, env, wait4):
    got = fifo_run(cmd + ["p.dat"], root, "p.dat", long_field(n), env=env, wait4=wait4)
    problems = check_run(got[:3], created("p_ascii.dat"), 0)
    if not problems:
        problems += check_long_field_output(os.path.join(root, "p_ascii.dat"), n)
    if os.path.exists(os.path.join(root, "p_ascii.dat")):
        os.unlink(os.path.join(root, "p_ascii.dat"))
    problems += check_folder(root, {"p.dat": ("other",)})
    return problems, got[3]


def case_pipe_long_field_ulimit(args, root):
    """A 100 MiB field that never closes, from a FIFO, under `ulimit -v` 200000 KiB: converted
    in constant memory (peak RSS under 16 MiB), not held in memory."""
    if args.sanitized:
        raise Skip("ulimit -v and RSS figures mean nothing under a sanitizer (the hooked build covers this)")
    n = 100 * MiB
    problems, rss = pipe_field(args, root, sh('ulimit -v 200000; exec "$0" "$@"') + [args.program], n,
                               None, True)
    if rss is None:
        problems.append("no memory figure taken")
    elif rss > 16 * 1024:
        problems.append("peak RSS %d KiB, over 16 MiB" % rss)
    return problems


def case_pipe_long_field_hooked(args, root):
    """A 48 MiB field that never closes, from a FIFO, with operator new limited to 64 MiB in all:
    converted (the field's bytes go to a temporary file, not to memory)."""
    problems, _ = pipe_field(args, root, [args.hooked], 48 * MiB,
                             env_with(TROLVANE_TEST_NEW_BUDGET=64 * MiB), False)
    return problems


def case_spill_cannot_be_made(args, root):
    """A long field from a FIFO, the output /dev/null and TMPDIR a folder that does not exist:
    the temporary file cannot be made, which is a write failure."""
    os.symlink("/dev/null", os.path.join(root, "p_ascii.dat"))
    got = fifo_run([args.program, "p.dat"], root, "p.dat", long_field(3 * MiB),
                   env=env_with(TMPDIR=os.path.join(root, "missing")))
    return (check_run(got[:3], write_fail("p_ascii.dat"), 1) +
            check_folder(root, {"p.dat": ("other",), "p_ascii.dat": ("link", "/dev/null")}))


def sigkill_case(args, root, old):
    files = {}
    if old is not None:
        files["pipe_ascii.dat"] = old
        with open(os.path.join(root, "pipe_ascii.dat"), "wb") as f:
            f.write(old)

    def during(proc, feeder):
        feeder.written.wait(60)  # 8 MiB taken: the output has data
        proc.kill()

    got = fifo_run([args.program, "pipe.dat", "80"], root, "pipe.dat", b"\xC1" * 8 * MiB,
                   keep_open=True, during=during)
    files["pipe.dat"] = ("other",)
    return check_run(got[:3], b"", -signal.SIGKILL) + check_folder(root, files)


def case_sigkill_new_output(args, root):
    """SIGKILL in mid-run: nothing under the output's name, and nothing else left."""
    return sigkill_case(args, root, None)


def case_sigkill_old_output(args, root):
    """SIGKILL in mid-run with an older output: the older output, unchanged."""
    return sigkill_case(args, root, b"older output\n")


def case_replaced_output_keeps_mode_owner_links(args, root):
    """A replaced output keeps its permission bits (and, as root, its owner); a hard link to the
    older output keeps the old content."""
    p = lambda n: os.path.join(root, n)
    with open(p("in.dat"), "wb") as f:
        f.write(b"\xC1\xC2")
    with open(p("in_ascii.dat"), "wb") as f:
        f.write(b"old")
    os.chmod(p("in_ascii.dat"), 0o640)
    os.link(p("in_ascii.dat"), p("keep.dat"))
    if os.geteuid() == 0:
        os.chown(p("in_ascii.dat"), NOBODY, NOBODY)
    got = run([args.program, "in.dat"], root)
    problems = check_run(got, created("in_ascii.dat"), 0)
    problems += check_folder(root, {"in.dat": b"\xC1\xC2", "in_ascii.dat": b"AB", "keep.dat": b"old"})
    st = os.stat(p("in_ascii.dat"))
    if stat.S_IMODE(st.st_mode) != 0o640:
        problems.append("mode %o, expected 640" % stat.S_IMODE(st.st_mode))
    if os.geteuid() == 0 and (st.st_uid, st.st_gid) != (NOBODY, NOBODY):
        problems.append("owner %d:%d, expected %d:%d" % (st.st_uid, st.st_gid, NOBODY, NOBODY))
    return problems


def case_new_output_takes_input_mode(args, root):
    """A new output takes the input's permission bits, then the umask: 0600 gives 0600, 0666
    with umask 027 gives 0640."""
    problems = []
    for mode, umask, want in ((0o600, 0o022, 0o600), (0o666, 0o027, 0o640)):
        with open(os.path.join(root, "in.dat"), "wb") as f:
            f.write(b"\xC1")
        os.chmod(os.path.join(root, "in.dat"), mode)
        got = run(sh('umask %o; exec "$0" "$@"' % umask) + [args.program, "in.dat"], root)
        problems += check_run(got, created("in_ascii.dat"), 0)
        m = stat.S_IMODE(os.stat(os.path.join(root, "in_ascii.dat")).st_mode)
        if m != want:
            problems.append("input %o, umask %o: output mode %o, expected %o" % (mode, umask, m, want))
        os.unlink(os.path.join(root, "in_ascii.dat"))
    return problems


def as_nobody(args):
    """A command prefix that runs as user nobody (root reads and writes any file)."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        raise Skip("running as root and setpriv is missing")
    drop = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]
    if subprocess.run(drop + ["test", "-x", args.program]).returncode != 0:
        raise Skip("user nobody cannot run %s" % args.program)
    return drop


def case_read_only_output_refused(args, root):
    """An existing output that is read-only for the user is refused, as before."""
    prefix = as_nobody(args)
    os.chmod(root, 0o777)
    files = {"in.dat": b"\xC1", "in_ascii.dat": b"old"}
    for n, b in files.items():
        with open(os.path.join(root, n), "wb") as f:
            f.write(b)
        os.chmod(os.path.join(root, n), 0o444)
    got = run(prefix + [args.program, "in.dat"], root)
    return check_run(got, create_fail("in_ascii.dat"), 1) + check_folder(root, files)


def case_folder_not_writable_in_place(args, root):
    """An existing output in a folder the user cannot write is written in place, as before:
    the same file, the new content."""
    prefix = as_nobody(args)
    d = os.path.join(root, "ro")
    os.mkdir(d)
    for n, b in (("in.dat", b"\xC1\xC2"), ("in_ascii.dat", b"old")):
        with open(os.path.join(d, n), "wb") as f:
            f.write(b)
        os.chmod(os.path.join(d, n), 0o666)
    ino = os.stat(os.path.join(d, "in_ascii.dat")).st_ino
    os.chmod(d, 0o555)
    if os.geteuid() != 0 and os.access(d, os.W_OK):
        raise Skip("the folder stays writable here")
    try:
        got = run(prefix + [args.program, "in.dat"], d)
    finally:
        os.chmod(d, 0o755)
    problems = check_run(got, created("in_ascii.dat"), 0)
    problems += check_folder(root, {"ro": ("dir",), "ro/in.dat": b"\xC1\xC2", "ro/in_ascii.dat": b"AB"})
    if os.stat(os.path.join(d, "in_ascii.dat")).st_ino != ino:
        problems.append("the output is a new file, not the old one written in place")
    return problems


def strace_prefix(args):
    if shutil.which("strace") is None:
        raise Skip("strace is missing (apt-get install strace)")
    if subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"]).returncode != 0:
        raise Skip("strace cannot trace here (no ptrace)")
    # Every open is slowed by DELAY seconds on its way back, so that what
    # the case does lands between one system call and the next.
    return ["strace", "-qq", "-f", "-o", "/dev/null", "-e", "trace=open,openat",
            "-e", "inject=open,openat:delay_exit=%d" % int(DELAY * 1e6)]


DELAY = 0.4
# LeakSanitizer stops the threads with ptrace, which a traced program cannot.
# (Last, so that it wins over the caller's own detect_leaks.)
NO_LSAN = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}


def case_signal_right_after_open(args, root):
    """SIGTERM delivered by strace on the first open of the output's name (the signal is pending
    while the open runs and lands the moment it returns): nothing is left under that name."""
    if shutil.which("strace") is None:
        raise Skip("strace is missing (apt-get install strace)")
    with open(os.path.join(root, "in.dat"), "wb") as f:
        f.write(b"\xC1" * 64)
    env = env_with(**NO_LSAN)
    # Which open call that is: counted in a traced run that only lists them.
    trace = os.path.join(tempfile.mkdtemp(prefix="trolvane-ends-trace-"), "opens")
    # The main thread alone (no -f) opens the output; strace counts each thread
    # and each system call apart (glibc opens with openat).
    r = subprocess.run(["strace", "-qq", "-o", trace, "-e", "trace=openat",
                        args.program, "in.dat", "4"], cwd=root, env=env, capture_output=True)
    if r.returncode != 0 and not os.path.exists(trace):
        raise Skip("strace cannot trace here: %r" % r.stderr[:200])
    with open(trace) as f:
        calls = [line for line in f if line.startswith("openat(")]
    shutil.rmtree(os.path.dirname(trace))
    os.unlink(os.path.join(root, "in_ascii.dat"))
    nth = next((i + 1 for i, line in enumerate(calls) if '"in_ascii.dat"' in line), None)
    if nth is None:
        return ["no open of in_ascii.dat seen: %r" % calls[-3:]]
    got = run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=openat",
               "-e", "inject=openat:signal=TERM:when=%d" % nth, args.program, "in.dat", "4"],
              root, env=env, timeout=60)
    # strace ends as the program did: by SIGTERM.
    problems = [] if got[2] in (-signal.SIGTERM, 128 + signal.SIGTERM) else [
        "status %r, not ended by the signal" % got[2]]
    return problems + check_folder(root, {"in.dat": b"\xC1" * 64})


def case_link_swapped_while_opening(args, root):
    """The output name a link to a.txt, swapped to b.txt while the output is being opened, then
    the run fails (size limit): both files keep their content, the link stays."""
    prefix = strace_prefix(args)
    p = lambda n: os.path.join(root, n)
    for n in ("a.txt", "b.txt"):
        with open(p(n), "wb") as f:
            f.write(b"content of " + n.encode() + b"\n")
    os.symlink("a.txt", p("pipe_ascii.dat"))

    def during(proc, feeder):
        feeder.opened.wait(120)
        time.sleep(2.5 * DELAY)  # within the opens of the output
        os.symlink("b.txt", p("swap"))
        os.rename(p("swap"), p("pipe_ascii.dat"))

    got = fifo_run(sh('ulimit -f 1; exec "$@"') + ["x"] + prefix + [args.program, "pipe.dat", "80"], root,
                   "pipe.dat", b"\xC1" * 5000, env=env_with(**NO_LSAN), during=during, timeout=60)
    return check_run(got[:3], write_fail("pipe_ascii.dat"), 1) + check_folder(root, {
        "pipe.dat": ("other",), "a.txt": b"content of a.txt\n", "b.txt": b"content of b.txt\n",
        "pipe_ascii.dat": ("link", "b.txt")})


def case_long_folder_path(args, root):
    """In a folder whose path is over 4096 bytes, the output a link to other.txt, the run fails
    (size limit): the link and other.txt stay as they were, nothing else is left."""
    parts = ["d" * 200] * 24  # 4824 bytes below root
    script = r'''
set -e
for d in %s; do mkdir "$d"; cd "$d"; done
printf '\xC1%%.0s' $(seq 5000) > s.dat
printf 'old content\n' > other.txt
ln -s other.txt s_ascii.dat
[ "$(pwd | wc -c)" -gt 4096 ]
set +e
(ulimit -f 1; exec "$0" s.dat 10) > "$1/msg"; echo $? > "$1/status"
ls -A > "$1/listing"; cat other.txt > "$1/other"; readlink s_ascii.dat > "$1/link"
exit 0
''' % " ".join(parts)
    out = tempfile.mkdtemp(prefix="trolvane-ends-out-")
    try:
        r = subprocess.run(["bash", "-c", script, args.program, out], cwd=root, stderr=subprocess.PIPE)
        if r.returncode != 0:
            return ["set-up failed: %r" % r.stderr]
        results = {n: open(os.path.join(out, n), "rb").read() for n in os.listdir(out)}
    finally:
        shutil.rmtree(out)
    read = results.get
    problems = []
    if read("msg") != write_fail("s_ascii.dat") or read("status") != b"1\n":
        problems.append("message %r, status %r" % (read("msg"), read("status")))
    if read("listing") != b"other.txt\ns.dat\ns_ascii.dat\n":
        problems.append("folder holds %r" % read("listing"))
    if read("other") != b"old content\n" or read("link") != b"other.txt\n":
        problems.append("other.txt %r, link %r" % (read("other"), read("link")))
    return problems


def case_stdout_is_output(args, root):
    """An output that leads to standard output's file (a link to /dev/stdout, standard output a
    file or a pipe) is refused; /dev/null on both sides is allowed."""
    p = lambda n: os.path.join(root, n)
    with open(p("x.dat"), "wb") as f:
        f.write(b"\xC1\xC2")
    os.symlink("/dev/stdout", p("x_ascii.dat"))
    problems = []
    with open(p("log"), "wb") as log:
        got = run([args.program, "x.dat"], root, stdout=log)
    problems += check_run((open(p("log"), "rb").read(), got[1], got[2]), create_fail("x_ascii.dat"), 1)
    got = run([args.program, "x.dat"], root)  # standard output a pipe
    problems += check_run(got, create_fail("x_ascii.dat"), 1)
    os.unlink(p("x_ascii.dat"))
    os.symlink("/dev/null", p("x_ascii.dat"))
    got = run([args.program, "x.dat"], root, stdout=subprocess.DEVNULL)
    problems += check_run((b"", got[1], got[2]), b"", 0)
    problems += check_folder(root, {"x.dat": b"\xC1\xC2", "x_ascii.dat": ("link", "/dev/null"),
                                    "log": create_fail("x_ascii.dat")})
    return problems


def case_closed_standard_descriptors(args, root):
    """Standard input, output and error closed: no file of the run lands on them; the output is
    complete, and the status is 1 because "created" could not be written."""
    with open(os.path.join(root, "x.dat"), "wb") as f:
        f.write(b"\xC1\x00\x12\x3C")
    got = run(sh('exec "$0" "$@" <&- >&- 2>&-') + [args.program, "x.dat"], root)
    return check_run(got, b"", 1) + check_folder(root, {"x.dat": b"\xC1\x00\x12\x3C", "x_ascii.dat": b"A+00123"})


def case_last_message_lost(args, root):
    """Standard output full, or a pipe nobody reads: status 1, not 0 and not SIGPIPE; a finished
    output stays."""
    with open(os.path.join(root, "x.dat"), "wb") as f:
        f.write(b"\xC1")
    problems = []
    with open("/dev/full", "wb") as full:
        got = run([args.program, "x.dat"], root, stdout=full)
    if got[2] != 1 or got[1]:
        problems.append("/dev/full: status %r, stderr %r" % (got[2], got[1]))
    r, w = os.pipe()
    os.close(r)
    try:
        for argv, what in ((["x.dat"], "success"), (["missing.dat"], "failure")):
            got = run([args.program] + argv, root, stdout=w)
            if got[2] != 1 or got[1]:
                problems.append("closed pipe, %s: status %r, stderr %r" % (what, got[2], got[1]))
    finally:
        os.close(w)
    return problems + check_folder(root, {"x.dat": b"\xC1", "x_ascii.dat": b"A"})


def case_folder_input_said_at_once(args, root):
    """A folder as FILENAME, the output name a FIFO nobody reads: the message comes at once, before
    any output is opened (which would wait for a reader)."""
    os.mkdir(os.path.join(root, "in.d"))
    os.mkfifo(os.path.join(root, "in_ascii.d"))
    got = run([args.program, "in.d"], root, timeout=20)
    return check_run(got, b"impossible to read file in.d\n", 1) + check_folder(
        root, {"in.d": ("dir",), "in_ascii.d": ("other",)})


CASES = [v for k, v in sorted(globals().items()) if k.startswith("case_")]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True)
    ap.add_argument("--hooked", required=True)
    ap.add_argument("--sanitized", action="store_true")
    ap.add_argument("-k", default="")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    args.program = os.path.abspath(args.program)
    args.hooked = os.path.abspath(args.hooked)
    passed, failed, skipped = 0, [], 0
    for case in CASES:
        name = case.__name__[5:].replace("_", "-")
        if args.k not in name:
            continue
        root = tempfile.mkdtemp(prefix="trolvane-ends-")
        os.chmod(root, 0o755)
        try:
            problems = case(args, root)
        except Skip as e:
            print("skip %s: %s" % (name, e))
            skipped += 1
            continue
        except subprocess.TimeoutExpired as e:
            problems = ["timed out: %s" % e]
        finally:
            if args.keep:
                print("   scratch folder: %s" % root)
            else:
                subprocess.run(["chmod", "-R", "u+rwx", root], stderr=subprocess.DEVNULL)
                shutil.rmtree(root, ignore_errors=True)
        print("%s %s" % ("ok  " if not problems else "FAIL", name))
        for p in problems:
            print("       " + p)
        if problems:
            failed.append(name)
        else:
            passed += 1
    print("ends: %d passed, %d failed, %d skipped" % (passed, len(failed), skipped))
    if failed:
        print("failed: " + " ".join(failed))
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
