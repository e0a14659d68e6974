"""trolvane.Copybook on small copybooks of our own: the shape and types of the
values, the three ways of reading (decode, read, to_pandas) agreeing, framing
problems, bad copybooks and options, pickling, and bounded memory."""
import errno
import io
import os
import pickle
import re
import resource
import subprocess
import sys
import threading
import warnings
from decimal import Decimal

import pandas as pd
import pytest

import trolvane

CUST = """\
      * A customer with a table of items.
       01  CUST.
           05  ID        PIC 9(4).
           05  NAME      PIC X(10).
           05  BAL       PIC S9(5)V99 COMP-3.
           05  CNT       PIC S9(4) COMP.
           05  RATE      COMP-2.
           05  ITEMS OCCURS 2.
               10  CODE  PIC X(2).
               10  QTY   PIC S9(3) COMP-3.
"""
CUST_LENGTH = 4 + 10 + 4 + 2 + 8 + 2 * (2 + 2)


def text(s, n):
    return s.ljust(n).encode("cp037")


def packed(v, nbytes):
    digits = str(abs(v)).rjust(2 * nbytes - 1, "0")
    return bytes.fromhex(digits + ("d" if v < 0 else "c"))


def hfp_double(v):
    """v (a small exact binary fraction) as an HFP double, big-endian."""
    if v == 0:
        return bytes(8)
    sign, m, e = (0x80 if v < 0 else 0), abs(v), 64
    while m >= 1:
        m, e = m / 16, e + 1
    while m < 1 / 16:
        m, e = m * 16, e - 1
    return bytes([sign | e]) + int(m * 2**56).to_bytes(7, "big")


def cust(id_, name, bal, cnt, rate, items):
    rec = (text(str(id_).rjust(4, "0"), 4) + text(name, 10) + packed(bal, 4) +
           cnt.to_bytes(2, "big", signed=True) + hfp_double(rate))
    for code, qty in items:
        rec += text(code, 2) + packed(qty, 2)
    assert len(rec) == CUST_LENGTH
    return rec


RECORDS = [
    cust(12, "ADA", -12345, -2, 1.0, [("AB", 5), ("CD", -7)]),
    cust(9999, "GRACE HOPP", 9999999, 32767, -2.5, [("", 0), ("ZZ", 999)]),
    cust(0, "", 0, 0, 0.0, [("X", -1), ("Y", 1)]),
]

EXPECTED = [
    {"CUST": {"ID": 12, "NAME": "ADA", "BAL": Decimal("-123.45"), "CNT": -2, "RATE": 1.0,
              "ITEMS": [{"CODE": "AB", "QTY": 5}, {"CODE": "CD", "QTY": -7}]}},
    {"CUST": {"ID": 9999, "NAME": "GRACE HOPP", "BAL": Decimal("99999.99"), "CNT": 32767,
              "RATE": -2.5, "ITEMS": [{"CODE": "", "QTY": 0}, {"CODE": "ZZ", "QTY": 999}]}},
    {"CUST": {"ID": 0, "NAME": "", "BAL": Decimal("0.00"), "CNT": 0, "RATE": 0.0,
              "ITEMS": [{"CODE": "X", "QTY": -1}, {"CODE": "Y", "QTY": 1}]}},
]


@pytest.fixture(scope="module")
def book():
    return trolvane.Copybook(CUST)


def flat(value, prefix=""):
    """A decoded record's leaves in layout order."""
    if isinstance(value, dict):
        return [x for v in value.values() for x in flat(v)]
    if isinstance(value, list):
        return [x for v in value for x in flat(v)]
    return [value]


def same_values(a, b):
    """Equal, with the types: 1 == 1.0 == Decimal(1) would hide a wrong type."""
    assert type(a) is type(b) and a == b, (a, b)


def test_layout(book):
    assert book.record_length == CUST_LENGTH
    fields = book.fields
    assert [f.name for f in fields] == ["ID", "NAME", "BAL", "CNT", "RATE", "CODE_1", "QTY_1",
                                        "CODE_2", "QTY_2"]
    bal = fields[2]
    assert (bal.offset, bal.length, bal.kind, bal.digits, bal.scale, bal.signed) == \
        (14, 4, "packed", 7, 2, True)
    assert (fields[7].offset, fields[7].path) == (32, "CUST.ITEMS.CODE")
    assert book.columns() == [f.name for f in fields]
    assert "CUST" in book.describe()


def test_decode_values_and_types(book):
    for rec, want in zip(RECORDS, EXPECTED):
        got = book.decode(rec)
        assert got == want
        for g, w in zip(flat(got), flat(want)):
            same_values(g, w)


def test_decode_invalid_data_and_short_record_are_none(book):
    bad = bytearray(RECORDS[0])
    bad[14:18] = bytes.fromhex("00123A5D")  # a digit nibble A
    bad[0] = 0xC1                            # 'A' in a zoned digit
    got = book.decode(bytes(bad))["CUST"]
    assert got["BAL"] is None and got["ID"] is None
    assert got["NAME"] == "ADA" and got["ITEMS"][1] == {"CODE": "CD", "QTY": -7}
    short = book.decode(RECORDS[0][:20])["CUST"]
    assert short["NAME"] == "ADA" and short["BAL"] == Decimal("-123.45")
    assert short["RATE"] is None and short["ITEMS"][1]["QTY"] is None


def items_book(n):
    return trolvane.Copybook(f"""\
       01  T.
           05  HEAD  PIC X(4).
           05  ITEMS OCCURS {n}.
               10  CODE  PIC X(2).
               10  QTY   PIC S9(3) COMP-3.
               10  AMT   PIC S9(5)V99 COMP-3.
""")


def test_decode_records_small_and_large(tmp_path):
    """Records of 3,204 and 4,804 bytes (below and past the size from which
    decode releases the GIL): the same values, in the same shape, whole,
    cut short and with invalid data; read gives the same."""
    for n in (400, 600):
        book = items_book(n)
        rec = bytearray(text("HEAD", 4))
        items = []
        for i in range(n):
            code, qty, amt = f"{i % 100:02d}", (i % 999) - 500, i * 101 - 30000
            rec += text(code, 2) + packed(qty, 2) + packed(amt, 4)
            items.append({"CODE": code, "QTY": qty, "AMT": Decimal(amt).scaleb(-2)})
        rec[4 + 8 * 7 + 2] = 0x1A  # a digit nibble A in item 8's QTY
        items[7]["QTY"] = None
        want = {"T": {"HEAD": "HEAD", "ITEMS": items}}
        got = book.decode(bytes(rec))
        assert got == want
        for g, w in zip(flat(got), flat(want)):
            same_values(g, w)
        # Cut inside the last AMT: it is invalid, the rest is there.
        cut = book.decode(bytes(rec[:-2]))
        assert cut["T"]["ITEMS"][:-1] == items[:-1]
        assert cut["T"]["ITEMS"][-1] == dict(items[-1], AMT=None)
        path = tmp_path / f"items{n}.dat"
        path.write_bytes(bytes(rec) * 3)
        assert list(book.read(path)) == [want] * 3


def test_to_pandas_records_past_a_blocks_budget():
    """Records whose cells may take more than a block holds (one text read by
    twelve REDEFINES), so that a read's records go to several blocks: the
    frame has every record once, in order, as decode gives them."""
    text = "       01  R.\n           05  T PIC X(2000).\n" + "".join(
        f"           05  T{i} REDEFINES T PIC X(2000).\n" for i in range(11))
    book = trolvane.Copybook(text)
    records = [(f"{k:05d}" * 400).encode("cp037") for k in range(1500)]
    want = [book.decode(r)["R"] for r in records]
    for threads in (1, 3):
        df = book.to_pandas(io.BytesIO(b"".join(records)), threads=threads)
        assert df.to_dict("records") == want, threads


def test_decode_and_read_release_the_gil(book):
    from conftest import other_thread_steps_during
    big = trolvane.Copybook("       01  R.\n           05  T PIC X(8000000).\n")
    rec = b"\xc1" * 8000000
    assert other_thread_steps_during(lambda: [big.decode(rec) for _ in range(4)]) > 0
    data = b"".join(RECORDS) * 20000  # some batches of records
    assert other_thread_steps_during(lambda: list(book.read(io.BytesIO(data)))) > 0
    # Below 4 KiB a record is decoded with the GIL held throughout.
    assert other_thread_steps_during(lambda: [book.decode(RECORDS[0]) for _ in range(20000)]) == 0


def test_decode_bytes_like(book):
    assert book.decode(bytearray(RECORDS[1])) == EXPECTED[1]
    assert book.decode(memoryview(b"x" + RECORDS[1])[1:]) == EXPECTED[1]


def test_read_path_file_and_stream_agree(book, tmp_path):
    path = tmp_path / "cust.dat"
    path.write_bytes(b"".join(RECORDS))
    assert list(book.read(path)) == EXPECTED
    assert list(book.read(str(path))) == EXPECTED
    with open(path, "rb") as f:
        assert list(book.read(f)) == EXPECTED
    assert list(book.read(io.BytesIO(b"".join(RECORDS)))) == EXPECTED

    class ReadOnly:  # a file with read but no readinto
        def __init__(self, data):
            self.b = io.BytesIO(data)

        def read(self, n):
            return self.b.read(min(n, 7))  # short reads cut records anywhere

    assert list(book.read(ReadOnly(b"".join(RECORDS)))) == EXPECTED


def test_read_variable_records_and_header(book, tmp_path):
    def rdw(rec, order):
        n = len(rec) + 4
        return (n.to_bytes(2, "big") + b"\0\0" if order == "big" else b"\0\0" + n.to_bytes(2, "little"))

    for order in ("big", "little"):
        data = b"HEAD" + b"".join(rdw(r, order) + r for r in RECORDS) + b"FOOTER"
        got = list(book.read(io.BytesIO(data), "V", rdw=order, skip_header=4, skip_footer=6))
        assert got == EXPECTED, order
    # GnuCOBOL's lengths leave the RDW out: rdw_adjust=4.
    data = b"".join(len(r).to_bytes(2, "big") + b"\0\0" + r for r in RECORDS)
    assert list(book.read(io.BytesIO(data), record_format="V", rdw_adjust=4)) == EXPECTED


def test_to_pandas_dtypes_from_the_layout(book, tmp_path):
    path = tmp_path / "cust.dat"
    path.write_bytes(b"".join(RECORDS))
    df = book.to_pandas(path)
    assert list(df.columns) == book.columns()
    assert {c: str(t) for c, t in df.dtypes.items()} == {
        "ID": "Int64", "NAME": "object", "BAL": "object", "CNT": "Int64", "RATE": "float64",
        "CODE_1": "object", "QTY_1": "Int64", "CODE_2": "object", "QTY_2": "Int64"}
    for row, want in zip(df.itertuples(index=False), EXPECTED):
        for g, w in zip(row, flat(want)):
            if isinstance(w, int):
                g = int(g)  # Int64 cells come back as numpy ints
            same_values(g, w)
    as_float = book.to_pandas(path, decimals="float")
    assert str(as_float.dtypes["BAL"]) == "float64"
    assert as_float["BAL"].tolist() == [-123.45, 99999.99, 0.0]
    empty = book.to_pandas(io.BytesIO(b""))
    assert len(empty) == 0 and list(empty.dtypes) == list(df.dtypes)


SCALED = """\
       01  R.
           05  A PIC S9(5)V99 COMP-3.
           05  B PIC S9(20)V99 COMP-3.
           05  C PIC 9(3)V9.
           05  D PIC S9(4)V99 COMP.
           05  E PIC S9(17)V9 COMP.
"""


def test_to_pandas_scaled_decimals():
    # decimals="scaled": the Int64 of each unscaled value, exact, the scale
    # in attrs; the same numbers as the Decimal frame, missing where it is.
    book = trolvane.Copybook(SCALED)
    good = (bytes.fromhex("1234567D") + bytes.fromhex("01234567890123456789012C") + b"\xF0\xF1\xF2\xF3"
            + (-5).to_bytes(4, "big", signed=True) + (-(2 ** 63)).to_bytes(8, "big", signed=True))
    bad = bytes.fromhex("12345670") + bytes(12) + b"\xF9\xF9\xF9\xF9" + bytes(4) + bytes(8)
    data = good + bad
    scaled = book.to_pandas(io.BytesIO(data), decimals="scaled")
    exact = book.to_pandas(io.BytesIO(data))
    assert {c: str(t) for c, t in scaled.dtypes.items()} == {
        "A": "Int64", "B": "object", "C": "Int64", "D": "Int64", "E": "Int64"}
    assert scaled.attrs["scales"] == {"A": 2, "C": 1, "D": 2, "E": 1}
    assert scaled["A"].tolist() == [-1234567, pd.NA]
    assert scaled["E"].tolist() == [-(2 ** 63), 0]
    assert scaled["B"].tolist() == exact["B"].tolist() == [Decimal("12345678901234567890.12"), None]
    for name, scale in scaled.attrs["scales"].items():
        got = [None if v is pd.NA else Decimal(int(v)).scaleb(-scale) for v in scaled[name]]
        assert got == exact[name].tolist(), name
    assert "scales" not in exact.attrs
    with pytest.raises(ValueError, match="decimals must be"):
        book.to_pandas(io.BytesIO(data), decimals="int")


def test_to_pandas_missing_values(book):
    bad = bytearray(RECORDS[0])
    bad[14:18] = bytes.fromhex("00123A5D")
    bad[18:20] = b"\0\0"
    data = bytes(bad) + RECORDS[1][:24]  # the last record cut after CNT
    with pytest.warns(trolvane.RecordWarning, match="record 2 at byte 36"):
        df = book.to_pandas(io.BytesIO(data), errors="null")
    assert df["BAL"].tolist() == [None, Decimal("99999.99")]
    assert df["CNT"].tolist() == [0, 32767]
    assert df["RATE"].isna().tolist() == [False, True]
    assert df["QTY_2"].isna().tolist() == [False, True]
    assert df["CODE_2"].tolist() == ["CD", None]


def test_malformed_record_raises_with_file_record_and_offset(book, tmp_path):
    path = tmp_path / "cut.dat"
    path.write_bytes(b"".join(RECORDS)[:-5])
    for reader in (lambda **k: list(book.read(path, **k)), lambda **k: book.to_pandas(path, **k)):
        with pytest.raises(trolvane.RecordError) as e:
            reader()
        assert (e.value.filename, e.value.record, e.value.offset) == (str(path), 3, 72)
        assert str(path) in str(e.value) and "record 3" in str(e.value)
    with pytest.warns(trolvane.RecordWarning):
        rows = list(book.read(path, errors="null"))
    assert rows[:2] == EXPECTED[:2] and rows[2]["CUST"]["ITEMS"][1]["QTY"] is None
    # A zero RDW stops the records; what came before is kept.
    data = (CUST_LENGTH + 4).to_bytes(2, "big") + b"\0\0" + RECORDS[0] + bytes(4) + RECORDS[1]
    with pytest.raises(trolvane.RecordError, match="record 2 at byte 40"):
        list(book.read(io.BytesIO(data), "V"))
    with pytest.warns(trolvane.RecordWarning):
        assert list(book.read(io.BytesIO(data), "V", errors="null")) == EXPECTED[:1]


def test_an_error_of_the_file_is_raised(book):
    """What the file raises mid-way comes out of read and to_pandas as it is,
    and so does a file that breaks the read protocol."""
    data = b"".join(RECORDS) * 30000  # some blocks

    class Failing(io.RawIOBase):
        def __init__(self, reads):
            self.b, self.reads = io.BytesIO(data), reads

        def readinto(self, m):
            self.reads -= 1
            if self.reads < 0:
                raise OSError(5, "the disk is gone")
            return self.b.readinto(m)

    class TooMuch:
        def read(self, n):
            return b"x" * (n + 1)

    for threads in (1, 4):
        with pytest.raises(OSError, match="the disk is gone"):
            book.to_pandas(Failing(3), threads=threads)
        with pytest.raises(ValueError, match="more bytes than asked for"):
            book.to_pandas(TooMuch(), threads=threads)
    with pytest.raises(OSError, match="the disk is gone"):
        list(book.read(Failing(2)))


def test_missing_file(book, tmp_path):
    missing = tmp_path / "none.dat"
    for call in (book.read, book.to_pandas):
        with pytest.raises(FileNotFoundError) as e:
            call(missing)
        assert e.value.filename == missing or e.value.filename == str(missing)


@pytest.mark.parametrize("text, line, column", [
    ("       01  A PIC Q(3).\n", 1, None),
    ("       01  A.\n           05  B PIC X(2).\n           05  C PIX X.\n", 3, None),
    ("       01  A.\n           05  B PIC X(2) REDEFINES NOPE.\n", 2, None),
])
def test_copybook_errors_have_line_and_column(text, line, column):
    with pytest.raises(trolvane.CopybookError) as e:
        trolvane.Copybook(text)
    assert e.value.line == line and e.value.column > 0
    assert str(e.value).startswith(f"{line}:{e.value.column}: ")
    assert isinstance(e.value, ValueError)


@pytest.mark.parametrize("text, line, column, message", [
    ("01 R. 05 A PIC X\u00c4.", 1, 16, "bad symbol X'C3' in picture"),
    ("01 R. 05 A PIC X \u00c4.", 1, 18, "unknown clause near X'C384'"),
    ("01 R. 05 A PIC X VALUE '\u00c4", 1, 24, "unclosed literal ' X'C384'"),
])
def test_copybook_errors_show_other_bytes_as_hex(text, line, column, message):
    with pytest.raises(trolvane.CopybookError) as e:
        trolvane.Copybook(text)
    assert (e.value.message, e.value.line, e.value.column) == (message, line, column)


def test_copybook_warnings_and_what_they_announce():
    with pytest.warns(trolvane.CopybookWarning) as w:
        book = trolvane.Copybook("01 R.\n 05 U PIC 9(3) SIGN TRAILING SEPARATE.\n 05 T PIC X.\n")
    assert [(x.message.message, x.message.line, x.message.column) for x in w] == [
        ("'U' has SIGN SEPARATE but no S in its picture: its sign byte is counted and read", 2, 16)]
    assert str(w[0].message) == "2:16: 'U' has SIGN SEPARATE but no S in its picture: its sign byte is counted and read"
    assert book.record_length == 5 and book.decode(b"\xf1\xf2\xf3\x60\xc1") == {"R": {"U": -123, "T": "A"}}
    with pytest.warns(trolvane.CopybookWarning) as w:
        book = trolvane.Copybook("    10 01  R.\n    20     05  A PIC S9(3).99.\n")
    assert [(x.message.line, str(x.message)) for x in w] == [
        (0, "the copybook cannot be read in free format (1:8: bad data name near '01'), so it is read in fixed "
            "format")]
    assert book.decode(b"\xf1\xf2\xf3\x4b\xf4\xd5") == {"R": {"A": Decimal("-123.45")}}


def test_copybook_errors_with_bytes_that_are_not_ascii():
    """A character that is not ASCII anywhere in a copybook: parsed, or a
    CopybookError with its place (never an error of decoding its message)."""
    base = "01 R. 05 A PIC X(3). 05 B PIC S9(3)V9 COMP-3 OCCURS 2."
    for at in range(len(base) + 1):
        for ch in ("\u00c4", "\u20ac", "\x00", "\x85"):
            try:
                trolvane.Copybook(base[:at] + ch + base[at:])
            except trolvane.CopybookError as e:
                assert e.line == 1 and e.column > 0, (at, ch)
                assert str(e).startswith(f"1:{e.column}: ")


def test_file_names_that_are_not_utf8(book, tmp_path):
    """A file name of bytes that are not UTF-8: RecordError and RecordWarning
    name it (its odd bytes as \\xNN), filename is the name as os.fsdecode
    gives it; convert_file's errors alike."""
    path = os.fsencode(tmp_path) + b"/cut\xff.dat"
    with open(path, "wb") as f:
        f.write(b"".join(RECORDS)[:-5])
    name = os.fsdecode(path)
    shown = str(tmp_path) + "/cut\\xff.dat"
    for reader in (lambda **k: list(book.read(path, **k)), lambda **k: book.to_pandas(path, **k)):
        with pytest.raises(trolvane.RecordError) as e:
            reader()
        assert e.value.filename == name and e.value.record == 3
        assert str(e.value) == shown + ": record 3 at byte 72: " + e.value.problem + " (length 36)"
        with pytest.warns(trolvane.RecordWarning, match="^" + re.escape(shown) + ": 1 malformed record"):
            reader(errors="null")
    missing = os.fsencode(tmp_path) + b"/none\xff.dat"
    with pytest.raises(trolvane.InputNotFoundError) as e:
        trolvane.convert_file(missing)
    assert e.value.filename == os.fsdecode(missing)
    assert e.value.message == "file " + str(tmp_path) + "/none\\xff.dat not found"
    assert str(e.value) == e.value.message + ": " + os.strerror(errno.ENOENT)


def test_record_choice():
    two = CUST + "       01  OTHER.\n           05  X PIC X(3).\n"
    assert trolvane.Copybook(two).record_length == CUST_LENGTH
    other = trolvane.Copybook(two, "OTHER")
    assert other.record_length == 3 and other.decode(b"\xc1\xc2\xc3") == {"OTHER": {"X": "ABC"}}
    with pytest.raises(trolvane.CopybookError) as e:
        trolvane.Copybook(two, "NOPE")
    assert e.value.line == 0
    below = trolvane.Copybook("       05  X PIC X(2).\n", name="MINE")
    assert below.decode(b"\xc1\xc2") == {"MINE": {"X": "AB"}}


def test_from_file_names_the_record_after_the_file(tmp_path):
    path = tmp_path / "ORDERS.cpy"
    path.write_text("       05  X PIC X(2).\n")
    assert trolvane.Copybook.from_file(path).decode(b"\xc1\xc2") == {"ORDERS": {"X": "AB"}}


@pytest.mark.parametrize("kwargs", [
    {"encoding": "cp999"}, {"float": "ibm"}, {"trim": "left"}, {"record_format": "U"},
    {"rdw": "middle"}, {"errors": "ignore"}, {"decimals": "str"}, {"record_length": 0},
    {"edited": "numbers"}, {"decimal_point": "dot"}, {"numbers": "loose"}, {"controls": "strip"},
    {"comp5": "native"},
])
def test_bad_options(book, kwargs):
    with pytest.raises(ValueError):
        book.to_pandas(io.BytesIO(RECORDS[0]), **kwargs)
    if "decimals" not in kwargs:
        with pytest.raises(ValueError):
            list(book.read(io.BytesIO(RECORDS[0]), **kwargs))


def test_bad_parse_options():
    for kwargs in ({"source_format": "tabs"}, {"binary_size": "8"}, {"sync_align": "8"}):
        with pytest.raises(ValueError):
            trolvane.Copybook(CUST, **kwargs)
    with pytest.raises(TypeError):
        trolvane.Copybook(CUST.encode())


def test_layout_options():
    text = "       01  R.\n           05  A PIC X(5).\n           05  B PIC S9(5) COMP.\n" \
           "           05  C PIC S9(4) COMP SYNC.\n           05  D COMP-2 SYNC.\n"
    # B in 3 bytes and no slack: 5 + 3 + 2 + 8 bytes.
    rec = b"\xc1" * 5 + bytes.fromhex("ffcfc7" "0007" "4080000000000000")
    book = trolvane.Copybook(text, binary_size="1-2-3-4-5-6-7-8", sync_align="none")
    assert book.record_length == 18
    assert book.decode(rec) == {"R": {"A": "AAAAA", "B": -12345, "C": 7, "D": 0.5}}
    assert pickle.loads(pickle.dumps(book)).decode(rec) == book.decode(rec)
    # B in 4 bytes, C on 10, D on 16 (natural) or 12 (at most 4).
    assert trolvane.Copybook(text).record_length == 24
    assert trolvane.Copybook(text, sync_align="4").record_length == 20


def test_occurs_map():
    text = "       01  R.\n           05  KIND PIC X.\n" \
           "           05  T OCCURS 0 TO 2 DEPENDING ON KIND PIC X.\n           05  L PIC X.\n"
    book = trolvane.Copybook(text, occurs_map={"T": {"A": 1, "B": 2}})
    assert book.decode(b"\xc1\x81\x82\x40") == {"R": {"KIND": "A", "T": ["a"], "L": "b"}}
    assert book.decode(b"\xc2\x81\x82\x83") == {"R": {"KIND": "B", "T": ["a", "b"], "L": "c"}}
    assert book.decode(b"\xc3\x81\x82\x83") == {"R": {"KIND": "C", "T": None, "L": None}}
    again = pickle.loads(pickle.dumps(book))
    assert again.decode(b"\xc1\x81\x82\x40") == book.decode(b"\xc1\x81\x82\x40")
    # Two tables on one counter, each with its own map.
    two = trolvane.Copybook(text.replace("05  L PIC X.", "05  V OCCURS 0 TO 2 DEPENDING ON KIND PIC X."),
                            occurs_map={"T": {"A": 1, "B": 2}, "V": {"A": 2, "B": 0}})
    assert two.decode(b"\xc1\x81\x82\x83") == {"R": {"KIND": "A", "T": ["a"], "V": ["b", "c"]}}
    assert two.decode(b"\xc2\x81\x82\x40") == {"R": {"KIND": "B", "T": ["a", "b"], "V": []}}
    with pytest.raises(trolvane.CopybookError):
        trolvane.Copybook(text)  # a text counter without a map
    with pytest.raises(trolvane.CopybookError):
        trolvane.Copybook(text, occurs_map={"T": {"A": 3}})
    with pytest.raises(ValueError):
        trolvane.Copybook(text, occurs_map={"T": {"A": -1}})
    with pytest.raises(TypeError):
        trolvane.Copybook(text, occurs_map={"T": 1})


def test_options_reach_the_decoder():
    book = trolvane.Copybook("       01  R.\n           05  T PIC X(4).\n           05  F COMP-1.\n")
    rec = b"\x40\xc1\x40\x40" + bytes.fromhex("3F800000")  # " A  ", IEEE 1.0
    assert book.decode(rec, float="ieee") == {"R": {"T": " A", "F": 1.0}}
    assert book.decode(rec, float="ieee", trim="both")["R"]["T"] == "A"
    assert book.decode(rec, float="ieee", trim="none")["R"]["T"] == " A  "
    assert book.decode(b" A  " + rec[4:], float="ieee", encoding="ascii")["R"]["T"] == " A"
    # Code pages differ at 0x4A: the cent sign in cp037, "[" in cp500.
    other = b"\x4a" + rec[1:]
    assert book.decode(other, float="ieee")["R"]["T"] == "\xa2A" == other[:2].decode("cp037")
    assert book.decode(other, float="ieee", encoding="cp500")["R"]["T"] == "[A" == other[:2].decode("cp500")


WRITERS = """\
       01  R.
           05  AMT   PIC Z(4)9.99-.
           05  CNT   PIC 9(3)B9(3).
           05  QTY   PIC 9(3).
           05  NOTE  PIC X(4).
           05  N5    PIC S9(4) COMP-5.
"""
WRITERS_REC = ("   12.50-123 456".encode("cp037") + bytes.fromhex("f3f300") + b"\xc1\x25\xc2\x40" +
               bytes.fromhex("feff"))


@pytest.mark.parametrize("kwargs, want", [
    ({}, {"AMT": Decimal("-12.50"), "CNT": 123456, "QTY": None, "NOTE": "A\nB", "N5": -257}),
    ({"edited": "text"}, {"AMT": "   12.50-", "CNT": "123 456", "QTY": None, "NOTE": "A\nB", "N5": -257}),
    ({"numbers": "lenient", "controls": "blank", "comp5": "little"},
     {"AMT": Decimal("-12.50"), "CNT": 123456, "QTY": 33, "NOTE": "A B", "N5": -2}),
    ({"controls": "drop"}, {"AMT": Decimal("-12.50"), "CNT": 123456, "QTY": None, "NOTE": "AB", "N5": -257}),
])
def test_what_writers_store(kwargs, want):
    """The options of real writers' values, alike in decode, read and to_pandas."""
    book = trolvane.Copybook(WRITERS)
    assert book.decode(WRITERS_REC, **kwargs) == {"R": want}
    assert list(book.read(io.BytesIO(WRITERS_REC * 2), **kwargs)) == [{"R": want}] * 2
    df = book.to_pandas(io.BytesIO(WRITERS_REC * 2), **kwargs)
    row = df.astype(object).where(df.notna(), None).iloc[1].to_dict()
    assert row == want
    if "edited" not in kwargs:
        assert str(df.dtypes["AMT"]) == "object" and str(df.dtypes["CNT"]) == "Int64"


def test_group_text():
    book = trolvane.Copybook("       01  R.\n           05  G.\n             10  A PIC X(2).\n"
                             "             10  B PIC 9(2).\n           05  C PIC X.\n")
    rec = "AB12Z".encode("cp037")
    want = {"R": {"G": {"A": "AB", "B": 12, "G-TEXT": "AB12"}, "C": "Z"}}
    assert book.decode(rec, group_text="g") == want
    assert list(book.read(io.BytesIO(rec), group_text=["G"])) == [want]
    df = book.to_pandas(io.BytesIO(rec), group_text="G")
    assert list(df.columns) == ["A", "B", "G-TEXT", "C"] and df["G-TEXT"][0] == "AB12"
    with pytest.raises(ValueError, match="group_text: 'C' is not a group"):
        book.decode(rec, group_text="G,C")


def test_code_page_file(tmp_path):
    """A code page of one's own: the built-in cp037 as a file reads as
    encoding="cp037" does; a malformed one is refused with its line."""
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "cp037.txt")
    book = trolvane.Copybook("       01  R.\n           05  T PIC X(4).\n           05  Z PIC S9(3).\n")
    rec = "[A]\u00e9".encode("cp037") + bytes.fromhex("f1f2d3")
    want = {"R": {"T": "[A]\u00e9", "Z": -123}}
    assert book.decode(rec) == want
    assert book.decode(rec, code_page=example) == want
    assert list(book.read(io.BytesIO(rec), code_page=example)) == [want]
    assert book.to_pandas(io.BytesIO(rec), code_page=example)["T"][0] == "[A]\u00e9"
    with pytest.raises(ValueError, match="encoding or code_page"):
        book.decode(rec, code_page=example, encoding="cp500")
    bad = tmp_path / "bad.txt"
    bad.write_text("0020\n00G1\n")
    with pytest.raises(ValueError, match=r"bad.txt:2: an entry is 4 hex digits"):
        book.decode(rec, code_page=bad)
    with pytest.raises(FileNotFoundError):
        book.decode(rec, code_page=tmp_path / "nope.txt")


def test_fillers_option():
    book = trolvane.Copybook("       01  R.\n           05  A PIC X.\n           05  FILLER PIC X.\n")
    assert book.decode(b"\xc1\xc2") == {"R": {"A": "A"}}
    assert book.decode(b"\xc1\xc2", fillers=True) == {"R": {"A": "A", "FILLER_1": "B"}}
    assert book.columns(fillers=True) == ["A", "FILLER_1"]
    assert list(book.to_pandas(io.BytesIO(b"\xc1\xc2"), fillers=True).columns) == ["A", "FILLER_1"]


def test_pickles(book):
    again = pickle.loads(pickle.dumps(book))
    assert again.text == CUST and again.fields == book.fields
    assert again.decode(RECORDS[0]) == EXPECTED[0]
    other = trolvane.Copybook("       05  X PIC X(2).\n", name="MINE", source_format="fixed")
    assert pickle.loads(pickle.dumps(other)).decode(b"\xc1\xc2") == {"MINE": {"X": "AB"}}


def test_threads_share_a_copybook(book):
    data = b"".join(RECORDS) * 2000
    want = book.to_pandas(io.BytesIO(data))
    results = [None] * 4

    def work(i):
        results[i] = book.to_pandas(io.BytesIO(data))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        pd.testing.assert_frame_equal(r, want)


def test_to_pandas_releases_the_gil(book):
    from conftest import other_thread_steps_during
    data = b"".join(RECORDS) * 100000  # 10.8 MB
    assert other_thread_steps_during(lambda: book.to_pandas(io.BytesIO(data), threads=1)) > 0


# The address space a script may take from here on: 64 MiB above what it has.
LIMIT_MEMORY = r"""
import resource
def vm_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1])
def limit_memory():
    limit = (vm_kib() + 64 * 1024) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return limit
"""

MEMORY_SCRIPT = LIMIT_MEMORY + r"""
import sys
import trolvane
book = trolvane.Copybook(sys.argv[2])
limit = limit_memory()
n = 0
total = 0
for rec in book.read(sys.argv[1]):
    n += 1
    total += rec["BIG"]["N"]
print(n, total, limit)
"""


def test_read_streams_a_file_larger_than_its_memory_limit(tmp_path):
    """read() over 256 MiB under an address-space limit of 64 MiB above what
    the interpreter had mapped at that point."""
    text = "       01  BIG.\n           05  N PIC S9(7) COMP-3.\n           05  T PIC X(8188).\n"
    path = tmp_path / "big.dat"
    records = 256 * 1024 * 1024 // 8192
    with open(path, "wb") as f:
        block = b"".join(packed(i % 1000, 4) + b"\xc1" * 8188 for i in range(1000))
        for _ in range(records // 1000):
            f.write(block)
        f.write(block[:(records % 1000) * 8192])
    assert os.path.getsize(path) == records * 8192
    r = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, str(path), text], capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    n, total, limit = map(int, r.stdout.split())
    assert n == records and limit < os.path.getsize(path)
    assert total == sum(i % 1000 for i in range(records))


LAYOUT_BOUND_SCRIPT = LIMIT_MEMORY + r"""
import io, sys, warnings
import pandas
import trolvane
book = trolvane.Copybook("       01  R.\n" + "".join(
    f"           05  A{i} PIC X(100000000).\n" for i in range(10)))  # 1e9 bytes, values of 3e9
big = b"\x40" * 120000000  # the first field whole, 360 MB of room for its value
limit = limit_memory()
warnings.simplefilter("ignore", trolvane.RecordWarning)
none = {"R": {f"A{i}": None for i in range(10)}}
calls = [
    ("decode", lambda data, threads: book.decode(data)),
    ("read", lambda data, threads: list(book.read(io.BytesIO(data), errors="null"))),
    ("to_pandas", lambda data, threads: book.to_pandas(io.BytesIO(data), errors="null", threads=threads)),
]
for name, call in calls:
    for threads in (1, 3):
        small = call(b"\xc1\xc2", threads)  # what 2 bytes can become, not what the layout can
        if name == "to_pandas":
            small = small.to_dict("records")[0]
            small = {"R": small}
        elif name == "read":
            small = small[0]
        assert small == none, (name, small)
        try:
            call(big, threads)
            print(name, "decoded")
        except MemoryError:
            print(name, "MemoryError")
print("done")
"""


def test_memory_follows_the_record_not_the_layout():
    """A layout of ten PIC X(100000000): a 2-byte record is decoded in a few
    MiB (under an address-space limit of 64 MiB above what the interpreter
    had mapped), and a record that needs more than the limit raises
    MemoryError, after which the interpreter goes on."""
    r = subprocess.run([sys.executable, "-c", LAYOUT_BOUND_SCRIPT], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert lines[-2:] == ["done", ""]
    assert sorted(set(lines[:-2])) == ["decode MemoryError", "read MemoryError", "to_pandas MemoryError"]

