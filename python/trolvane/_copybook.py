"""trolvane.Copybook: records decoded by a COBOL copybook."""
import io
import os
from typing import NamedTuple

from . import _core

_FRAMING = ("record_format", "record_length", "rdw", "rdw_adjust", "skip_header", "skip_footer")


class Field(NamedTuple):
    """One elementary field of the layout (one per element of an OCCURS table)."""
    name: str      # the CSV column / pandas column name
    path: str      # every group from the record down, dotted
    offset: int    # from the record's start, every OCCURS DEPENDING ON table at its maximum
    length: int    # bytes
    kind: str      # "text", "national", "zoned", "packed", "binary", "float" ("group": no value)
    digits: int
    scale: int     # digits after the implied point; negative for trailing P
    signed: bool
    filler: bool


def _open(source):
    """(binary file, whether we opened it, name for messages)."""
    if isinstance(source, (str, bytes, os.PathLike)):
        name = os.fsdecode(source)
        return open(source, "rb", buffering=0), True, name
    if not (hasattr(source, "readinto") or hasattr(source, "read")):
        raise TypeError("expected a path or a binary file, not " + type(source).__name__)
    name = getattr(source, "name", None)
    return source, False, os.fsdecode(name) if isinstance(name, (str, bytes)) else "<file>"


def _size_hint(f):
    """The bytes left in a file, when it can tell (to size the columns once)."""
    try:
        return max(os.fstat(f.fileno()).st_size - f.tell(), 0)
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return 0


def _threads(threads):
    """Threads decoding into columns: by default up to 4 of the processors
    this process may use."""
    if threads is None:
        try:
            usable = len(os.sched_getaffinity(0))
        except AttributeError:
            usable = os.cpu_count() or 1
        return max(1, min(4, usable))
    if not isinstance(threads, int) or threads < 1:
        raise ValueError(f"threads must be an int of at least 1, not {threads!r}")
    return threads


def _errors(errors):
    if errors not in ("raise", "null"):
        raise ValueError(f"errors must be 'raise' or 'null', not {errors!r}")
    return errors == "raise"


def _more(encoding, edited, decimal_point, numbers, controls, comp5, code_page, group_text):
    """The decoding options beyond encoding, float, trim and fillers, as
    the core takes them; a code_page file is read here."""
    more = dict(edited=edited, decimal_point=decimal_point, numbers=numbers, controls=controls, comp5=comp5)
    if group_text is not None:
        more["group_text"] = group_text.split(",") if isinstance(group_text, str) else list(group_text)
    if code_page is not None:
        if encoding != "cp037":
            raise ValueError("give encoding or code_page, not both")
        with open(code_page, "rb") as f:
            more["code_page"] = f.read()
        more["code_page_name"] = os.fsdecode(code_page)
    return more


def _iterate(records, f):
    try:
        yield from records
    finally:
        if f is not None:
            f.close()


def _rebuild(text, record, source_format, binary_size, name):
    return Copybook(text, record, source_format=source_format, binary_size=binary_size, name=name)


class Copybook:
    """A COBOL copybook, parsed and laid out once; decodes records by it.

    Copybook(text, record=None, *, source_format=None, binary_size="2-4-8",
             name="RECORD")

    text: the copybook's source. record: the 01 (or 77) level to lay out
    when there are several (default: the first). source_format: "fixed" or
    "free" (default: detected). binary_size: "2-4-8" (COMP of 1-4 digits in
    2 bytes, 5-9 in 4, 10-18 in 8) or "1-2-4-8" (byte-storage mode). name:
    the record's name when the copybook starts below level 01.

    Raises CopybookError (with line and column) for anything it cannot read
    for certain. A Copybook is immutable, may be shared by threads, and
    pickles (its text and options), so it can be sent to Dask workers.

    The decoding methods take the options of trolvane-copybook, with the same
    names and defaults: encoding="cp037" (the text's code page; "ascii" for
    files written on ASCII systems), code_page=None (a code page file of
    your own, instead of encoding), float="hfp" (or "ieee"), comp5="big"
    ("little": COMP-5 written on PCs), trim="right" ("both", "none"),
    controls="keep" ("blank", "drop": control characters in text),
    edited="number" ("text": edited fields as printed), decimal_point=
    "period" ("comma"), numbers="strict" ("lenient": DISPLAY numbers with
    blanks, 0x00, a +/- sign or a point), group_text=None (group names, a
    list or "A,B": each also one text column NAME-TEXT), fillers=False; and
    to read files:
    record_format="F" ("V", "VB"), record_length=None (F: the layout's
    length), rdw="big" ("little"), rdw_adjust=0, skip_header=0,
    skip_footer=0 (bytes).
    """

    def __init__(self, text, record=None, *, source_format=None, binary_size="2-4-8", name="RECORD"):
        if not isinstance(text, str):
            raise TypeError("text must be str, not " + type(text).__name__)
        self._args = (text, record, source_format, binary_size, name)
        self._layout = _core.Layout(text, record, source_format or "auto", binary_size, name)

    @classmethod
    def from_file(cls, path, record=None, **options):
        """The copybook in the file at path (UTF-8); a copybook that starts
        below level 01 gets a record named after the file, as
        trolvane-copybook names it."""
        with open(path, encoding="utf-8") as f:
            text = f.read()
        options.setdefault("name", os.path.splitext(os.path.basename(os.fsdecode(path)))[0])
        return cls(text, record, **options)

    def __reduce__(self):
        return _rebuild, self._args

    def __repr__(self):
        return f"<trolvane.Copybook record_length={self.record_length} fields={len(self.fields)}>"

    @property
    def text(self):
        """The copybook's source, as given."""
        return self._args[0]

    @property
    def record_length(self):
        """Bytes of a record, every OCCURS DEPENDING ON table at its maximum."""
        return self._layout.record_length

    @property
    def fields(self):
        """Every elementary field in layout order (fillers included, with
        filler=True; one per OCCURS element), as Field tuples."""
        return [Field(*c) for c in self._layout.columns(True)]

    def columns(self, fillers=False):
        """The CSV / DataFrame column names, in order."""
        return [c[0] for c in self._layout.columns(fillers)]

    def describe(self):
        """The computed layout as trolvane-copybook --layout prints it."""
        return self._layout.describe()

    def decode(self, record, *, encoding="cp037", float="hfp", trim="right", fillers=False, edited="number",
               decimal_point="period", numbers="strict", controls="keep", comp5="big", code_page=None,
               group_text=None):
        """One record (bytes-like) as a dict nested like the JSON lines output:
        {record name: {field: value, group: {...}, table: [...]}}. Numbers are
        int, or decimal.Decimal when the picture has digits after the point
        (edited fields read as numbers too); float only for COMP-1 / COMP-2;
        text is str. Invalid data, and fields past the end of a short record,
        are None."""
        return self._layout.decode(record, encoding, float, trim, fillers,
                                   _more(encoding, edited, decimal_point, numbers, controls, comp5, code_page, group_text))

    def read(self, source, record_format="F", encoding="cp037", *, record_length=None, rdw="big",
             rdw_adjust=0, skip_header=0, skip_footer=0, float="hfp", trim="right", fillers=False,
             errors="raise", edited="number", decimal_point="period", numbers="strict", controls="keep",
             comp5="big", code_page=None, group_text=None):
        """Iterates over the records of source (a path or a binary file) as
        dicts (see decode), streaming: memory stays bounded by a block and a
        record whatever the file's size.

        errors="raise": a malformed record (cut short, a bad RDW or BDW)
        raises RecordError with the file name, record number and byte offset.
        errors="null": it is read as far as it goes (missing fields None), a
        framing error ends the records, and one RecordWarning says how many.
        A file opened here is closed when the iteration ends."""
        raise_errors = _errors(errors)
        more = _more(encoding, edited, decimal_point, numbers, controls, comp5, code_page, group_text)
        f, owned, name = _open(source)
        try:
            records = self._layout.reader(f, name, raise_errors, encoding, float, trim, fillers,
                                          record_format, record_length, rdw, rdw_adjust, skip_header,
                                          skip_footer, None, 1, 0, more)
        except BaseException:
            if owned:
                f.close()
            raise
        return _iterate(records, f if owned else None)

    def to_pandas(self, source, record_format="F", encoding="cp037", *, decimals="decimal",
                  record_length=None, rdw="big", rdw_adjust=0, skip_header=0, skip_footer=0,
                  float="hfp", trim="right", fillers=False, errors="raise", threads=None, edited="number",
                  decimal_point="period", numbers="strict", controls="keep", comp5="big", code_page=None,
                  group_text=None):
        """Every record of source (a path or a binary file) as a
        pandas.DataFrame, one column per CSV column, named as in the CSV.

        Each column's dtype comes from the layout, never from the values:
        integers that fit 64 bits as nullable Int64 (wider ones as int
        objects); numbers with digits after the point as decimal.Decimal
        objects, or float64 with decimals="float"; COMP-1 / COMP-2 as
        float64; text as str objects. Invalid data is missing (<NA>, None,
        NaN). Records are decoded straight into the columns, without the GIL,
        by `threads` threads (default: up to 4 of the processors this
        process may use); errors as for read."""
        return self._frame(source, raise_errors=_errors(errors), decimals=decimals, encoding=encoding,
                           float=float, trim=trim, fillers=fillers, record_format=record_format,
                           record_length=record_length, rdw=rdw, rdw_adjust=rdw_adjust,
                           skip_header=skip_header, skip_footer=skip_footer, threads=threads, edited=edited,
                           decimal_point=decimal_point, numbers=numbers, controls=controls, comp5=comp5,
                           code_page=code_page, group_text=group_text)

    def _frame(self, source, *, raise_errors=True, decimals="decimal", encoding="cp037", float="hfp",
               trim="right", fillers=False, record_format="F", record_length=None, rdw="big",
               rdw_adjust=0, skip_header=0, skip_footer=0, limit=None, name=None, first_record=1,
               first_offset=0, threads=None, edited="number", decimal_point="period", numbers="strict",
               controls="keep", comp5="big", code_page=None, group_text=None):
        """to_pandas, and a part of a file for trolvane.dask: at most limit
        bytes, messages naming name, its first record numbered first_record
        and its first byte at first_offset."""
        import pandas as pd
        if decimals not in ("decimal", "float"):
            raise ValueError(f"decimals must be 'decimal' or 'float', not {decimals!r}")
        more = _more(encoding, edited, decimal_point, numbers, controls, comp5, code_page, group_text)
        f, owned, opened_name = _open(source)
        try:
            names, arrays, types = self._layout.read_columns(
                f, name or opened_name, raise_errors, decimals == "float", encoding, float, trim,
                fillers, record_format, record_length, rdw, rdw_adjust, skip_header, skip_footer,
                limit, first_record, first_offset, _size_hint(f), _threads(threads), more)
        finally:
            if owned:
                f.close()
        data = {}
        for n, a, t in zip(names, arrays, types):
            data[n] = pd.arrays.IntegerArray(a[0], a[1]) if t == "Int64" else a
        return pd.DataFrame(data, copy=False)
