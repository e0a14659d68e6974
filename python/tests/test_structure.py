"""trolvane.Copybook on files that are not one fixed layout repeated, against
trolvane-copybook on the same files: line-sequential, spanned, length-field
and offset framing, OCCURS DEPENDING ON records at their true length, kinds
of record told by a field (REDEFINES alternatives and 01 records), their
trees, several files, gzip and bzip2. read()'s dicts must equal the
command's JSON lines, to_pandas the command's CSV, and the refusals say
what the command says."""
import bz2
import csv
import gzip
import io
import json
import os
import re
import subprocess
import warnings
from decimal import Decimal

import pandas as pd
import pytest

import trolvane
from conftest import SOURCE_DIR


@pytest.fixture(scope="session")
def command():
    """The built trolvane-copybook, beside the trolvane command."""
    path = os.environ.get("TROLVANE_PROGRAM")
    if not path:
        pytest.skip("TROLVANE_PROGRAM is not set")
    return os.path.join(os.path.dirname(path), "trolvane-copybook")


def e(text):
    return text.encode("cp037")


def packed(unscaled, n):
    d = str(abs(unscaled)).rjust(2 * n - 1, "0")
    return bytes.fromhex(d + ("d" if unscaled < 0 else "c"))


def rdw(data, code=0):
    return (len(data) + 4).to_bytes(2, "big") + bytes([code, 0]) + data


# Kinds as alternatives of one record's REDEFINES (F records).
ALT = """\
       01  BANK-REC.
           05  REC-TYPE       PIC X.
           05  CUST-BODY.
               10  CUST-ID    PIC 9(6).
               10  CUST-NAME  PIC X(12).
           05  ACCT-BODY REDEFINES CUST-BODY.
               10  ACCT-NO    PIC 9(8).
               10  ACCT-BAL   PIC S9(9)V99 COMP-3.
           05  TXN-BODY REDEFINES CUST-BODY.
               10  TXN-AMT    PIC S9(7)V99 COMP-3.
               10  TXN-CODE   PIC S9(4) COMP.
"""


def alt(kind, *fields):
    if kind == "C":
        body = e("%06d" % fields[0]) + e(fields[1].ljust(12))
    elif kind == "A":
        body = e("%08d" % fields[0]) + packed(fields[1], 6)
    elif kind == "T":
        body = packed(fields[0], 5) + fields[1].to_bytes(2, "big", signed=True)
    else:
        body = e(fields[0].ljust(18))
    return e(kind) + body.ljust(18, b"\x40")


# A transaction after a new customer with no account yet (an orphan), and a
# record of a kind no segment names.
ALT_DATA = b"".join([alt("C", 1, "ADA"), alt("A", 40001001, 1234567), alt("T", -4500, 7), alt("T", 120000, -2),
                     alt("A", 40001002, 0), alt("C", 2, "ALAN"), alt("T", 999, 1), alt("A", 40002001, -2550),
                     alt("Z", "ZZZ"), alt("C", 3, "GRACE"), alt("A", 40003001, 5)])
ALT_SEGMENTS = dict(segment_field="REC-TYPE", segment=["C:CUST-BODY", "A:ACCT-BODY", "T:TXN-BODY"])
ALT_TREE = dict(ALT_SEGMENTS, segment_parent={"ACCT-BODY": "CUST-BODY", "TXN-BODY": "ACCT-BODY"})

# The same alternatives inside a group BODY (REC-TYPE and BODY at level 03):
# each ITEM's object, where the children's lists go, lies below the record's.
ALT_IN_GROUP = ALT.replace("05  REC-TYPE ", "03  REC-TYPE ").replace("           05  CUST-BODY.",
                                                                    "           03  BODY.\n           05  CUST-BODY.")
assert "03  BODY." in ALT_IN_GROUP

# Kinds as 01 records, each as long as its kind (V records): the worked example.
BANK = open(os.path.join(SOURCE_DIR, "examples", "hierarchy", "bank.cpy")).read()
BANK_DATA = open(os.path.join(SOURCE_DIR, "examples", "hierarchy", "bank.dat"), "rb").read()
BANK_SEGMENTS = dict(record_format="V", segment_field="REC-TYPE",
                     segment={"C": "CUST-REC", "A": "ACCT-REC", "T": "TXN-REC"})
BANK_TREE = dict(BANK_SEGMENTS, segment_parent=["ACCT-REC:CUST-REC", "TXN-REC:ACCT-REC"])

LINES = """\
       01  LINE-REC.
           05  CODE    PIC X(3).
           05  QTY     PIC 9(4).
           05  NOTE    PIC X(10).
"""
SPAN = """\
       01  SPAN-REC.
           05  NAME    PIC X(10).
           05  AMOUNT  PIC S9(5) COMP-3.
"""
SPAN_RECORDS = [e("FIRST".ljust(10)) + packed(123, 3), e("SECOND".ljust(10)) + packed(-45678, 3),
                e("THIRD".ljust(10)) + packed(9, 3)]
# The first whole, the second in three segments (first, middle, last), the third in two.
SPAN_DATA = (rdw(SPAN_RECORDS[0]) + rdw(SPAN_RECORDS[1][:4], 1) + rdw(SPAN_RECORDS[1][4:9], 3) +
             rdw(SPAN_RECORDS[1][9:], 2) + rdw(SPAN_RECORDS[2][:12], 1) + rdw(SPAN_RECORDS[2][12:], 2))


def bdw(*segments):
    data = b"".join(segments)
    return (len(data) + 4).to_bytes(2, "big") + b"\0\0" + data


SPAN_BLOCKED = (bdw(rdw(SPAN_RECORDS[0]), rdw(SPAN_RECORDS[1][:4], 1)) +
                bdw(rdw(SPAN_RECORDS[1][4:], 2), rdw(SPAN_RECORDS[2])))
LENGTH = """\
       01  LEN-REC.
           05  LEN     PIC 9(4) COMP.
           05  NAME    PIC X(20).
"""
# Each record's LEN counts its name's bytes, not its own two.
LENGTH_DATA = b"".join(len(n).to_bytes(2, "big") + e(n) for n in ("ADA", "", "GRACE HOPPER", "A" * 20))
ODO = """\
       01  ODO-REC.
           05  N       PIC 9.
           05  T       PIC X(2) OCCURS 0 TO 3 DEPENDING ON N.
           05  TAIL    PIC X.
"""
# Each record as long as its count makes it.
ODO_DATA = e("1AB!") + e("3ABCDEF?") + e("0.") + e("2XYZW*")
CUSTOMER = open(os.path.join(SOURCE_DIR, "examples", "customer.cpy")).read()
CUSTOMER_DATA = open(os.path.join(SOURCE_DIR, "examples", "customer.dat"), "rb").read()

# (name, copybook, data, keyword arguments as the command's options)
CASES = [
    ("lines", LINES, b"ABC0012hello\r\nXYZ9999abcdefghij\nQ  0001\n\n", dict(record_format="L", encoding="ascii")),
    ("lines-padded-to-length", LINES, b"ABC0012hi\nXY\n", dict(record_format="L", encoding="ascii",
                                                               record_length=20)),
    ("spanned", SPAN, SPAN_DATA, dict(record_format="VS")),
    ("spanned-blocks", SPAN, SPAN_BLOCKED, dict(record_format="VBS")),
    ("length-field", LENGTH, LENGTH_DATA, dict(record_length_field="LEN", record_length_adjust=2)),
    ("offsets", CUSTOMER, b"".join(b"\x01\x02" + CUSTOMER_DATA + b"\xff" for _ in range(3)),
     dict(record_start_offset=2, record_end_offset=1)),
    ("variable-occurs", ODO, ODO_DATA, dict(variable_occurs=True)),
    ("alternatives", ALT, ALT_DATA, ALT_SEGMENTS),
    ("alternatives-only", ALT, ALT_DATA, dict(ALT_SEGMENTS, segment_only="A,T")),
    ("alternatives-tree", ALT, ALT_DATA, ALT_TREE),
    # Keys in snake case: the lists go inside the ITEMs' objects all the same
    # (found under their keys), named after the ITEMs as the copybook writes them.
    ("alternatives-tree-snake", ALT, ALT_DATA, dict(ALT_TREE, names="snake")),
    ("alternatives-in-a-group-tree", ALT_IN_GROUP, ALT_DATA, ALT_TREE),
    ("alternatives-in-a-group-tree-snake", ALT_IN_GROUP, ALT_DATA, dict(ALT_TREE, names="snake")),
    ("records", BANK, BANK_DATA, BANK_SEGMENTS),
    ("records-only-list", BANK, BANK_DATA, dict(BANK_SEGMENTS, segment_only=["C"])),
    ("records-tree", BANK, BANK_DATA, BANK_TREE),
]


def options(kwargs):
    """The command's options for keyword arguments."""
    out = []
    for k, v in kwargs.items():
        opt = "--" + k.replace("_", "-")
        if v is True:
            out.append(opt)
        elif isinstance(v, dict):
            out += [f"{opt}={a}:{b}" for a, b in v.items()]
        elif isinstance(v, list) and k != "segment_only":
            out += [f"{opt}={x}" for x in v]
        elif isinstance(v, list):
            out.append(f"{opt}={','.join(v)}")
        else:
            out.append(f"{opt}={v}")
    return out


def run(command, tmp_path, text, paths, kwargs, fmt):
    """The command's (status, output, messages) for the copybook text and the files."""
    cpy = tmp_path / "book.cpy"
    cpy.write_text(text)
    r = subprocess.run([command, f"--format={fmt}"] + options(kwargs) + [str(cpy)] + [str(p) for p in paths],
                       capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def jsonl(text):
    return [json.loads(line, parse_float=Decimal) for line in text.splitlines()]


def csv_rows(frame):
    """A frame as the command's CSV writes it: the header, then each row's
    cells as text, missing ones empty."""
    def cell(v):
        return "" if v is None or v is pd.NA or (isinstance(v, float) and v != v) else str(v)
    return [list(frame.columns)] + [[cell(v) for v in row] for row in frame.itertuples(index=False)]


def quiet(fn):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn()


def said(fn):
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        out = fn()
    return out, [(x.category, str(x.message)) for x in w]


@pytest.mark.parametrize("name, text, data, kwargs", CASES, ids=[c[0] for c in CASES])
def test_same_records_as_the_command(command, tmp_path, name, text, data, kwargs):
    path = tmp_path / "in.dat"
    path.write_bytes(data)
    book = trolvane.Copybook(text)
    status, out, _ = run(command, tmp_path, text, [path], kwargs, "jsonl")
    assert status == 0
    want = jsonl(out)
    assert len(want) > 1
    assert quiet(lambda: list(book.read(path, **kwargs))) == want
    if "segment_parent" in kwargs:
        return  # no CSV, no one frame: see the trees' tests
    status, out, _ = run(command, tmp_path, text, [path], kwargs, "csv")
    assert status == 0
    want = list(csv.reader(io.StringIO(out)))
    for threads in (1, 3):
        assert csv_rows(quiet(lambda: book.to_pandas(path, threads=threads, **kwargs))) == want


def test_several_inputs_one_after_the_other(command, tmp_path):
    # Each framed on its own: a file's last record does not run on into the next.
    a, b = tmp_path / "a.dat", tmp_path / "b.dat"
    a.write_bytes(BANK_DATA)
    b.write_bytes(BANK_DATA[:-3])
    book = trolvane.Copybook(BANK)
    kwargs = dict(BANK_TREE, errors="null")
    _, out, _ = run(command, tmp_path, BANK, [a, b], BANK_TREE, "jsonl")
    trees, told = said(lambda: list(book.read([a, str(b)], **kwargs)))
    assert trees == jsonl(out) and len(trees) == 4
    assert (trolvane.RecordWarning, f"{b}: 1 malformed record read as far as they go; the first: record 9 at "
                                    "byte 179: the RDW's length runs past the end of the input (length 14)") in told
    # One orphan in each file, told with the first's place.
    assert (trolvane.SegmentWarning, f"2 records with no parent record before them left out (segment_parent); "
                                     f"the first: {a}: record 7 at byte 140: a record of TXN-REC with no ACCT-REC "
                                     "record before it") in told
    _, out, _ = run(command, tmp_path, BANK, [a, a], BANK_SEGMENTS, "csv")
    assert csv_rows(book.to_pandas([a, a], **BANK_SEGMENTS)) == list(csv.reader(io.StringIO(out)))
    # Record numbers count on through the files, so that _parent joins stay within each.
    frames = quiet(lambda: book.to_pandas_segments([a, a], **BANK_TREE))
    assert frames["A"][["_record", "_parent"]].values.tolist() == [[2, 1], [5, 1], [8, 6], [11, 10], [14, 10],
                                                                    [17, 15]]
    with pytest.raises(ValueError, match="no input"):
        book.read([])


@pytest.mark.parametrize("pack", [gzip.compress, bz2.compress,
                                  lambda d: gzip.compress(d[:50]) + gzip.compress(d[50:]),
                                  lambda d: bz2.compress(d[:70]) + bz2.compress(d[70:])],
                         ids=["gzip", "bzip2", "gzip-members", "bzip2-streams"])
def test_compressed_inputs_read_as_their_bytes(command, tmp_path, pack):
    book = trolvane.Copybook(BANK)
    raw, packed_ = tmp_path / "bank.dat", tmp_path / "bank.dat.z"
    raw.write_bytes(BANK_DATA)
    packed_.write_bytes(pack(BANK_DATA))
    want = quiet(lambda: list(book.read(raw, **BANK_TREE)))
    _, out, _ = run(command, tmp_path, BANK, [packed_], BANK_TREE, "jsonl")
    assert jsonl(out) == want
    assert quiet(lambda: list(book.read(packed_, **BANK_TREE))) == want
    assert quiet(lambda: list(book.read(io.BytesIO(packed_.read_bytes()), **BANK_TREE))) == want
    frame = book.to_pandas(raw, **BANK_SEGMENTS)
    pd.testing.assert_frame_equal(book.to_pandas(packed_, **BANK_SEGMENTS), frame)
    with open(packed_, "rb") as f:
        pd.testing.assert_frame_equal(book.to_pandas(f, **BANK_SEGMENTS, threads=2), frame)
    # compression="none": the compressed bytes themselves, as records.
    with pytest.raises(trolvane.RecordError):
        list(book.read(packed_, compression="none", **BANK_SEGMENTS))


@pytest.mark.parametrize("cut", ["truncated", "flipped"])
def test_a_corrupt_stream_says_where(command, tmp_path, cut):
    book = trolvane.Copybook(BANK)
    data = bytearray(gzip.compress(BANK_DATA * 50))
    if cut == "truncated":
        del data[len(data) // 2:]
    else:
        data[len(data) // 2] ^= 0x55
    path = tmp_path / "bad.gz"
    path.write_bytes(bytes(data))
    status, _, err = run(command, tmp_path, BANK, [path], BANK_SEGMENTS, "jsonl")
    assert status == 1
    message = err.strip().splitlines()[-1].removeprefix("trolvane-copybook: ")
    assert message.startswith(f"cannot read {path}: the gzip stream")
    for call in (lambda: list(book.read(path, **BANK_SEGMENTS)), lambda: book.to_pandas(path, **BANK_SEGMENTS)):
        with pytest.raises(OSError) as e:
            call()
        assert str(e.value) == message


def nest(frames, root, children):
    """The trees the frames of to_pandas_segments join back into: each
    record's row as a dict of its columns (the shared ones of 01 records
    under their record's own name), its children's in lists named after their
    kinds, by _parent."""
    by_number = {}
    for kind, frame in frames.items():
        for row in frame.to_dict("records"):
            node = {k.split(".")[-1]: (None if v is pd.NA else v) for k, v in row.items() if not k.startswith("_")}
            for child in children.get(kind, []):
                node[child] = []
            by_number[row["_record"]] = (kind, node, row["_parent"])
    out = []
    for number in sorted(by_number):
        kind, node, parent = by_number[number]
        if parent is pd.NA:
            out.append({root: node})
        else:
            by_number[parent][1][kind].append(node)
    return out


def test_segment_frames_join_back_into_the_trees():
    book = trolvane.Copybook(BANK)
    path = os.path.join(SOURCE_DIR, "examples", "hierarchy", "bank.dat")
    trees = quiet(lambda: list(book.read(path, **BANK_TREE)))
    frames, told = said(lambda: book.to_pandas_segments(path, **BANK_TREE))
    assert list(frames) == ["C", "A", "T"]
    assert [list(f.columns) for f in frames.values()] == [
        ["_record", "_parent", "CUST-REC.REC-TYPE", "CUST-ID", "CUST-NAME"],
        ["_record", "_parent", "ACCT-REC.REC-TYPE", "ACCT-NO", "ACCT-KIND", "ACCT-BALANCE"],
        ["_record", "_parent", "TXN-REC.REC-TYPE", "TXN-DATE", "TXN-AMOUNT"]]
    renamed = {{"C": "CUST-REC", "A": "ACCT-REC", "T": "TXN-REC"}[k]: f for k, f in frames.items()}
    assert nest(renamed, "CUST-REC", {"CUST-REC": ["ACCT-REC"], "ACCT-REC": ["TXN-REC"]}) == trees
    assert told == [(trolvane.SegmentWarning, "1 record with no parent record before it left out "
                                              "(segment_parent); the first: " + path + ": record 7 at byte 140: a "
                                              "record of TXN-REC with no ACCT-REC record before it")]
    # The wide frame's rows of a kind, its columns: the kind's frame without _parent.
    wide = book.to_pandas(path, **BANK_SEGMENTS)
    plain = book.to_pandas_segments(path, **BANK_SEGMENTS)
    for value, frame in plain.items():
        own = wide.loc[frame["_record"].to_numpy() - 1, list(frame.columns[1:])].reset_index(drop=True)
        pd.testing.assert_frame_equal(frame.drop(columns="_record"), own)


def test_alternative_frames_hold_the_shared_columns_and_their_own(tmp_path):
    path = tmp_path / "alt.dat"
    path.write_bytes(ALT_DATA)
    book = trolvane.Copybook(ALT)
    frames, told = said(lambda: book.to_pandas_segments(path, **ALT_TREE))
    assert {k: list(f.columns) for k, f in frames.items()} == {
        "C": ["_record", "_parent", "REC-TYPE", "CUST-ID", "CUST-NAME"],
        "A": ["_record", "_parent", "REC-TYPE", "ACCT-NO", "ACCT-BAL"],
        "T": ["_record", "_parent", "REC-TYPE", "TXN-AMT", "TXN-CODE"],
        None: ["_record", "_parent", "REC-TYPE"]}
    assert {k: f["_record"].tolist() for k, f in frames.items()} == {
        "C": [1, 6, 10], "A": [2, 5, 8, 11], "T": [3, 4], None: [9]}  # record 7: an orphan
    assert {k: f["_parent"].tolist() for k, f in frames.items()} == {
        "C": [pd.NA] * 3, "A": [1, 1, 6, 10], "T": [2, 2], None: [pd.NA]}
    assert frames["T"]["TXN-AMT"].tolist() == [Decimal("-45.00"), Decimal("1200.00")]
    assert [c for c, _ in told] == [trolvane.SegmentWarning]


def test_records_the_segments_cannot_place_warn_or_with_strict_raise(tmp_path):
    path = tmp_path / "alt.dat"
    path.write_bytes(ALT_DATA + alt("Q", "Q") + e(" ") * 19)
    book = trolvane.Copybook(ALT)
    unknown = ("1 record of segment 'Z' with no segment entry (the shared fields read); 1 record of segment 'Q' "
               "with no segment entry (the shared fields read); 1 record of segment '' with no segment entry "
               "(the shared fields read)")
    orphan = (f"1 record with no parent record before it left out (segment_parent); the first: {path}: record 7 "
              "at byte 114: a record of TXN-BODY with no ACCT-BODY record before it")
    for call, text in ((lambda **k: list(book.read(path, **k, **ALT_SEGMENTS)), unknown),
                       (lambda **k: book.to_pandas(path, **k, **ALT_SEGMENTS), unknown),
                       (lambda **k: list(book.read(path, **k, **ALT_TREE)), orphan + "; " + unknown),
                       (lambda **k: book.to_pandas_segments(path, **k, **ALT_TREE), orphan + "; " + unknown)):
        assert said(call)[1] == [(trolvane.SegmentWarning, text)]
        with pytest.raises(trolvane.SegmentError) as raised:
            call(strict=True)
        assert str(raised.value) == text and isinstance(raised.value, ValueError)
    # The command tells the same, and --strict makes it status 1.
    status, _, err = run(command_path(), tmp_path, ALT, [path], dict(ALT_TREE, strict=True), "jsonl")
    assert status == 1
    assert "record 7 at byte 114: a record of TXN-BODY with no ACCT-BODY record before it (left out)" in err
    assert "1 record of segment 'Z' with no --segment (the shared fields read)" in err
    # Records left out by segment_only are asked for: no word.
    assert said(lambda: list(book.read(path, segment_only="C", **ALT_SEGMENTS)))[1] == []


def command_path():
    return os.path.join(os.path.dirname(os.environ["TROLVANE_PROGRAM"]), "trolvane-copybook")


def as_command(message):
    """A message of the command as the Python side words it: options named
    as keyword arguments."""
    message = message.strip().splitlines()[-1].removeprefix("trolvane-copybook: ").removesuffix(" (see --help)")
    message = re.sub(r"--([a-z-]+)=([^ ]+) ", lambda m: m[1].replace("-", "_") + " " + m[2] + " ", message)
    return re.sub(r"--([a-z-]+)", lambda m: m[1].replace("-", "_"), message)


LAYOUT_BAD = dict(segment_field="REC-TYPE")
# (copybook, keyword arguments, error type, message; with the command's own
# words when its options can say the same)
REFUSALS = [
    (LINES, dict(record_length_field="QTY", record_format="V"), ValueError, None),
    (LENGTH, dict(record_length_field="LEN", record_length=10), ValueError, None),
    (LENGTH, dict(record_length_adjust=2), ValueError, None),
    (LENGTH, dict(record_length_field="NOPE"), ValueError, None),
    (LENGTH, dict(record_length_field="NAME"), ValueError, None),
    (SPAN, dict(record_format="L"), ValueError, None),
    (LENGTH, dict(record_start_offset=70000), ValueError, None),
    (ODO, dict(variable_occurs=True, record_format="V"), ValueError, None),
    (ODO, dict(variable_occurs=True, record_length=8), ValueError, None),
    (ALT, dict(segment=["C:CUST-BODY"]), ValueError, None),
    (ALT, dict(segment_only="C"), ValueError, None),
    (ALT, dict(segment_field="NOPE", segment=["C:CUST-BODY"]), ValueError, None),
    (ALT, dict(segment_field="CUST-ID", segment=["C:ACCT-BODY"]), ValueError, None),
    (ALT, dict(segment_field="REC-TYPE", segment=["C"]), ValueError, None),
    (ALT, dict(segment_field="REC-TYPE", segment=["C:NOPE"]), ValueError, None),
    (ALT, dict(segment_field="REC-TYPE", segment=["C:CUST-BODY", "C:ACCT-BODY"]), ValueError, None),
    (ALT, dict(ALT_SEGMENTS, segment_parent=["CUST-BODY"]), ValueError, None),
    (ALT, dict(ALT_SEGMENTS, segment_parent=["NOPE:CUST-BODY"]), ValueError, None),
    (ALT, dict(ALT_SEGMENTS, segment_parent=["TXN-BODY:ACCT-BODY", "TXN-BODY:CUST-BODY"]), ValueError, None),
    (ALT, dict(ALT_SEGMENTS, segment_parent=["ACCT-BODY:CUST-BODY", "CUST-BODY:ACCT-BODY"]), ValueError, None),
    (ALT, dict(segment_field="REC-TYPE", segment_parent=["ACCT-BODY:CUST-BODY"]), ValueError, None),
    (BANK, dict(BANK_SEGMENTS, segment_field=""), ValueError, None),
    # Python's own words: its lists of choices, its types.
    (ALT, dict(compression="zip"), ValueError, "compression must be one of auto, none, not 'zip'"),
    (ALT, dict(record_format="VX"), ValueError, "record_format must be one of F, V, VB, VS, VBS, L, not 'VX'"),
    (ALT, dict(record_start_offset="2"), TypeError, "record_start_offset must be an int, not str"),
    (ALT, dict(segment_field="REC-TYPE", segment=[("C", "CUST-BODY")]), TypeError, "segment takes str, not tuple"),
    (BANK, dict(BANK_SEGMENTS, as_text="CUST-ID"), ValueError,
     "as_text, columns and group_text name the fields of one 01 record, not of the several that segment reads by"),
]


@pytest.mark.parametrize("text, kwargs, error, message", REFUSALS, ids=[str(i) for i in range(len(REFUSALS))])
def test_refusals(command, tmp_path, text, kwargs, error, message):
    path = tmp_path / "in.dat"
    path.write_bytes(b"\x40" * 100)
    if message is None:
        status, _, err = run(command, tmp_path, text, [path], kwargs, "jsonl")
        assert status == 2
        message = as_command(err)
    book = trolvane.Copybook(text)
    calls = [lambda: list(book.read(path, **kwargs))]
    if "segment_parent" not in kwargs:  # (to_pandas refuses trees first)
        calls.append(lambda: book.to_pandas(path, **kwargs))
    for call in calls:
        with pytest.raises(error) as e:
            call()
        assert str(e.value) == message


def test_to_pandas_refuses_trees(command, tmp_path):
    book = trolvane.Copybook(BANK)
    path = os.path.join(SOURCE_DIR, "examples", "hierarchy", "bank.dat")
    for call in (lambda: book.to_pandas(path, **BANK_TREE),
                 lambda: book._frame(None, **BANK_TREE)):  # trolvane.dask's metadata
        with pytest.raises(ValueError) as e:
            call()
        assert "JSON lines" in str(e.value) and "to_pandas_segments" in str(e.value)
    status, _, err = run(command, tmp_path, BANK, [path], BANK_TREE, "csv")
    assert status == 2 and "to_pandas_segments" in err
    with pytest.raises(ValueError, match="to_pandas_segments needs segment_field and segment"):
        book.to_pandas_segments(path)


def test_malformed_framing_is_told_as_the_command_tells_it(command, tmp_path):
    # A spanned file read as V: the hint names VS; a line past the layout's length.
    book = trolvane.Copybook(SPAN)
    path = tmp_path / "span.dat"
    path.write_bytes(SPAN_DATA)
    with pytest.raises(trolvane.RecordError) as e:
        list(book.read(path, record_format="V"))
    status, _, err = run(command, tmp_path, SPAN, [path], dict(record_format="V"), "jsonl")
    assert status == 1
    assert str(e.value) == as_command(err.splitlines()[0]) == (
        f"{path}: record 2 at byte 17: the RDW's byte 2 holds a segment code: a spanned record (read it with "
        "record_format VS or VBS)")
    lines = trolvane.Copybook(LINES)
    path.write_bytes(b"ABC0012hello\nABC0012hello, and more than that\n")
    rows, told = said(lambda: list(lines.read(path, record_format="L", encoding="ascii", errors="null")))
    assert [r["LINE-REC"]["NOTE"] for r in rows] == ["hello", "hello, and"]
    assert [c for c, _ in told] == [trolvane.RecordWarning]


def test_trees_across_blocks_and_threads(command, tmp_path):
    """Some 100000 records of random trees (an orphan now and then) over
    several of the pipeline's blocks: read() equals the command's JSON
    lines, and the frames of to_pandas_segments, decoded by four threads,
    join back into the same trees."""
    import random
    rnd = random.Random(17)
    records = []
    while len(records) < 100000:
        records.append(e("C%06d" % rnd.randrange(10 ** 6)) + e("NAME %d" % len(records)).ljust(20, b"\x40"))
        for _ in range(rnd.randrange(4)):
            if rnd.random() < 0.97:
                records.append(e("A%08d" % rnd.randrange(10 ** 8)) + e("CH") + packed(rnd.randrange(-10 ** 9, 10 ** 9), 6))
            for _ in range(rnd.randrange(5)):
                records.append(e("T%08d" % rnd.randrange(10 ** 8)) + packed(rnd.randrange(-10 ** 8, 10 ** 8), 5))
    path = tmp_path / "big.dat"
    path.write_bytes(b"".join(rdw(r) for r in records))
    book = trolvane.Copybook(BANK)
    _, out, err = run(command, tmp_path, BANK, [path], BANK_TREE, "jsonl")
    trees, told = said(lambda: list(book.read(path, **BANK_TREE)))
    assert trees == jsonl(out)
    orphans = int(re.search(r"(\d+) records with no parent", err)[1])
    assert orphans > 10 and told[0][1].startswith(f"{orphans} records with no parent record before them")
    frames = quiet(lambda: book.to_pandas_segments(path, threads=4, **BANK_TREE))
    renamed = {{"C": "CUST-REC", "A": "ACCT-REC", "T": "TXN-REC"}[k]: f for k, f in frames.items()}
    assert nest(renamed, "CUST-REC", {"CUST-REC": ["ACCT-REC"], "ACCT-REC": ["TXN-REC"]}) == trees


# Kinds as 01 records in F records, one of them with a number too wide for
# the Int64 of its unscaled value.
WIDE_KINDS = """\
       01  HEAD-REC.
           05  REC-TYPE   PIC X.
           05  RATE       PIC S9(3)V9(4) COMP-3.
       01  BIG-REC.
           05  REC-TYPE   PIC X.
           05  TOTAL      PIC S9(20)V99 COMP-3.
           05  FEE        PIC S9(4)V99 COMP.
"""
WIDE_KINDS_DATA = b"".join(r.ljust(17, b"\x40") for r in [
    e("H") + packed(-12345, 4), e("B") + packed(1234567890123456789012, 12) + (-5).to_bytes(4, "big", signed=True),
    e("H") + packed(9999999, 4), e("B") + packed(0, 12) + (999999).to_bytes(4, "big", signed=True)])
# An account whose balance is not valid packed data (sign nibble 0).
ALT_BAD = ALT_DATA + e("A") + e("%08d" % 40003002) + bytes(6) + e(" ") * 4

# (name, copybook, files, keyword arguments, the scales of each frame of to_pandas_segments)
SCALED_CASES = [
    ("alternatives-tree", ALT, [ALT_BAD], dict(ALT_TREE, threads=3),
     {"C": {}, "A": {"ACCT-BAL": 2}, "T": {"TXN-AMT": 2}, None: {}}),
    ("records-v", BANK, [BANK_DATA], BANK_SEGMENTS,
     {"C": {}, "A": {"ACCT-BALANCE": 2}, "T": {"TXN-AMOUNT": 2}}),
    ("records-v-paths-gzip", BANK, [BANK_DATA, gzip.compress(BANK_DATA)], BANK_TREE,
     {"C": {}, "A": {"ACCT-BALANCE": 2}, "T": {"TXN-AMOUNT": 2}}),
    ("records-f-too-wide", WIDE_KINDS, [WIDE_KINDS_DATA],
     dict(segment_field="REC-TYPE", segment={"H": "HEAD-REC", "B": "BIG-REC"}), {"H": {"RATE": 4}, "B": {"FEE": 2}}),
]


def unscaled_to_decimal(frame):
    """A decimals="scaled" frame with each scaled column's Int64 as the
    Decimal it stands for (missing: None), as decimals="decimal" gives it."""
    out = frame.copy()
    for name, scale in frame.attrs["scales"].items():
        assert str(frame[name].dtype) == "Int64", name
        out[name] = pd.Series([None if v is pd.NA else Decimal(int(v)).scaleb(-scale) for v in frame[name]],
                              dtype=object)
    out.attrs = {}
    return out


@pytest.mark.parametrize("name, text, files, kwargs, scales", SCALED_CASES, ids=[c[0] for c in SCALED_CASES])
def test_scaled_decimals_by_kind_and_wide(tmp_path, name, text, files, kwargs, scales):
    paths = []
    for i, data in enumerate(files):
        paths.append(tmp_path / f"in{i}.dat")
        paths[-1].write_bytes(data)
    source = paths if len(paths) > 1 else paths[0]
    book = trolvane.Copybook(text)
    kwargs = dict(kwargs, invalid="ignore")
    exact = quiet(lambda: book.to_pandas_segments(source, **kwargs))
    scaled = quiet(lambda: book.to_pandas_segments(source, decimals="scaled", **kwargs))
    assert list(scaled) == list(exact) == list(scales)
    for key, frame in scaled.items():
        assert frame.attrs["scales"] == scales[key], key
        pd.testing.assert_frame_equal(unscaled_to_decimal(frame), exact[key])
        assert "scales" not in exact[key].attrs
    # The wide frame: every kind's scaled columns.
    kwargs.pop("segment_parent", None)
    exact = quiet(lambda: book.to_pandas(source, **kwargs))
    scaled = quiet(lambda: book.to_pandas(source, decimals="scaled", **kwargs))
    wide = {}
    for s in scales.values():
        wide.update(s)
    assert scaled.attrs["scales"] == wide
    pd.testing.assert_frame_equal(unscaled_to_decimal(scaled), exact)
