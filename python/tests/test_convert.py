"""trolvane.convert against the trolvane command: the same bytes for the same input."""
import os
import random

import pytest

import trolvane
from conftest import SOURCE_DIR, run_program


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
