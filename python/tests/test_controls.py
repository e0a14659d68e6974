"""trolvane.Copybook's output controls and its word on wrong data, as a
pandas user meets them: invalid= (warn, raise, ignore) in decode, read and
to_pandas; names="snake"; as_text=; to_pandas(columns=, nrows=, dtype=);
and a copybook's file name given where its text belongs."""
import warnings
from decimal import Decimal

import pandas as pd
import pytest

import trolvane

CUST = """\
       01  CUST-REC.
           05  CUST-ID    PIC 9(4).
           05  CUST-NAME  PIC X(6).
           05  BAL        PIC S9(5)V99 COMP-3.
"""


def rec(id_, name, bal_bytes):
    return str(id_).rjust(4, "0").encode("cp037") + name.ljust(6).encode("cp037") + bal_bytes


GOOD = [rec(42, "ADA", bytes.fromhex("0012345c")), rec(7, "BOB", bytes.fromhex("0000500d"))]
BAD = rec(3, "EVE", bytes.fromhex("0a00000c"))  # BAL: a nibble above 9
book = trolvane.Copybook(CUST)


@pytest.fixture
def data(tmp_path):
    def write(*records):
        p = tmp_path / "in.dat"
        p.write_bytes(b"".join(records))
        return str(p)
    return write


def caught(fn):
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        out = fn()
    return out, [(x.category, str(x.message)) for x in w]


def test_invalid_warns_once_per_call_by_default(data):
    path = data(GOOD[0], BAD, GOOD[1], BAD)
    value, said = caught(lambda: book.decode(BAD))
    assert value == {"CUST-REC": {"CUST-ID": 3, "CUST-NAME": "EVE", "BAL": None}}
    assert said == [(trolvane.InvalidDataWarning, "1 field of 1 record holds invalid data, read as missing; "
                                                  "the first: BAL; more than half of the records: check the "
                                                  "record length, the encoding and that the copybook is the "
                                                  "file's")]
    rows, said = caught(lambda: list(book.read(path)))
    assert [r["CUST-REC"]["BAL"] for r in rows] == [Decimal("123.45"), None, Decimal("-5.00"), None]
    assert said == [(trolvane.InvalidDataWarning, f"{path}: 2 fields of 2 records hold invalid data, read as "
                                                  "missing; the first: record 2 BAL")]
    frame, said = caught(lambda: book.to_pandas(path, threads=2))
    assert list(frame["BAL"]) == [Decimal("123.45"), None, Decimal("-5.00"), None]
    assert said == [(trolvane.InvalidDataWarning, f"{path}: 2 fields of 2 records hold invalid data, read as "
                                                  "missing; the first: record 2 BAL")]
    assert issubclass(trolvane.InvalidDataWarning, UserWarning)
    # Clean data: no word.
    assert caught(lambda: book.to_pandas(data(*GOOD)))[1] == []


def test_invalid_raise_names_the_record_and_field(data):
    path = data(GOOD[0], GOOD[1], BAD)
    with pytest.raises(trolvane.InvalidDataError) as e:
        book.decode(BAD, invalid="raise")
    assert (str(e.value), e.value.field, e.value.filename) == ("BAL holds invalid data", "BAL", None)
    seen = []
    with pytest.raises(trolvane.InvalidDataError) as e:
        for r in book.read(path, invalid="raise"):
            seen.append(r)
    assert len(seen) == 2  # the records before it were given
    assert (str(e.value), e.value.filename, e.value.record, e.value.field) == (
        f"{path}: record 3: BAL holds invalid data", path, 3, "BAL")
    with pytest.raises(trolvane.InvalidDataError) as e:
        book.to_pandas(path, invalid="raise")
    assert (e.value.record, e.value.field) == (3, "BAL")
    assert isinstance(e.value, ValueError)


def test_invalid_ignore_and_bad_values(data):
    path = data(BAD)
    assert caught(lambda: book.decode(BAD, invalid="ignore"))[1] == []
    assert caught(lambda: list(book.read(path, invalid="ignore")))[1] == []
    assert caught(lambda: book.to_pandas(path, invalid="ignore"))[1] == []
    for call in (lambda: book.decode(BAD, invalid="loud"), lambda: book.read(path, invalid=None),
                 lambda: book.to_pandas(path, invalid="null")):
        with pytest.raises(ValueError, match="invalid must be 'warn', 'raise' or 'ignore'"):
            call()


def test_snake_names(data):
    path = data(*GOOD)
    assert book.columns(names="snake") == ["cust_id", "cust_name", "bal"]
    assert book.decode(GOOD[0], names="snake") == {"cust_rec": {"cust_id": 42, "cust_name": "ADA",
                                                                "bal": Decimal("123.45")}}
    assert next(iter(book.read(path, names="snake"))) == book.decode(GOOD[0], names="snake")
    frame = book.to_pandas(path, names="snake")
    assert list(frame.cust_id) == [42, 7]
    with pytest.raises(ValueError, match="names must be one of cobol, snake, not 'camel'"):
        book.to_pandas(path, names="camel")


def test_as_text_keeps_leading_zeros(data):
    path = data(*GOOD)
    assert book.decode(GOOD[1], as_text=["cust_id", "BAL"]) == {
        "CUST-REC": {"CUST-ID": "0007", "CUST-NAME": "BOB", "BAL": "-00005.00"}}
    assert [r["CUST-REC"]["CUST-ID"] for r in book.read(path, as_text="CUST-ID")] == ["0042", "0007"]
    frame = book.to_pandas(path, as_text="CUST-ID")
    assert frame["CUST-ID"].dtype == object and list(frame["CUST-ID"]) == ["0042", "0007"]
    with pytest.raises(ValueError, match="as_text: the layout has no field NOPE"):
        book.decode(GOOD[0], as_text="NOPE")


def test_columns_are_the_only_ones_decoded(data):
    path = data(GOOD[0], BAD, GOOD[1])
    whole = book.to_pandas(path, invalid="ignore")
    part, said = caught(lambda: book.to_pandas(path, columns=["cust-name", "CUST-ID"]))
    # Layout order; BAL, not decoded, is not there to be found invalid.
    assert list(part.columns) == ["CUST-ID", "CUST-NAME"] and said == []
    pd.testing.assert_frame_equal(part, whole[["CUST-ID", "CUST-NAME"]])
    with pytest.raises(ValueError, match="columns: the layout has no column NOPE"):
        book.to_pandas(path, columns=["NOPE"])


def test_nrows_reads_no_further(data):
    short_last = GOOD[1][:5]
    path = data(GOOD[0], GOOD[1], GOOD[0], short_last)
    with pytest.raises(trolvane.RecordError):
        book.to_pandas(path)  # the cut record, when read
    frame = book.to_pandas(path, nrows=2)
    pd.testing.assert_frame_equal(frame, book.to_pandas(data(*GOOD)))
    assert len(book.to_pandas(path, nrows=0)) == 0
    with pytest.raises(ValueError, match="nrows must be an int of at least 0"):
        book.to_pandas(path, nrows=-1)


def test_counts_and_nrows_over_blocks_and_threads(data):
    # Some 60000 records: several blocks of the record pipeline, invalid
    # ones in the later blocks, counted alike whatever the threads.
    records = [GOOD[i % 2] for i in range(60000)]
    for at in (25000, 41000, 59999):
        records[at] = BAD
    path = data(*records)
    said_by_read = caught(lambda: list(book.read(path)))[1]
    assert said_by_read == [(trolvane.InvalidDataWarning, f"{path}: 3 fields of 3 records hold invalid data, read "
                                                          "as missing; the first: record 25001 BAL")]
    whole = book.to_pandas(path, invalid="ignore")
    for threads in (1, 4):
        frame, said = caught(lambda: book.to_pandas(path, threads=threads))
        assert said == said_by_read
        pd.testing.assert_frame_equal(frame, whole)
        with pytest.raises(trolvane.InvalidDataError) as e:
            book.to_pandas(path, threads=threads, invalid="raise")
        assert e.value.record == 25001
        part, said = caught(lambda: book.to_pandas(path, threads=threads, nrows=41000))
        pd.testing.assert_frame_equal(part, whole[:41000])
        assert said == [(trolvane.InvalidDataWarning, f"{path}: 1 field of 1 record holds invalid data, read as "
                                                      "missing; the first: record 25001 BAL")]


def test_dtype_where_it_holds_the_values(data):
    path = data(*GOOD)
    frame = book.to_pandas(path, dtype={"CUST-ID": "Int16", "BAL": "float64", "CUST-NAME": "string"})
    assert [str(t) for t in frame.dtypes] == ["Int16", "string", "float64"]
    assert list(frame["BAL"]) == [123.45, -5.0]
    # decimals="scaled" holds BAL unscaled: a dtype gets the values it stands for.
    for wanted, values in (("float64", [123.45, -5.0]), ("object", [Decimal("123.45"), Decimal("-5.00")])):
        scaled = book.to_pandas(path, decimals="scaled", dtype={"BAL": wanted})
        assert list(scaled["BAL"]) == values and str(scaled["BAL"].dtype) == wanted
        assert "BAL" not in scaled.attrs["scales"]
    for dtype, why in (({"CUST-ID": "int8"}, "dtype int8 cannot hold CUST-ID: its values go from 0 to 9999"),
                       ({"BAL": "Int64"}, "dtype Int64 cannot hold BAL: its values are not integers"),
                       ({"NOPE": "Int64"}, "dtype: no column 'NOPE' in the frame")):
        with pytest.raises(ValueError) as e:
            book.to_pandas(path, dtype=dtype)
        assert str(e.value) == why


def test_a_file_name_for_the_text_says_to_use_from_file(tmp_path, monkeypatch):
    (tmp_path / "cust.cpy").write_text(CUST)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(trolvane.CopybookError) as e:
        trolvane.Copybook("cust.cpy")
    assert str(e.value) == "'cust.cpy' is the name of a file, not a copybook's text: use Copybook.from_file('cust.cpy')"
    with pytest.raises(trolvane.CopybookError) as e:
        trolvane.Copybook("nothing.cpy")  # no such file: the parser's own message
    assert "from_file" not in str(e.value)
    assert trolvane.Copybook.from_file("cust.cpy").columns() == book.columns()
