"""trolvane.Copybook: records decoded by a COBOL copybook."""
import io
import os
import warnings
from typing import NamedTuple

from . import _core
from ._errors import (CopybookError, CopybookWarning, InvalidDataError, InvalidDataWarning, SegmentError,
                      SegmentWarning)

_FRAMING = ("record_format", "record_length", "rdw", "rdw_adjust", "skip_header", "skip_footer")
# The options of how records are framed, compressed and told apart, beyond
# _FRAMING, with their defaults.
_STRUCTURE = dict(record_length_field=None, record_length_adjust=0, record_start_offset=0, record_end_offset=0,
                  variable_occurs=False, compression="auto", segment_field=None, segment=None, segment_only=None,
                  segment_parent=None)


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


class _Inputs:
    """The (binary file, name) of each of a call's inputs (a path or a binary
    file, or a list of them), in turn: the first opened at once, so that a
    missing file is told by the call, each other when it is taken; each one
    opened here is closed when the next is taken, at the end, or by close()."""

    def __init__(self, source, name=None):
        self._items = list(source) if isinstance(source, (list, tuple)) else [source]
        if not self._items:
            raise ValueError("source is an empty list: no input to read")
        self._at = 0
        self._open = _open(self._items[0])
        if name is not None:
            self._open = (self._open[0], self._open[1], name)
        self.first = self._open  # (file, opened here, name) of the first input

    def __iter__(self):
        return self

    def __next__(self):
        if self._at > 0:
            self.close()
        if self._at >= len(self._items):
            raise StopIteration
        if self._open is None:
            self._open = _open(self._items[self._at])
        self._at += 1
        return self._open[0], self._open[2]

    def close(self):
        if self._open is not None:
            f, owned, _ = self._open
            self._open = None
            if owned:
                f.close()


def _int(value, what, low, high):
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{what} {value} is out of range ({low} to {high})")
    return value


def _text(value, what):
    """A segment value or an ITEM: str (an int is taken as its digits)."""
    if isinstance(value, int) and not isinstance(value, bool):
        return str(value)
    if not isinstance(value, str):
        raise TypeError(f"{what} takes str, not {type(value).__name__}")
    return value


def _pairs(value, what, form, last):
    """A dict {A: B}, or a list of "A:B" strings split at their last colon
    (last; A may then be empty) or their first: a list of (A, B)."""
    if isinstance(value, dict):
        return [(_text(a, what), _text(b, what)) for a, b in value.items()]
    if isinstance(value, str):
        value = [value]
    out = []
    for v in value:
        v = _text(v, what)
        colon = v.rfind(":") if last else v.find(":")
        if colon < 0 or colon + 1 == len(v) or (colon == 0 and not last):
            raise ValueError(f"{what} takes {form}, not '{v}'")
        out.append((v[:colon], v[colon + 1:]))
    return out


def _structure(record_format="F", record_length=None, record_length_field=None, record_length_adjust=0,
               record_start_offset=0, record_end_offset=0, variable_occurs=False, compression="auto",
               segment_field=None, segment=None, segment_only=None, segment_parent=None):
    """The framing, compression and segment options as the core takes them,
    checked as trolvane-copybook checks its options (the same words, the
    keywords' names for the options')."""
    s = {"compression": compression}
    if record_length_field is not None:
        if not isinstance(record_length_field, str):
            raise TypeError(f"record_length_field must be a str, not {type(record_length_field).__name__}")
        if record_format != "F":
            raise ValueError("record_length_field applies to record_format F")
        if record_length is not None:
            raise ValueError("record_length_field and record_length cannot both be given")
        s["record_length_field"] = record_length_field
    s["record_length_adjust"] = _int(record_length_adjust, "record_length_adjust", -(16 << 20), 16 << 20)
    if record_length_adjust and record_length_field is None:
        raise ValueError("record_length_adjust needs record_length_field")
    s["record_start_offset"] = _int(record_start_offset, "record_start_offset", 0, 65535)
    s["record_end_offset"] = _int(record_end_offset, "record_end_offset", 0, 65535)
    if variable_occurs:
        if record_length is not None:
            raise ValueError("variable_occurs takes each record's length from its counts, not record_length")
        if record_format != "F" or record_length_field is not None:
            raise ValueError("variable_occurs applies to record_format F")
        s["variable_occurs"] = True
    if segment_field is not None:
        if not isinstance(segment_field, str):
            raise TypeError(f"segment_field must be a str, not {type(segment_field).__name__}")
        if not segment_field:
            raise ValueError("segment_field needs a name")
        s["segment_field"] = segment_field
    if segment is not None:
        s["segment"] = _pairs(segment, "segment", "VALUE:ITEM", True)
    if segment_only is not None:
        only = segment_only.split(",") if isinstance(segment_only, str) else list(segment_only)
        s["segment_only"] = [_text(v, "segment_only") for v in only]
    if segment_field is None and (s.get("segment") or s.get("segment_only")):
        raise ValueError(("segment" if s.get("segment") else "segment_only") + " needs segment_field")
    if segment_parent is not None:
        s["segment_parent"] = _pairs(segment_parent, "segment_parent", "CHILD:PARENT", False)
        if not s.get("segment"):
            raise ValueError("segment_parent needs segment")
    return s


def _tell_segments(report, strict, stacklevel):
    """Warns of, or with strict raises for, the records the segment options
    could not place: those with no parent record before them (left out), and
    those of no segment (their shared fields read)."""
    lines = []
    orphans = report["orphans"]
    if orphans:
        name, record, offset, child, parent = report["orphans_told"][0]
        lines.append(f"{orphans} record{'s' if orphans != 1 else ''} with no parent record before "
                     f"{'them' if orphans != 1 else 'it'} left out (segment_parent); the first: {name}: "
                     f"record {record} at byte {offset}: a record of {child} with no {parent} record before it")

    def records(n):
        return f"{n} record{'s' if n != 1 else ''}"
    for value, n in report["unknown"]:
        lines.append(f"{records(n)} of segment '{value}' with no segment entry (the shared fields read)")
    if report["unknown_other"]:
        lines.append(f"{records(report['unknown_other'])} of further segments with no segment entry "
                     "(the shared fields read)")
    if report["no_value"]:
        lines.append(f"{records(report['no_value'])} whose segment_field holds no valid value "
                     "(the shared fields read)")
    if not lines:
        return
    text = "; ".join(lines)
    if strict:
        raise SegmentError(text)
    warnings.warn(text, SegmentWarning, stacklevel=stacklevel)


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


def _iterate(records, inputs, invalid="ignore", strict=False):
    try:
        yield from records
        report = records.report
        # (warned at the caller's line that took the last record)
        _tell_invalid(records.invalid, records.count, invalid, report["invalid_name"] or inputs.first[2], 3)
        _tell_segments(report, strict, 3)
    finally:
        inputs.close()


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


def _unscaled(series, scale, target):
    """A decimals="scaled" column (its unscaled Int64) as the values it
    stands for, in target: floats divided by its power of ten, any other
    dtype from the exact Decimal values."""
    import decimal
    import pandas as pd
    if pd.api.types.is_float_dtype(target):
        return series.astype("float64").div(10 ** scale).astype(target)
    values = [None if v is pd.NA else decimal.Decimal(int(v)).scaleb(-scale) for v in series]
    return pd.Series(values, index=series.index, dtype=object).astype(target)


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
        scales = frame.attrs.get("scales", {})
        try:
            if column in scales:
                frame[column] = _unscaled(frame[column], scales.pop(column), target)
            else:
                frame[column] = frame[column].astype(target)
        except (TypeError, ValueError) as e:
            raise ValueError(f"dtype {wanted} cannot hold {column}: {e}") from e
    return frame


def _dataframe(names, arrays, types, orphans, scaled):
    """A frame of the core's columns (Int64 and "scaled:S": values and
    mask), without the rows of orphans; scaled (decimals="scaled"): each
    scaled column's scale in attrs["scales"]."""
    import pandas as pd
    data, scales = {}, {}
    for n, a, t in zip(names, arrays, types):
        if t.startswith("scaled:"):
            scales[n] = int(t[7:])
        data[n] = pd.arrays.IntegerArray(a[0], a[1]) if t == "Int64" or n in scales else a
    frame = pd.DataFrame(data, copy=False)
    if len(orphans):
        frame = frame.drop(index=orphans).reset_index(drop=True)
    if scaled:
        frame.attrs["scales"] = scales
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
    record_format="F" ("V", "VB", "VS", "VBS", "L"), record_length=None (F:
    the layout's length; L: what short lines are padded to), rdw="big"
    ("little"), rdw_adjust=0, skip_header=0, skip_footer=0 (bytes),
    record_length_field=None with record_length_adjust=0,
    record_start_offset=0, record_end_offset=0, variable_occurs=False,
    compression="auto" ("none"), segment_field=None, segment=None,
    segment_only=None, segment_parent=None and strict=False (see read).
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
             group_text=None, record_length_field=None, record_length_adjust=0, record_start_offset=0,
             record_end_offset=0, variable_occurs=False, compression="auto", segment_field=None, segment=None,
             segment_only=None, segment_parent=None, strict=False):
        """Iterates over the records of source (a path or a binary file, or a
        list of them: the records of each in turn, each framed on its own) as
        dicts (see decode), streaming: memory stays bounded by a block and a
        record whatever the file's size. A gzip or bzip2 file (told by its
        first bytes; compression="none": read as it is) is decompressed as it
        is read.

        errors="raise": a malformed record (cut short, a bad RDW or BDW)
        raises RecordError with the file name, record number and byte offset.
        errors="null": it is read as far as it goes (missing fields None), a
        framing error ends the records, and one RecordWarning says how many.
        A file opened here is closed when the iteration ends.

        names, as_text and invalid as for decode: with invalid="warn" one
        InvalidDataWarning comes at the end of the records; "raise" raises
        InvalidDataError (file name, record number, field) at the first.

        segment_field and segment: each record is read by the ITEM its
        segment value names, the dict without the other alternatives' keys.
        segment_parent: one dict per tree, shaped as trolvane-copybook's
        JSON lines (each child kind's records in a list named after its ITEM,
        inside the parent ITEM's dict). Records with no parent before them
        (left out) and records of no segment give one SegmentWarning at the
        end; strict=True raises SegmentError there instead.

        The file is read with the GIL held (its own read may release it); the
        records read are framed and decoded without the GIL, about 1 MiB of
        values at a time, and each dict is built with it as it is handed
        out."""
        raise_errors = _errors(errors)
        _invalid(invalid)
        more = _more(encoding, edited, decimal_point, numbers, controls, comp5, code_page, group_text)
        structure = _structure(record_format, record_length, record_length_field, record_length_adjust,
                               record_start_offset, record_end_offset, variable_occurs, compression,
                               segment_field, segment, segment_only, segment_parent)
        inputs = _Inputs(source)
        try:
            records = self._layout.reader(inputs, raise_errors, encoding, float, trim, fillers,
                                          record_format, record_length, rdw, rdw_adjust, skip_header,
                                          skip_footer, None, 1, 0, names, _name_list(as_text, "as_text"),
                                          invalid == "raise", more, structure)
        except BaseException:
            inputs.close()
            raise
        return _iterate(records, inputs, invalid, strict)

    def to_pandas(self, source, record_format="F", encoding="cp037", *, decimals="decimal",
                  record_length=None, rdw="big", rdw_adjust=0, skip_header=0, skip_footer=0,
                  float="hfp", trim="right", fillers=False, errors="raise", threads=None, names="cobol",
                  as_text=None, columns=None, nrows=None, dtype=None, invalid="warn", edited="number",
                  decimal_point="period", numbers="strict", controls="keep", comp5="big", code_page=None,
                  group_text=None, record_length_field=None, record_length_adjust=0, record_start_offset=0,
                  record_end_offset=0, variable_occurs=False, compression="auto", segment_field=None,
                  segment=None, segment_only=None, segment_parent=None, strict=False):
        """Every record of source (a path or a binary file, or a list of
        them, as for read) as a pandas.DataFrame, one column per CSV column,
        named as in the CSV.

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
        invalid as for read, the warning after the frame is made.

        With segment_field and segment, one wide frame: every alternative's
        columns (with 01 records, every record's), those a record's segment
        leaves out missing. segment_parent is refused: trees need read() or
        to_pandas_segments. strict as for read."""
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
                            group_text=group_text, record_length_field=record_length_field,
                            record_length_adjust=record_length_adjust, record_start_offset=record_start_offset,
                            record_end_offset=record_end_offset, variable_occurs=variable_occurs,
                            compression=compression, segment_field=segment_field, segment=segment,
                            segment_only=segment_only, segment_parent=segment_parent, strict=strict)
        if dtype:
            fields = {f[0]: Field(*f) for f in self._layout.columns(fillers, names)}
            frame = _apply_dtypes(frame, dtype, fields)
        return frame

    def to_pandas_segments(self, source, record_format="F", encoding="cp037", *, decimals="decimal",
                           record_length=None, rdw="big", rdw_adjust=0, skip_header=0, skip_footer=0,
                           float="hfp", trim="right", fillers=False, errors="raise", threads=None,
                           names="cobol", as_text=None, columns=None, nrows=None, invalid="warn",
                           edited="number", decimal_point="period", numbers="strict", controls="keep",
                           comp5="big", code_page=None, group_text=None, record_length_field=None,
                           record_length_adjust=0, record_start_offset=0, record_end_offset=0,
                           variable_occurs=False, compression="auto", segment_field=None, segment=None,
                           segment_only=None, segment_parent=None, strict=False):
        """The records of source by kind: a dict from each segment value of
        segment (in the order given) to a DataFrame of the shared columns and
        its ITEM's columns only (with 01 records, its record's), its records
        in input order; values read by one ITEM share one frame. None: the
        frame of the records of no segment (shared columns), when there are
        some. Each frame starts with "_record", the record's number in the
        input (counted on through a list of paths, so numbers stay unique),
        and with segment_parent "_parent", the number of the record it
        belongs to (<NA> for roots), so that the frames join back into the
        trees; records with no parent before them are left out. Needs
        segment_field and segment; the other options as for to_pandas
        (decimals="scaled": each frame's df.attrs["scales"] holds the scales
        of its own columns)."""
        if segment_field is None or not segment:
            raise ValueError("to_pandas_segments needs segment_field and segment")
        _invalid(invalid)
        if nrows is not None and (not isinstance(nrows, int) or nrows < 0):
            raise ValueError(f"nrows must be an int of at least 0, not {nrows!r}")
        return self._frame(source, raise_errors=_errors(errors), decimals=decimals, encoding=encoding,
                           float=float, trim=trim, fillers=fillers, record_format=record_format,
                           record_length=record_length, rdw=rdw, rdw_adjust=rdw_adjust,
                           skip_header=skip_header, skip_footer=skip_footer, threads=threads, names=names,
                           as_text=_name_list(as_text, "as_text"), columns=_name_list(columns, "columns"),
                           nrows=nrows, invalid=invalid, edited=edited, decimal_point=decimal_point,
                           numbers=numbers, controls=controls, comp5=comp5, code_page=code_page,
                           group_text=group_text, record_length_field=record_length_field,
                           record_length_adjust=record_length_adjust, record_start_offset=record_start_offset,
                           record_end_offset=record_end_offset, variable_occurs=variable_occurs,
                           compression=compression, segment_field=segment_field, segment=segment,
                           segment_only=segment_only, segment_parent=segment_parent, strict=strict,
                           by_kind=True)

    def _frame(self, source, *, raise_errors=True, decimals="decimal", encoding="cp037", float="hfp",
               trim="right", fillers=False, record_format="F", record_length=None, rdw="big",
               rdw_adjust=0, skip_header=0, skip_footer=0, limit=None, name=None, first_record=1,
               first_offset=0, threads=None, names="cobol", as_text=None, columns=None, nrows=None,
               invalid="ignore", edited="number", decimal_point="period", numbers="strict", controls="keep",
               comp5="big", code_page=None, group_text=None, strict=False, by_kind=False, **structure):
        """to_pandas (by_kind: to_pandas_segments), and a part of a file for
        trolvane.dask: at most limit bytes, messages naming name, its first
        record numbered first_record and its first byte at first_offset.
        source None: the frame of no records, from the layout alone
        (trolvane.dask's metadata); the options are checked all the same.
        structure: the options of _STRUCTURE."""
        if decimals not in ("decimal", "float", "scaled"):
            raise ValueError(f"decimals must be 'decimal', 'float' or 'scaled', not {decimals!r}")
        more = _more(encoding, edited, decimal_point, numbers, controls, comp5, code_page, group_text)
        structure = _structure(record_format, record_length, **structure)
        if "segment_parent" in structure and not by_kind:
            raise ValueError("segment_parent puts records into trees, which one DataFrame cannot hold: "
                             "read() gives them as trolvane-copybook's JSON lines do, to_pandas_segments as "
                             "a frame per segment")
        threads = _threads(threads)
        inputs = _Inputs(source, name) if source is not None else None
        try:
            frames, seen, report = self._layout.read_columns(
                inputs, raise_errors, decimals, encoding, float, trim,
                fillers, record_format, record_length, rdw, rdw_adjust, skip_header, skip_footer,
                limit, first_record, first_offset, _size_hint(inputs.first[0]) if inputs else 0, threads, names,
                as_text, columns, nrows, more, structure, by_kind)
        finally:
            if inputs:
                inputs.close()
        made = [(keys, _dataframe(n, a, t, o, decimals == "scaled")) for keys, n, a, t, o in frames]
        rows = sum(len(f) for _, f in made)
        _tell_invalid(seen, rows, invalid, report["invalid_name"] or (inputs.first[2] if inputs else ""), 4)
        _tell_segments(report, strict, 4)
        if not by_kind:
            return made[0][1]
        out = {}
        for keys, frame in made:
            for k in keys:
                if k is not None or len(frame):
                    out[k] = frame
        return out
