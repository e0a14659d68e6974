"""trolvane.Copybook against the copybook oracle of tests/cobol: records
written by GnuCOBOL and by the independent encoder, with known values; every
value must come back equal, with the right type, from decode, read and
to_pandas."""
import io
import os
import sys
import tempfile
import warnings
from decimal import Decimal
from fractions import Fraction

import pandas as pd
import pytest

import trolvane
from conftest import SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "cobol"))
import cases as oracle_cases  # noqa: E402
import gnucobol  # noqa: E402

# Options of the command line that belong to the copybook, not to reading.
PARSE_OPTIONS = {"binary_size", "sync_align", "source_format", "record", "occurs_map"}


def options(args):
    """The command line's options as keyword arguments of the same names
    (--occurs-map=TABLE:VALUE=COUNT,... as occurs_map={TABLE: {VALUE: COUNT}})."""
    out, i = {}, 0
    while i < len(args):
        name = args[i][2:].replace("-", "_")
        if name == "occurs_map":
            table, pairs = args[i + 1].split(":", 1)
            out.setdefault(name, {})[table] = {v: int(c) for v, c in (p.split("=") for p in pairs.split(","))}
            i += 2
        elif i + 1 < len(args) and not args[i + 1].startswith("--"):
            value = args[i + 1]
            out[name] = int(value) if name in ("rdw_adjust", "skip_header", "skip_footer",
                                               "record_length") else value
            i += 2
        else:
            out[name] = True
            i += 1
    parse = {k: v for k, v in out.items() if k in PARSE_OPTIONS}
    read = {k: v for k, v in out.items() if k not in PARSE_OPTIONS}
    return parse, read


@pytest.fixture(scope="module")
def runs():
    if not gnucobol.available():
        pytest.fail("cobc (GnuCOBOL) is not installed: apt-get install gnucobol3")
    with tempfile.TemporaryDirectory(prefix="trolvane-py-oracle-") as workdir:
        built = oracle_cases.build(workdir)
    out = []
    for case in built:
        for run in case.runs:
            out.append((case, run))
    return out


def check_value(want, got, where):
    """want: the oracle's leaf (None, ('s', text), ('n', decimal text), ('f', Float))."""
    if want is None:
        assert got is None or got is pd.NA or (isinstance(got, float) and got != got), (where, got)
        return
    kind, value = want
    if kind == "s":
        assert type(got) is str and got == value, (where, value, got)
    elif kind == "n":
        if "." in value:
            # The same digits and the same scale (str() may use an exponent).
            assert type(got) is Decimal and got.as_tuple() == Decimal(value).as_tuple(), (where, value, got)
        else:
            assert type(got) is int and str(got) == value, (where, value, got)
    else:
        assert type(got) is float, (where, got)
        # The double nearest to the shortest text that reads back as the
        # stored value: inside that value's rounding interval, give or take
        # the double's own rounding.
        if value.value == 0:
            assert got == 0, (where, value.data.hex(), got)
        else:
            lo, hi = sorted((value.lo, value.hi))
            tol = abs(Fraction(got)) * Fraction(1, 2**52)
            assert lo - tol <= Fraction(got) <= hi + tol, (where, value.data.hex(), got)


def compare_tree(want, got, where):
    if isinstance(want, dict):
        assert isinstance(got, dict) and list(got) == list(want), (where, got)
        for k in want:
            compare_tree(want[k], got[k], where + "." + k)
    elif isinstance(want, list):
        assert isinstance(got, list) and len(got) == len(want), (where, got)
        for i, (w, g) in enumerate(zip(want, got)):
            compare_tree(w, g, "%s[%d]" % (where, i))
    else:
        check_value(want, got, where)


def book_for(case, run, parse):
    """The run's copybook (some runs give the case's in another source form)."""
    return trolvane.Copybook(getattr(run, "copybook", None) or case.copybook, **parse)


def malformed(run):
    """A run whose data the command reads with status 1 (a record cut short)."""
    return 1 in getattr(run, "statuses", (0,))


def read_all(reader, run, **kwargs):
    """reader(**kwargs), errors="null" with the warning for a malformed run,
    which must raise RecordError with errors="raise"."""
    if not malformed(run):
        return reader(**kwargs)
    with pytest.raises(trolvane.RecordError):
        reader(**kwargs)
    with pytest.warns(trolvane.RecordWarning):
        return reader(errors="null", **kwargs)


def test_read_every_run(runs):
    checked = 0
    for case, run in runs:
        if getattr(run, "csv_only", False):
            continue  # only its CSV is told (to_pandas below)
        parse, read = options(run.args)
        book = book_for(case, run, parse)
        got = read_all(lambda **k: list(book.read(io.BytesIO(run.data), **k)), run, **read)
        want = case.expected_json(run)
        assert len(got) == len(want), (case.name, run.label)
        for n, (w, g) in enumerate(zip(want, got), 1):
            compare_tree(w, g, "%s %s record %d" % (case.name, run.label, n))
            checked += 1
    assert checked > 0


def test_decode_every_fixed_record(runs):
    for case, run in runs:
        if not run.label.endswith("/F"):
            continue
        parse, read = options(run.args)
        book = book_for(case, run, parse)
        size = book.record_length
        decode = {k: v for k, v in read.items() if k in ("encoding", "float", "trim", "fillers", "edited",
                                                          "decimal_point", "numbers", "controls", "comp5")}
        want = case.expected_json(run)
        assert len(run.data) == size * len(want)
        for n, w in enumerate(want):
            got = book.decode(run.data[n * size:(n + 1) * size], **decode)
            compare_tree(w, got, "%s %s record %d" % (case.name, run.label, n + 1))


def test_to_pandas_every_run(runs):
    for case, run in runs:
        parse, read = options(run.args)
        book = book_for(case, run, parse)
        df = read_all(lambda **k: book.to_pandas(io.BytesIO(run.data), **k), run, **read)
        header, rows = case.expected_csv(run)
        assert list(df.columns) == header, (case.name, run.label)
        assert len(df) == len(rows)
        cells = df.astype(object).values.tolist()
        for n, (want_row, got_row) in enumerate(zip(rows, cells), 1):
            for col, w, g in zip(header, want_row, got_row):
                if isinstance(g, int) and not isinstance(g, bool):
                    g = int(g)
                check_value(w, g, "%s %s record %d %s" % (case.name, run.label, n, col))
        # The dtype of each column comes from the layout: the same for every run.
        for field in book.fields:
            if field.name not in df.columns:
                continue
            dtype = str(df.dtypes[field.name])
            numbers = [w[1] for w in (row[header.index(field.name)] for row in rows) if w and w[0] == "n"]
            if field.kind == "text" and numbers:  # an edited field read as its number
                assert dtype == ("object" if any("." in n for n in numbers) else "Int64"), (field, dtype)
            elif field.kind in ("text", "national"):
                assert dtype == "object"
            elif field.kind == "float":
                assert dtype == "float64"
            elif field.scale > 0:
                assert dtype == "object"
            elif field.kind != "binary" and field.digits - field.scale <= 18:
                assert dtype == "Int64", (field, dtype)


def test_to_pandas_threads_give_the_same_frame(runs):
    """Records decoded by several threads at once land in the same rows as by one."""
    for case, run in runs:
        parse, read = options(run.args)
        book = book_for(case, run, parse)
        # Three times the data (the runs hold up to 300 records; a thread takes
        # at least 64); a cut last record must stay last.
        data = run.data if malformed(run) else run.data * 3
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", trolvane.RecordWarning)
            one = book.to_pandas(io.BytesIO(data), threads=1, errors="null", **read)
            four = book.to_pandas(io.BytesIO(data), threads=4, errors="null", **read)
        pd.testing.assert_frame_equal(one, four)
        if not malformed(run):
            assert len(one) == 3 * len(case.expected_json(run))


def test_to_pandas_many_batches(runs):
    """Some MiB of records, many blocks of them (decoded by threads while the
    objects of the blocks before are made): the same rows, whatever the
    threads."""
    for label in ("cp037/F", "cp037/VB"):
        case, run = next((c, r) for c, r in runs if c.name == "mixed" and r.label == label)
        parse, read = options(run.args)
        book = book_for(case, run, parse)
        copies = (10 << 20) // len(run.data) + 1
        want = pd.concat([book.to_pandas(io.BytesIO(run.data), **read)] * copies, ignore_index=True)
        for threads in (1, 3):
            got = book.to_pandas(io.BytesIO(run.data * copies), threads=threads, **read)
            # (equals: as assert_frame_equal, a hundred times faster on objects)
            assert list(got.columns) == list(want.columns) and list(got.dtypes) == list(want.dtypes)
            assert got.equals(want), (label, threads)


def test_to_pandas_decimals_as_float(runs):
    case, run = next((c, r) for c, r in runs if c.name == "mixed" and r.label == "cp037/F")
    book = book_for(case, run, {})
    exact = book.to_pandas(io.BytesIO(run.data))
    approx = book.to_pandas(io.BytesIO(run.data), decimals="float")
    scaled = [f.name for f in book.fields if f.scale > 0 and f.kind != "float"
              and f.name in exact.columns]
    assert scaled
    for name in scaled:
        assert str(approx.dtypes[name]) == "float64"
        for e, a in zip(exact[name], approx[name]):
            assert (e is None and a != a) or a == float(e), (name, e, a)
