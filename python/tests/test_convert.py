"""trolvane.convert against the trolvane command: the same bytes for the same input."""
import errno
import os
import pickle
import random

import pytest

import trolvane
from conftest import SOURCE_DIR, other_thread_steps_during, run_program


def rand_records(seed, n, reclen):
    """Records of EBCDIC text with packed fields in it and some stray bytes."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < n * reclen:
        kind = rng.random()
        if kind < 0.6:
            out += bytes(rng.choice(b"\xc1\xc2\xd9\xe9\xf0\xf9\x40\x4b\x5c") for _ in range(rng.randint(1, 12)))
        elif kind < 0.9:
            digits = rng.randint(1, 8)
            out += bytes([0x00] + [rng.choice(range(0x00, 0x9a)) & 0x99 for _ in range(digits)] +
                         [rng.choice([0x0c, 0x1d, 0x9f, 0x5c])])
        else:
            out += bytes([rng.randrange(256)])
    return bytes(out[:n * reclen])


INPUTS = {
    "empty": b"",
    "worked": bytes.fromhex("C100123CC2C30DC4"),
    "open_at_end": bytes.fromhex("C105C2"),
    "nul_text": bytes.fromhex("C10000"),
    "one_byte_fields": bytes.fromhex("0A0B0C0D0E0F"),
    "bad_nibbles": bytes.fromhex("00ABCD1C"),
    "field_over_break": bytes.fromhex("C1C2C3000000000000001CC4"),
    "random": rand_records(7, 300, 37),
    # More than one of the module's 4 MiB blocks, so that blocks are joined.
    "big": rand_records(11, 100000, 45) + bytes.fromhex("0012"),
}

# (arguments after the file name, keyword arguments of convert)
ARGS = [
    ((), {}),
    (("4",), {"reclen": 4}),
    (("37",), {"reclen": 37}),
    (("45",), {"reclen": 45}),
    (("0",), {"reclen": 0}),
    (("1",), {"reclen": 1}),
    (("4294967295",), {"reclen": 4294967295}),
    (("4", "/NULL"), {"reclen": 4, "fill": b"\0"}),
    (("37", "x", "y"), {"reclen": 37, "fill": b"\0"}),
]


@pytest.mark.parametrize("name", sorted(INPUTS))
def test_same_bytes_as_the_command(program, tmp_path, name):
    data = INPUTS[name]
    (tmp_path / "in.dat").write_bytes(data)
    for args, kwargs in ARGS:
        status, out = run_program(program, tmp_path, ["in.dat", *args])
        assert (status, out) == (0, "created: in_ascii.dat\n"), args
        expected = (tmp_path / "in_ascii.dat").read_bytes()
        assert trolvane.convert(data, **kwargs) == expected, (name, args)
        os.remove(tmp_path / "in_ascii.dat")


def test_shipped_example():
    data = open(os.path.join(SOURCE_DIR, "examples", "sample.dat"), "rb").read()
    expected = open(os.path.join(SOURCE_DIR, "examples", "sample.expected"), "rb").read()
    assert trolvane.convert(data, 40) == expected


def test_bytes_like_inputs():
    data = INPUTS["random"]
    expected = trolvane.convert(data, 37)
    assert trolvane.convert(bytearray(data), 37) == expected
    assert trolvane.convert(memoryview(data), 37) == expected
    assert trolvane.convert(memoryview(b"xx" + data)[2:], 37) == expected
    assert trolvane.convert(data, 37, bytearray(b" ")) == expected
    assert trolvane.convert(INPUTS["worked"], fill=b"*") == b"A+00123BC-0D"
    assert trolvane.convert(INPUTS["nul_text"], fill=b"*") == b"A**"


def test_convert_releases_the_gil():
    data = INPUTS["big"] * 40  # about 180 MB: long enough for the other thread to step
    assert other_thread_steps_during(lambda: trolvane.convert(data, 45)) > 0


@pytest.mark.parametrize("kwargs, error", [
    ({"reclen": -1}, ValueError),
    ({"reclen": 2**32}, ValueError),
    ({"reclen": 2**80}, ValueError),
    ({"fill": b""}, ValueError),
    ({"fill": b"  "}, ValueError),
    ({"reclen": "40"}, TypeError),
    ({"reclen": 4.0}, TypeError),
    ({"reclen": True}, TypeError),
    ({"fill": " "}, TypeError),
    ({"fill": 32}, TypeError),
])
def test_bad_arguments(kwargs, error):
    with pytest.raises(error):
        trolvane.convert(b"\xc1", **kwargs)


@pytest.mark.parametrize("data", ["text", 5, None, [1, 2]])
def test_data_not_bytes(data):
    with pytest.raises(TypeError):
        trolvane.convert(data)


# ---- convert_file: what `trolvane PATH [RECLEN]` does, failures included ----

class Setup:
    """A scratch folder's entries: {name: bytes | "dir" | ("link", target)}."""

    def __init__(self, entries):
        self.entries = entries

    def make(self, root):
        for name, e in sorted(self.entries.items()):
            p = root / name
            p.parent.mkdir(parents=True, exist_ok=True)
            if e == "dir":
                p.mkdir(exist_ok=True)
            elif isinstance(e, tuple):
                os.symlink(e[1], p)
            else:
                p.write_bytes(e)


def listing(root):
    """Every entry under root: files with their bytes, links with their targets."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                out[rel] = "dir"
            else:
                out[rel] = open(p, "rb").read()
    return out


DATA = INPUTS["random"]
FILE_CASES = {
    "plain": (Setup({"in.dat": DATA}), ["in.dat", "37"]),
    "no_reclen": (Setup({"in.dat": DATA}), ["in.dat"]),
    "null_fill": (Setup({"in.dat": INPUTS["nul_text"]}), ["in.dat", "4", "/NULL"]),
    "blank_fill": (Setup({"in.dat": INPUTS["nul_text"]}), ["in.dat", "4"]),
    "dots": (Setup({"a.b.c": DATA}), ["a.b.c", "37"]),
    "leading_dot": (Setup({".profile": DATA}), [".profile", "37"]),
    "in_folder": (Setup({"sub/x.dat": DATA}), ["sub/x.dat", "37"]),
    "replaces_older": (Setup({"in.dat": DATA, "in_ascii.dat": b"old"}), ["in.dat", "37"]),
    "missing": (Setup({}), ["none.dat", "37"]),
    "input_is_folder": (Setup({"d.dat": "dir"}), ["d.dat", "37"]),
    "output_folder_missing": (Setup({"dir.x/f.dat": DATA}), ["dir.x/f.dat", "37"]),
    "output_is_folder": (Setup({"in.dat": DATA, "in_ascii.dat": "dir"}), ["in.dat", "37"]),
    "output_is_the_input": (Setup({"in.dat": DATA, "in_ascii.dat": ("link", "in.dat")}), ["in.dat"]),
    "output_full": (Setup({"in.dat": DATA, "in_ascii.dat": ("link", "/dev/full")}), ["in.dat", "37"]),
}


def call_convert_file(args):
    """convert_file with the command's arguments; (the command's message, exception)."""
    reclen = int(args[1]) if len(args) > 1 else None
    fill = b"\0" if len(args) > 2 else None
    try:
        out = trolvane.convert_file(args[0], reclen, fill)
    except trolvane.ConvertError as e:
        return e.message + "\n", e
    return f"created: {out}\n", None


# What the system said of each failing case, as convert_file tells it.
FILE_ERRNO = {"missing": errno.ENOENT, "input_is_folder": errno.EISDIR, "output_folder_missing": errno.ENOENT,
              "output_is_folder": errno.EISDIR, "output_is_the_input": None, "output_full": errno.ENOSPC}


@pytest.mark.parametrize("name", sorted(FILE_CASES))
def test_convert_file_does_what_the_command_does(program, tmp_path, name, monkeypatch):
    setup, args = FILE_CASES[name]
    by_command, by_module = tmp_path / "command", tmp_path / "module"
    for root in (by_command, by_module):
        root.mkdir()
        setup.make(root)
    status, said = run_program(program, by_command, args)
    monkeypatch.chdir(by_module)
    message, error = call_convert_file(args)
    assert message == said
    assert (error is None) == (status == 0)
    assert listing(by_module) == listing(by_command)
    if error is not None:
        assert isinstance(error, trolvane.ConvertError)
        assert error.filename in said
        kind = {"file": trolvane.InputNotFoundError, "impossible to create": trolvane.CreateError,
                "impossible to read": trolvane.ReadError, "impossible to write": trolvane.WriteError}
        cls = next(c for prefix, c in kind.items() if said.startswith(prefix))
        assert type(error) is cls
        # An OSError as Python's own: errno and strerror, and str() says why.
        assert error.errno == FILE_ERRNO[name]
        if error.errno is None:
            assert error.strerror is None and str(error) == error.message
        else:
            assert error.strerror == os.strerror(error.errno)
            assert str(error) == error.message + ": " + os.strerror(error.errno)
        back = pickle.loads(pickle.dumps(error))
        assert (type(back), str(back), back.errno, back.filename) == (cls, str(error), error.errno, error.filename)


def test_convert_file_takes_path_objects(tmp_path):
    (tmp_path / "p.dat").write_bytes(DATA)
    out = trolvane.convert_file(tmp_path / "p.dat", 37)
    assert out == str(tmp_path / "p_ascii.dat")
    assert open(out, "rb").read() == trolvane.convert(DATA, 37)
    missing = tmp_path / "missing.dat"
    with pytest.raises(FileNotFoundError) as e:
        trolvane.convert_file(missing)
    assert e.value.filename == str(missing)
    with pytest.raises(ValueError):
        trolvane.convert_file(tmp_path / "p.dat", -1)


def test_convert_file_interrupted_removes_its_output(tmp_path):
    """Ctrl-C (here a SIGALRM handler raising KeyboardInterrupt) during a run
    reading a FIFO that would give 4 GiB: KeyboardInterrupt, no output left,
    an older output kept."""
    import signal
    import threading
    fifo = tmp_path / "pipe.dat"
    os.mkfifo(fifo)
    (tmp_path / "pipe_ascii.dat").write_bytes(b"older")
    block = INPUTS["random"][:65536 - 65536 % 37]
    written = [0]

    def feed():
        try:
            with open(fifo, "wb") as f:
                while written[0] < 4 << 30:
                    f.write(block)
                    written[0] += len(block)
        except BrokenPipeError:
            pass

    t = threading.Thread(target=feed, daemon=True)
    t.start()

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        with pytest.raises(KeyboardInterrupt):
            trolvane.convert_file(fifo, 37)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    t.join(timeout=60)
    assert not t.is_alive() and written[0] < 4 << 30
    assert sorted(os.listdir(tmp_path)) == ["pipe.dat", "pipe_ascii.dat"]
    assert (tmp_path / "pipe_ascii.dat").read_bytes() == b"older"
