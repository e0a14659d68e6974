"""trolvane.Copybook on small copybooks of our own: the shape and types of the
values, the three ways of reading (decode, read, to_pandas) agreeing, framing
problems, bad copybooks and options, pickling, and bounded memory."""
import io
import os
import pickle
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


MEMORY_SCRIPT = r"""
import resource, sys
import trolvane
book = trolvane.Copybook(sys.argv[2])
def vm_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1])
limit = (vm_kib() + 64 * 1024) * 1024
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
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
