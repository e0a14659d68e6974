"""trolvane.Copybook: records decoded by a COBOL copybook."""
import io
import os
import warnings
from typing import NamedTuple

from . import _core
from ._errors import CopybookError, CopybookWarning, InvalidDataError, InvalidDataWarning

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


def _iterate(records, f, invalid="ignore", name=None):
    try:
        yield from records
        _tell_invalid(records.invalid, records.count, invalid, name, 4)
    finally:
        if f is not None:
            f.close()


# ---- the output controls: names=, as_text=, columns=, invalid=, dtype=

def _invalid(invalid):
    if invalid not in ("warn", "raise", "ignore"):
        raise ValueError(f"invalid must be 'warn', 'raise' or 'ignore', not {invalid!r}")
    return invalid


def _name_list(value, what):
    """None, one name or an iterable of names: None or a list of str."""
    if value is None:
        return None
    names = [value] if isinstance(value, str) else list(value)
    for n in names:
        if not isinstance(n, str):
            raise TypeError(f"{what} takes names (str), not {type(n).__name__}")
    return names


def _tell_invalid(seen, count, invalid, name, stacklevel):
    """Warns of, or raises for, the invalid field data one call found.
    seen: (fields, records, first record, its field); count: records read."""
    fields, records, first_record, field = seen
    if not fields or invalid == "ignore":
        return
    where = f"{name}: " if name else ""
    at = f"record {first_record}: " if name else ""
    if invalid == "raise":
        raise InvalidDataError(f"{where}{at}{field} holds invalid data", name, first_record, field)
    text = (f"{where}{fields} field{'s' if fields != 1 else ''} of {records} record{'s' if records != 1 else ''} "
            f"hold{'s' if fields == 1 else ''} invalid data, read as missing; the first: "
            f"{'record %d ' % first_record if name else ''}{field}")
    if count and 2 * records > count:
        text += ("; more than half of the records: check the record length, the encoding and that the "
                 "copybook is the file's")
    warnings.warn(text, InvalidDataWarning, stacklevel=stacklevel)


def _integer_range(field):
    """The least and the most an integer field can hold, by its bytes (None: not an integer field)."""
    if field.kind in ("zoned", "packed") and field.scale <= 0:
        digits = 2 * field.length - 1 if field.kind == "packed" else field.digits
        most = (10 ** digits - 1) * 10 ** -field.scale
        return (-most if field.signed else 0), most
    if field.kind == "binary" and field.scale <= 0:
        bits = 8 * field.length
        low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if field.signed else (0, (1 << bits) - 1)
        return low * 10 ** -field.scale, high * 10 ** -field.scale
    return None


def _apply_dtypes(frame, dtype, fields):
    """dtype={column: dtype} where the dtype can hold the column's values:
    an integer dtype takes integer fields whose range it covers."""
    import numpy as np
    import pandas as pd
    for column, wanted in dtype.items():
        if column not in frame.columns:
            raise ValueError(f"dtype: no column {column!r} in the frame")
        target = pd.api.types.pandas_dtype(wanted)
        field = fields.get(column)
        if field is not None and pd.api.types.is_integer_dtype(target) and field.kind not in ("text", "national"):
            span = _integer_range(field)
            if span is None:
                raise ValueError(f"dtype {wanted} cannot hold {column}: its values are not integers")
            info = np.iinfo(getattr(target, "numpy_dtype", target))
            if span[0] < info.min or span[1] > info.max:
                raise ValueError(f"dtype {wanted} cannot hold {column}: its values go from {span[0]} to {span[1]}")
        try:
            frame[column] = frame[column].astype(target)
        except (TypeError, ValueError) as e:
            raise ValueError(f"dtype {wanted} cannot hold {column}: {e}") from e
    return frame


def _rebuild(text, record, source_format, binary_size, name, sync_align="natural", occurs_map=None):
    return Copybook(text, record, source_format=source_format, binary_size=binary_size, name=name,
                    sync_align=sync_align, occurs_map=occurs_map)


class Copybook:
    """A COBOL copybook, parsed and laid out once; decodes records by it.

    Copybook(text, record=None, *, source_format=None, binary_size="2-4-8",
             sync_align="natural", occurs_map=None, name="RECORD")

    text: the copybook's source. record: the 01 (or 77) level to lay out
    when there are several (default: the first). source_format: "fixed" or
    "free" (default: detected). binary_size: "2-4-8" (COMP of 1-4 digits in
    2 bytes, 5-9 in 4, 10-18 in 8), "1-2-4-8" (byte-storage mode) or
    "1-2-3-4-5-6-7-8" (the fewest bytes that hold the digits). sync_align:
    where SYNC puts binary items, "natural" (on their own size), "4" (on at
    most 4 bytes) or "none". occurs_map: {table: {value: count}} for OCCURS
    DEPENDING ON tables whose counter is a text field (a value not in the
    map makes the table invalid data). name: the record's name when the
    copybook starts below level 01.

    Raises CopybookError (with line and column) for anything it cannot read
    for certain; warns CopybookWarning once for each thing it reads other
    than as written (SIGN SEPARATE on a picture without S) and when it falls
    back to the other source format. A Copybook is immutable, may be shared by threads, and
    pickles (its text and options), so it can be sent to Dask workers.
    decode (a record of 4 KiB or more), read and to_pandas release the GIL
    while they decode, as each says; the other calls hold it.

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

    def __init__(self, text, record=None, *, source_format=None, binary_size="2-4-8", sync_align="natural",
                 occurs_map=None, name="RECORD"):
        if not isinstance(text, str):
            raise TypeError("text must be str, not " + type(text).__name__)
        maps = []
        for table, counts in (occurs_map or {}).items():
            if not isinstance(counts, dict):
                raise TypeError(f"occurs_map[{table!r}] must be a dict of values to counts")
            for value, count in counts.items():
                if not isinstance(count, int) or isinstance(count, bool) or not 0 <= count <= 1 << 30:
                    raise ValueError(f"occurs_map[{table!r}][{value!r}] must be a count, not {count!r}")
            maps.append((table, list(counts.items())))
        self._args = (text, record, source_format, binary_size, name, sync_align, occurs_map)
        try:
            self._layout = _core.Layout(text, record, source_format or "auto", binary_size, sync_align, maps, name)
        except CopybookError:
            path = text.strip()
            if path and "\n" not in path and os.path.isfile(path):
                raise CopybookError(f"{path!r} is the name of a file, not a copybook's text: use "
                                    f"Copybook.from_file({path!r})") from None
            raise
        for message, line, column in self._layout.warnings():
            warnings.warn(CopybookWarning(message, line, column), stacklevel=2)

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

    def columns(self, fillers=False, names="cobol"):
        """The CSV / DataFrame column names, in order (names="snake": as
        snake_case, "ORD-ID" as "ord_id")."""
        return [c[0] for c in self._layout.columns(fillers, names)]

    def describe(self):
        """The computed layout as trolvane-copybook --layout prints it."""
        return self._layout.describe()

    def decode(self, record, *, encoding="cp037", float="hfp", trim="right", fillers=False, names="cobol",
               as_text=None, invalid="warn", edited="number", decimal_point="period", numbers="strict",
               controls="keep", comp5="big", code_page=None, group_text=None):
        """One record (bytes-like) as a dict nested like the JSON lines output:
        {record name: {field: value, group: {...}, table: [...]}}. Numbers are
        int, or decimal.Decimal when the picture has digits after the point
        (edited fields read as numbers too); float only for COMP-1 / COMP-2;
        text is str. Invalid data, and fields past the end of a short record,
        are None.

        names="snake": keys in snake_case ("ORD-ID" as "ord_id"). as_text: a
        name or names of zoned or packed fields given as the str of their
        digits, leading zeros kept ("00123"). invalid="warn" (the default):
        invalid field data gives one InvalidDataWarning; "raise": an
        InvalidDataError naming the field; "ignore": nothing.

        A record of 4096 bytes or more is decoded without the GIL (the dict
        is then built with it); a smaller one holds the GIL throughout."""
        _invalid(invalid)
        more = _more(encoding, edited, decimal_point, numbers, controls, comp5, code_page, group_text)
        value, seen = self._layout.decode(record, encoding, float, trim, fillers, names,
                                          _name_list(as_text, "as_text"), more)
        _tell_invalid(seen, 1, invalid, None, 3)
        return value

    def read(self, source, record_format="F", encoding="cp037", *, record_length=None, rdw="big",
             rdw_adjust=0, skip_header=0, skip_footer=0, float="hfp", trim="right", fillers=False,
             errors="raise", names="cobol", as_text=None, invalid="warn", edited="number",
             decimal_point="period", numbers="strict", controls="keep", comp5="big", code_page=None,
             group_text=None):
        """Iterates over the records of source (a path or a binary file) as
        dicts (see decode), streaming: memory stays bounded by a block and a
        record whatever the file's size.

        errors="raise": a malformed record (cut short, a bad RDW or BDW)
        raises RecordError with the file name, record number and byte offset.
        errors="null": it is read as far as it goes (missing fields None), a
        framing error ends the records, and one RecordWarning says how many.
        A file opened here is closed when the iteration ends.

        names, as_text and invalid as for decode: with invalid="warn" one
        InvalidDataWarning comes at the end of the records; "raise" raises
        InvalidDataError (file name, record number, field) at the first.

        The file is read with the GIL held (its own read may release it); the
        records read are framed and decoded without the GIL, about 1 MiB of
        values at a time, and each dict is built with it as it is handed
        out."""
        raise_errors = _errors(errors)
        _invalid(invalid)
        more = _more(encoding, edited, decimal_point, numbers, controls, comp5, code_page, group_text)
        f, owned, name = _open(source)
        try:
            records = self._layout.reader(f, name, raise_errors, encoding, float, trim, fillers,
                                          record_format, record_length, rdw, rdw_adjust, skip_header,
                                          skip_footer, None, 1, 0, names, _name_list(as_text, "as_text"),
                                          invalid == "raise", more)
        except BaseException:
            if owned:
                f.close()
            raise
        return _iterate(records, f if owned else None, invalid, name)

    def to_pandas(self, source, record_format="F", encoding="cp037", *, decimals="decimal",
                  record_length=None, rdw="big", rdw_adjust=0, skip_header=0, skip_footer=0,
                  float="hfp", trim="right", fillers=False, errors="raise", threads=None, names="cobol",
                  as_text=None, columns=None, nrows=None, dtype=None, invalid="warn", edited="number",
                  decimal_point="period", numbers="strict", controls="keep", comp5="big", code_page=None,
                  group_text=None):
        """Every record of source (a path or a binary file) as a
        pandas.DataFrame, one column per CSV column, named as in the CSV.

        Each column's dtype comes from the layout, never from the values:
        integers that fit 64 bits as nullable Int64 (wider ones as int
        objects); numbers with digits after the point as decimal.Decimal
        objects, or float64 with decimals="float", or with decimals="scaled"
        as the nullable Int64 of their unscaled value (12.05 as 1205; each
        such column's scale in df.attrs["scales"], {name: scale}; exact, no
        object per value; numbers of more than 18 digits stay Decimal);
        COMP-1 / COMP-2 as
        float64; text as str objects. Invalid data is missing (<NA>, None,
        NaN). Records are framed and decoded straight into the columns
        without the GIL, by `threads` threads (default: up to 4 of the
        processors this process may use); the file is read, and the str,
        Decimal and int objects are made, with the GIL held, while the
        records after are decoded. errors as for read.

        names="snake": column names in snake_case, so df.ord_id works.
        as_text: zoned or packed fields as str of their digits (object
        dtype), leading zeros kept. columns: the only columns decoded (names
        as for as_text, in layout order; the others are not decoded at all).
        nrows: at most that many records, none read past them. dtype:
        {column: dtype} applied where the dtype can hold the column's values
        (an integer dtype must cover the field's range), else ValueError.
        invalid as for read, the warning after the frame is made."""
        _invalid(invalid)
        if nrows is not None and (not isinstance(nrows, int) or nrows < 0):
            raise ValueError(f"nrows must be an int of at least 0, not {nrows!r}")
        frame = self._frame(source, raise_errors=_errors(errors), decimals=decimals, encoding=encoding,
                            float=float, trim=trim, fillers=fillers, record_format=record_format,
                            record_length=record_length, rdw=rdw, rdw_adjust=rdw_adjust,
                            skip_header=skip_header, skip_footer=skip_footer, threads=threads, names=names,
                            as_text=_name_list(as_text, "as_text"), columns=_name_list(columns, "columns"),
                            nrows=nrows, invalid=invalid, edited=edited, decimal_point=decimal_point,
                            numbers=numbers, controls=controls, comp5=comp5, code_page=code_page,
                            group_text=group_text)
        if dtype:
            fields = {f[0]: Field(*f) for f in self._layout.columns(fillers, names)}
            frame = _apply_dtypes(frame, dtype, fields)
        return frame

    def _frame(self, source, *, raise_errors=True, decimals="decimal", encoding="cp037", float="hfp",
               trim="right", fillers=False, record_format="F", record_length=None, rdw="big",
               rdw_adjust=0, skip_header=0, skip_footer=0, limit=None, name=None, first_record=1,
               first_offset=0, threads=None, names="cobol", as_text=None, columns=None, nrows=None,
               invalid="ignore", edited="number", decimal_point="period", numbers="strict", controls="keep",
               comp5="big", code_page=None, group_text=None):
        """to_pandas, and a part of a file for trolvane.dask: at most limit
        bytes, messages naming name, its first record numbered first_record
        and its first byte at first_offset. source None: the frame of no
        records, from the layout alone (trolvane.dask's metadata); the
        options are checked all the same."""
        import pandas as pd
        if decimals not in ("decimal", "float", "scaled"):
            raise ValueError(f"decimals must be 'decimal', 'float' or 'scaled', not {decimals!r}")
        more = _more(encoding, edited, decimal_point, numbers, controls, comp5, code_page, group_text)
        threads = _threads(threads)
        f, owned, opened_name = _open(source) if source is not None else (None, False, "")
        try:
            column_names, arrays, types, seen = self._layout.read_columns(
                f, name or opened_name, raise_errors, decimals, encoding, float, trim,
                fillers, record_format, record_length, rdw, rdw_adjust, skip_header, skip_footer,
                limit, first_record, first_offset, _size_hint(f) if f is not None else 0, threads, names,
                as_text, columns, nrows, more)
        finally:
            if owned:
                f.close()
        data, scales = {}, {}
        for n, a, t in zip(column_names, arrays, types):
            if t.startswith("scaled:"):
                scales[n] = int(t[7:])
            data[n] = pd.arrays.IntegerArray(a[0], a[1]) if t == "Int64" or n in scales else a
        frame = pd.DataFrame(data, copy=False)
        if decimals == "scaled":
            frame.attrs["scales"] = scales
        _tell_invalid(seen, len(frame), invalid, name or opened_name, 4)
        return frame
