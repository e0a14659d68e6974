"""End-to-end cases for trolvane: a scratch folder before the run, the
arguments, and the exact results (standard output, exit status, the folder
after the run).

Every expected result is written out here as literal bytes. Names are relative:
the program runs inside the scratch folder, so messages never hold an
absolute path.

Tags: "unix-only" marks cases that need /dev/full, symbolic links, FIFOs,
resource limits or signals; e2e.py --portable-only skips them.
"""
import os
import signal
from dataclasses import dataclass, field


@dataclass(frozen=True)
class Dir:
    """A directory (its contents are listed as separate entries)."""


@dataclass(frozen=True)
class Link:
    """A symbolic link holding target."""
    target: str


@dataclass(frozen=True)
class HardLink:
    """In a setup only: a second name for the file named source."""
    source: str


@dataclass(frozen=True)
class Fifo:
    """A named pipe."""


@dataclass
class Case:
    name: str
    args: list
    files: dict            # the scratch folder before the run: name -> bytes | Dir | Link | HardLink | Fifo
    stdout: bytes
    status: int = 0        # exit status; -N when ended by signal N
    created: dict = field(default_factory=dict)  # entries that differ after the run; None: removed
    tags: frozenset = frozenset()
    fsize_limit: int = None  # RLIMIT_FSIZE for the program, in bytes
    feed: bytes = None     # written into the FIFO args[0]; closed after, unless send_signal
    send_signal: int = None  # sent once the feed is taken (the output has data); the FIFO stays open


UNIX = frozenset({"unix-only"})

USAGE = (b"\nusage: trolvane <FILENAME> <RECLEN>  /NULL\n"
         b"where: FILENAME is the file EBCDIC to convert in ASCII\n"
         b"where: RECLEN is the record length\n"
         b"where: /NULL generate file with NULL value. Default for NULL is Blanck\n"
         b"Example:   myfile.dat 155 \n"
         b"--> This  will generate the file:  myfile_ascii.dat  \n"
         b"trolvane v.1.6.0\n")

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "examples")


def example(name):
    with open(os.path.join(EXAMPLES, name), "rb") as f:
        return f.read()


ABCDEFG = bytes.fromhex("C1 C2 C3 C4 C5 C6 C7")
# A packed field of 1 MiB + 5 bytes: longer than the converter holds in memory.
BIG = 1024 * 1024 + 5
BIG_FIELD = b"\x00" + b"\x12" * BIG + b"\x3C" + b"\xC1"
BIG_FIELD_TEXT = b"+00" + b"12" * BIG + b"3A"
N100 = "n" * 100
Q200 = "q" * 200


def ok(name, args, files, out_name, out_bytes, **kw):
    """A successful run that creates out_name holding out_bytes."""
    return Case(name, args, files, b"created: " + out_name.encode() + b"\n", 0,
                {out_name: out_bytes}, **kw)


CASES = [
    # Usage: no argument; nothing is opened or created.
    Case("usage", [], {"myfile.dat": ABCDEFG}, USAGE, 1),

    # The run examples.
    ok("records-of-3", ["myfile.dat", "3"], {"myfile.dat": ABCDEFG},
       "myfile_ascii.dat", b"ABC\nDEF\nG"),
    ok("filename-only", ["myfile.dat"], {"myfile.dat": ABCDEFG}, "myfile_ascii.dat", b"ABCDEFG"),
    ok("reclen-4-with-fields", ["f.dat", "4"], {"f.dat": bytes.fromhex("C1 00 12 3C C2 C3 0D C4")},
       "f_ascii.dat", b"A+00123\nBC-0D\n"),
    ok("reclen-minus-5", ["myfile.dat", "-5"], {"myfile.dat": ABCDEFG}, "myfile_ascii.dat", b"ABCDEFG"),
    ok("reclen-0", ["myfile.dat", "0"], {"myfile.dat": ABCDEFG}, "myfile_ascii.dat", b"ABCDEFG"),
    ok("reclen-abc", ["myfile.dat", "abc"], {"myfile.dat": ABCDEFG}, "myfile_ascii.dat", b"ABCDEFG"),
    ok("reclen-blank-sign-trailer", ["myfile.dat", " +3x"], {"myfile.dat": ABCDEFG},
       "myfile_ascii.dat", b"ABC\nDEF\nG"),
    # Beyond 32 bits: the low 32 bits of the number count (2**32 + 3 is 3).
    ok("reclen-low-32-bits", ["myfile.dat", "4294967299"], {"myfile.dat": ABCDEFG},
       "myfile_ascii.dat", b"ABC\nDEF\nG"),
    ok("reclen-minus-low-32-bits", ["myfile.dat", "-4294967293"], {"myfile.dat": ABCDEFG},
       "myfile_ascii.dat", b"ABC\nDEF\nG"),
    # Beyond 64 bits the number saturates: 4294967295 and 0, no line feeds.
    ok("reclen-huge", ["myfile.dat", "99999999999999999999"], {"myfile.dat": ABCDEFG},
       "myfile_ascii.dat", b"ABCDEFG"),
    ok("reclen-huge-negative", ["myfile.dat", "-99999999999999999999"], {"myfile.dat": ABCDEFG},
       "myfile_ascii.dat", b"ABCDEFG"),
    ok("null-arg-like-two", ["myfile.dat", "3", "/NULL"], {"myfile.dat": ABCDEFG},
       "myfile_ascii.dat", b"ABC\nDEF\nG"),
    ok("one-byte-fields", ["f.dat"], {"f.dat": bytes.fromhex("25 15 0D 0A")}, "f_ascii.dat",
       b"%\x15-0+0"),
    ok("no-field-without-zero-nibble", ["f.dat"], {"f.dat": bytes.fromhex("12 3C FF")},
       "f_ascii.dat", b"\x12<."),
    ok("empty-input", ["empty.dat"], {"empty.dat": b""}, "empty_ascii.dat", b""),

    # Output names.
    ok("name-without-dot", ["myfile"], {"myfile": ABCDEFG}, "myfile_ascii", b"ABCDEFG"),
    ok("name-dot-first", [".profile"], {".profile": b"\xC1"}, ".profile_ascii", b"A"),
    Case("name-dot-slash", ["./f.dat"], {"f.dat": b"\xC1"}, b"created: ./f.dat_ascii\n", 0,
         {"f.dat_ascii": b"A"}),
    ok("name-in-folder", ["sub/f.dat"], {"sub": Dir(), "sub/f.dat": b"\xC1"}, "sub/f_ascii.dat", b"A"),
    ok("name-many-dots", ["a.b.c"], {"a.b.c": b"\xC1"}, "a_ascii.b.c", b"A"),
    ok("name-over-80-with-dot", [N100 + ".dat", "2"], {N100 + ".dat": ABCDEFG},
       N100 + "_ascii.dat", b"AB\nCD\nEF\nG"),
    ok("name-over-30-with-dot", ["abcdefghijklmnopqrstuvwxyz0123456789.dat"],
       {"abcdefghijklmnopqrstuvwxyz0123456789.dat": b"\xC1"},
       "abcdefghijklmnopqrstuvwxyz0123456789_ascii.dat", b"A"),
    ok("name-over-80-no-dot", [Q200], {Q200: b"\xC1"}, Q200 + "_ascii", b"A"),
    ok("existing-output-replaced", ["r.dat"],
       {"r.dat": b"\xC1\xC2", "r_ascii.dat": b"an older and much longer output\n"}, "r_ascii.dat", b"AB"),

    # Mended faults: fields rendered on their own, fields of any length, an
    # open field at the end written as text (0x00 as the fill character).
    ok("fields-do-not-mix", ["f.dat"],
       {"f.dat": bytes.fromhex("01 23 45 6C 05 A2 3C 01 2C 01 FF 3C")}, "f_ascii.dat",
       b"+0123456+05?23+012+01??3"),
    ok("field-of-60-bytes", ["f.dat"], {"f.dat": b"\x00" + b"\x12" * 58 + b"\x3C"}, "f_ascii.dat",
       b"+00" + b"12" * 58 + b"3"),
    ok("field-over-1MiB", ["f.dat"], {"f.dat": BIG_FIELD}, "f_ascii.dat", BIG_FIELD_TEXT),
    ok("open-field-at-end", ["f.dat"], {"f.dat": bytes.fromhex("C1 05 C2")}, "f_ascii.dat", b"A\x05B"),
    ok("open-field-fill-blank", ["f.dat", "0"], {"f.dat": bytes.fromhex("C1 00 C2")}, "f_ascii.dat",
       b"A B"),
    ok("open-field-fill-nul", ["f.dat"], {"f.dat": bytes.fromhex("C1 00 C2")}, "f_ascii.dat",
       b"A\x00B"),
    ok("open-field-fill-nul-4-args", ["f.dat", "0", "/NULL"], {"f.dat": bytes.fromhex("C1 00 C2")},
       "f_ascii.dat", b"A\x00B"),
    ok("open-field-across-records", ["f.dat", "2"], {"f.dat": bytes.fromhex("C1 05 C2 C3")},
       "f_ascii.dat", b"A\n\n\x05BC"),

    # The shipped example, checked by hand against the documented rules.
    ok("shipped-example", ["sample.dat", "40"], {"sample.dat": example("sample.dat")},
       "sample_ascii.dat", example("sample.expected")),
    # The example of what the program cannot see: a packed field whose first
    # digit is 1 (12 34 56 7C read as text), 0x00 padding that swallows the
    # text after it, a binary 300 (00 00 01 2C) read as a packed field.
    ok("shipped-limits-example", ["limits.dat", "16"], {"limits.dat": example("limits.dat")},
       "limits_ascii.dat",
       b"PRICE \x124.@EUR   \n" b"ABC+000000?4?5?6?7?8?9?100005\n" b"COUNT+0000012UNITS  \n"),

    # Input that cannot be opened: nothing is created.
    Case("not-found", ["missing.dat", "3"], {}, b"file missing.dat not found\n", 1),
    Case("not-found-slash-question", ["/?"], {}, b"file /? not found\n", 1),
    Case("not-found-dash-h", ["-h"], {}, b"file -h not found\n", 1),

    # Output that cannot be created.
    Case("output-is-a-folder", ["a.dat"], {"a.dat": b"\xC1", "a_ascii.dat": Dir()},
         b"impossible to create file a_ascii.dat\n", 1),
    Case("output-folder-missing", ["d.x/f"], {"d.x": Dir(), "d.x/f": b"\xC1"},
         b"impossible to create file d_ascii.x/f\n", 1),
    Case("output-hard-link-to-input", ["h.dat"],
         {"h.dat": b"\xC1\xC2", "h_ascii.dat": HardLink("h.dat")},
         b"impossible to create file h_ascii.dat\n", 1),
    Case("output-symlink-to-input", ["s.dat"], {"s.dat": b"\xC1\xC2", "s_ascii.dat": Link("s.dat")},
         b"impossible to create file s_ascii.dat\n", 1, tags=UNIX),

    # Input that cannot be read: the output made for it does not remain.
    Case("input-is-a-folder", ["dir.in"], {"dir.in": Dir()}, b"impossible to read file dir.in\n", 1),

    # Output that cannot be written.
    Case("write-to-dev-full", ["full.dat"], {"full.dat": b"\xC1", "full_ascii.dat": Link("/dev/full")},
         b"impossible to write file full_ascii.dat\n", 1, tags=UNIX),
    Case("write-beyond-file-size-limit", ["big.dat", "10"], {"big.dat": b"\xC1" * 5000},
         b"impossible to write file big_ascii.dat\n", 1, tags=UNIX, fsize_limit=1000),
    # A run that fails leaves an existing output as it was: the new one is
    # written unseen and only a complete one replaces it.
    Case("write-beyond-limit-existing-output", ["big.dat"],
         {"big.dat": b"\xC1" * 5000, "big_ascii.dat": b"old"},
         b"impossible to write file big_ascii.dat\n", 1,
         tags=UNIX, fsize_limit=1000),

    # Through links: an output link to another file replaces that file's content.
    Case("output-symlink-to-other-file", ["s.dat"],
         {"s.dat": b"\xC1\xC2", "s_ascii.dat": Link("other.txt"), "other.txt": b"old content\n"},
         b"created: s_ascii.dat\n", 0, {"other.txt": b"AB"}, tags=UNIX),

    # Input that cannot be read twice (a pipe): a long field is held in memory.
    Case("pipe-input-long-field", ["pipe.dat"], {"pipe.dat": Fifo()}, b"created: pipe_ascii.dat\n", 0,
         {"pipe_ascii.dat": BIG_FIELD_TEXT}, tags=UNIX, feed=BIG_FIELD),
    # Ended by a signal in mid-run: the incomplete output is removed. The feed
    # is more than the program gathers before it writes (two 2 MiB buffers),
    # so the output has data when the signal comes.
    Case("sigterm-removes-output", ["pipe.dat"], {"pipe.dat": Fifo()}, b"", -signal.SIGTERM,
         tags=UNIX, feed=b"\xC1" * (8 * 1024 * 1024), send_signal=signal.SIGTERM),
    Case("sigint-removes-output", ["pipe.dat"], {"pipe.dat": Fifo()}, b"", -signal.SIGINT,
         tags=UNIX, feed=b"\xC1" * (8 * 1024 * 1024), send_signal=signal.SIGINT),
]

