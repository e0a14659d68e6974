import mmap
import os
from decimal import Decimal
from typing import Any, BinaryIO, Dict, Iterable, Iterator, List, Literal, Mapping, NamedTuple, Optional, Union

import pandas

# What the functions taking bytes accept: any contiguous bytes-like object.
Buffer = Union[bytes, bytearray, memoryview, mmap.mmap]
# A path, or a binary file open for reading (anything with readinto or read).
Source = Union[str, bytes, os.PathLike, BinaryIO]
# A decoded value: text, an integer, an exact decimal, a COMP-1 / COMP-2
# float, None for invalid data; groups are dicts, OCCURS tables lists.
Value = Union[str, int, Decimal, float, None, Dict[str, Any], List[Any]]

Encoding = str  # "cp037" (default), "cp1047", "cp500", "cp273", ..., "cp1140" ... "cp1149", "ascii"
RecordFormat = Literal["F", "V", "VB", "VS", "VBS", "L"]
# Where records come from: one input, or several read one after the other
# (each framed on its own).
Sources = Union[Source, List[Source]]
Compression = Literal["auto", "none"]
# segment: {"VALUE": "ITEM"} or ["VALUE:ITEM", ...]; segment_parent:
# {"CHILD": "PARENT"} or ["CHILD:PARENT", ...].
Pairs = Union[Mapping[str, str], List[str]]
Errors = Literal["raise", "null"]
# What invalid field data does: one InvalidDataWarning per call (the
# default), an InvalidDataError at the first, or nothing.
Invalid = Literal["warn", "raise", "ignore"]
# Column names and dict keys as written ("ORD-ID") or in snake_case ("ord_id").
Names = Literal["cobol", "snake"]
# Field or column names: one, or several. A name is a column's (CSV) name or
# an item's (every element of a table); case and '-' against '_' do not count.
FieldNames = Union[str, Iterable[str]]
Edited = Literal["number", "text"]
DecimalPoint = Literal["period", "comma"]
Numbers = Literal["strict", "lenient"]
Controls = Literal["keep", "blank", "drop"]
ByteOrder = Literal["big", "little"]
Path = Union[str, bytes, os.PathLike]

__version__: str

def convert(data: Buffer, reclen: Optional[int] = None, fill: Optional[bytes] = None) -> bytes:
    """Converts EBCDIC records with packed-decimal fields to ASCII, as the
    trolvane command does with a file: convert(d, 40) gives the bytes
    `trolvane F 40` writes for a file F holding d, convert(d) those of
    `trolvane F`.

    data: any bytes-like object (bytes, bytearray, memoryview, mmap).
    reclen: a line feed after every reclen input bytes; None or 0 for none.
        From 0 to 4294967295, else ValueError.
    fill: the single byte written for a 0x00 byte of text (a field still open
        at the end). None gives the command's rule: a blank when reclen is
        given, a NUL byte when it is not (b"\\0" with a reclen is
        `trolvane F 40 /NULL`).

    The conversion runs without the GIL; Ctrl-C raises KeyboardInterrupt.
    """

def convert_file(path: Union[str, bytes, os.PathLike], reclen: Optional[int] = None,
                 fill: Optional[bytes] = None) -> str:
    """Does what `trolvane PATH [RECLEN]` does and returns the output's name:
    PATH with "_ascii" in front of its first dot (after it when that dot is
    the first character), written unseen and put under that name whole,
    replacing an older file of that name only then. reclen and fill as for
    convert.

    Failures raise the command's message as a ConvertError (an OSError:
    .message is the message, .filename the file it names, .errno and
    .strerror what the system said; str() is "MESSAGE: STRERROR"):
    InputNotFoundError ("file PATH not found", also a FileNotFoundError),
    CreateError ("impossible to create file OUTPUT"), ReadError ("impossible
    to read file PATH"), WriteError ("impossible to write file OUTPUT"). After a failure no
    incomplete output is left. The run goes on without the GIL; Ctrl-C
    raises KeyboardInterrupt between blocks and removes the output being
    written.
    """

class Field(NamedTuple):
    """One elementary field of the layout (one per element of an OCCURS table)."""
    name: str      # the CSV column / pandas column name
    path: str      # every group from the record down, dotted
    offset: int    # from the record's start, every OCCURS DEPENDING ON table at its maximum
    length: int    # bytes
    kind: str      # "text", "national", "zoned", "packed", "binary", "float"
    digits: int
    scale: int     # digits after the implied point; negative for trailing P
    signed: bool
    filler: bool

class Copybook:
    """A COBOL copybook, parsed and laid out once; decodes records by it.

    text: the copybook's source. record: the 01 (or 77) level to lay out
    when there are several (default: the first). source_format: "fixed" or
    "free" (default: detected). binary_size: "2-4-8", "1-2-4-8"
    (byte-storage mode) or "1-2-3-4-5-6-7-8" (the fewest bytes).
    sync_align: "natural" (SYNC on the item's own size), "4" (at most 4)
    or "none". occurs_map: {table: {value: count}}, the counts of OCCURS
    DEPENDING ON tables whose counter is a text field. name: the record's
    name when the copybook starts below level 01. Raises CopybookError (with
    line and column). Immutable, shared by threads, pickles (its text and
    options). decode (a record of 4 KiB or more), read and to_pandas release
    the GIL while they decode, as each says; the other calls hold it.

    The decoding methods take trolvane-copybook's options with the same
    names and defaults: encoding="cp037", code_page=None (a code page file
    of 256 code points, instead of encoding), float="hfp" ("ieee"),
    comp5="big" ("little"), trim="right" ("both", "none"),
    controls="keep" ("blank", "drop"), edited="number" ("text"),
    decimal_point="period" ("comma"), numbers="strict" ("lenient"),
    group_text=None (group names: each also a text column NAME-TEXT),
    fillers=False; to read files: record_format="F" ("V", "VB", "VS",
    "VBS", "L"), record_length=None (F: the layout's; L: what short lines
    are padded to), rdw="big" ("little"), rdw_adjust=0, skip_header=0,
    skip_footer=0, record_length_field=None (F: each record's length is
    this field's value) with record_length_adjust=0, record_start_offset=0,
    record_end_offset=0 (bytes around each record), variable_occurs=False
    (F: each record ends after its OCCURS DEPENDING ON tables' counted
    elements), compression="auto" (gzip and bzip2 told by their first
    bytes; "none"), segment_field=None, segment=None, segment_only=None,
    segment_parent=None (kinds of record and their trees), strict=False.
    """

    def __init__(self, text: str, record: Optional[str] = None, *,
                 source_format: Optional[Literal["fixed", "free"]] = None,
                 binary_size: Literal["2-4-8", "1-2-4-8", "1-2-3-4-5-6-7-8"] = "2-4-8",
                 sync_align: Literal["natural", "4", "none"] = "natural",
                 occurs_map: Optional[Dict[str, Dict[str, int]]] = None, name: str = "RECORD") -> None: ...
    @classmethod
    def from_file(cls, path: Union[str, os.PathLike], record: Optional[str] = None,
                  **options: Any) -> "Copybook":
        """The copybook in the file at path (UTF-8); a copybook that starts
        below level 01 gets a record named after the file."""
    @property
    def text(self) -> str:
        """The copybook's source, as given."""
    @property
    def record_length(self) -> int:
        """Bytes of a record, every OCCURS DEPENDING ON table at its maximum."""
    @property
    def fields(self) -> List[Field]:
        """Every elementary field in layout order (fillers included, with
        filler=True; one per OCCURS element)."""
    def columns(self, fillers: bool = False, names: Names = "cobol") -> List[str]:
        """The CSV / DataFrame column names, in order (names="snake": "ord_id")."""
    def describe(self) -> str:
        """The computed layout as trolvane-copybook --layout prints it."""
    def decode(self, record: Buffer, *, encoding: Encoding = "cp037",
               float: Literal["hfp", "ieee"] = "hfp",
               trim: Literal["right", "both", "none"] = "right",
               fillers: bool = False, names: Names = "cobol", as_text: Optional[FieldNames] = None,
               invalid: Invalid = "warn", edited: Edited = "number", decimal_point: DecimalPoint = "period",
               numbers: Numbers = "strict", controls: Controls = "keep", comp5: ByteOrder = "big",
               code_page: Optional[Path] = None,
               group_text: Optional[Union[str, List[str]]] = None) -> Dict[str, Value]:
        """One record as a dict nested like the JSON lines output:
        {record name: {field: value, group: {...}, table: [...]}}. Numbers are
        int, or decimal.Decimal when the picture has digits after the point
        (edited fields too, unless edited="text"); float only for COMP-1 /
        COMP-2; text is str. Invalid data, and fields past the end of a short
        record, are None (with numbers="lenient" a DISPLAY number of blanks
        too). A record of 4096 bytes or more is decoded without the GIL (the
        dict is built with it); a smaller one holds the GIL throughout.

        names="snake": keys in snake_case. as_text: zoned or packed fields
        given as the str of their digits, leading zeros kept ("00123").
        invalid="warn": invalid field data gives one InvalidDataWarning;
        "raise": InvalidDataError naming the field; "ignore": nothing."""
    def read(self, source: Sources, record_format: RecordFormat = "F", encoding: Encoding = "cp037", *,
             record_length: Optional[int] = None, rdw: Literal["big", "little"] = "big",
             rdw_adjust: int = 0, skip_header: int = 0, skip_footer: int = 0,
             float: Literal["hfp", "ieee"] = "hfp", trim: Literal["right", "both", "none"] = "right",
             fillers: bool = False, errors: Errors = "raise", names: Names = "cobol",
             as_text: Optional[FieldNames] = None, invalid: Invalid = "warn", edited: Edited = "number",
             decimal_point: DecimalPoint = "period", numbers: Numbers = "strict", controls: Controls = "keep",
             comp5: ByteOrder = "big", code_page: Optional[Path] = None,
             group_text: Optional[Union[str, List[str]]] = None,
             record_length_field: Optional[str] = None, record_length_adjust: int = 0,
             record_start_offset: int = 0, record_end_offset: int = 0, variable_occurs: bool = False,
             compression: Compression = "auto", segment_field: Optional[str] = None,
             segment: Optional[Pairs] = None, segment_only: Optional[Union[str, List[str]]] = None,
             segment_parent: Optional[Pairs] = None, strict: bool = False) -> Iterator[Dict[str, Value]]:
        """The records of source (a path or a binary file, or a list of
        them: each one's records in turn, each framed on its own) as dicts
        (see decode), streaming in bounded memory; a gzip or bzip2 input
        (told by its first bytes, compression="auto") is decompressed as it
        is read, and a corrupt or cut stream raises OSError naming the input
        and the compressed byte. errors="raise": a malformed record raises
        RecordError (file name, record number, byte offset); errors="null":
        it is read as far as it goes, a framing error ends the records, and
        one RecordWarning says how many. The file is read with the GIL held
        (its own read may release it); the records read are framed and
        decoded without the GIL, about 1 MiB of values at a time, and each
        dict is built with it as it is handed out. names, as_text as for
        decode; invalid="warn": one InvalidDataWarning at the end of the
        records, with the counts; "raise": InvalidDataError (file name,
        record number, field) at the first.

        Framing: record_format "L" (lines ended by LF or CR LF, short ones
        padded with blanks; text fields only), "VS" and "VBS" (spanned
        records); record_length_field (F: each record's length is this
        binary or zoned field's value, plus record_length_adjust);
        record_start_offset, record_end_offset (bytes before and after each
        record that are not part of it); variable_occurs (F: each record
        ends after its OCCURS DEPENDING ON tables' counted elements).

        segment_field names the field that tells each record's kind; segment
        ({"VALUE": "ITEM"} or ["VALUE:ITEM"]) the REDEFINES alternative or
        01 record its records are read by: a dict holds only that
        alternative's keys (the others' are left out), records of a value
        with no segment their shared fields. segment_only (a list or
        "A,B"): only the records of those values. segment_parent
        ({"CHILD": "PARENT"} or ["CHILD:PARENT"]): one dict per tree, as
        trolvane-copybook's JSON lines nest it (each child kind's records in
        a list named after the child ITEM inside the parent ITEM's dict, []
        when none). Records with no parent record before them (left out),
        of values with no segment, or whose segment_field holds no valid
        value: one SegmentWarning at the end of the records, or with
        strict=True a SegmentError there. The refusals of trolvane-copybook
        are ValueError with its words."""
    def to_pandas(self, source: Sources, record_format: RecordFormat = "F", encoding: Encoding = "cp037", *,
                  decimals: Literal["decimal", "float", "scaled"] = "decimal", record_length: Optional[int] = None,
                  rdw: Literal["big", "little"] = "big", rdw_adjust: int = 0, skip_header: int = 0,
                  skip_footer: int = 0, float: Literal["hfp", "ieee"] = "hfp",
                  trim: Literal["right", "both", "none"] = "right", fillers: bool = False,
                  errors: Errors = "raise", threads: Optional[int] = None, names: Names = "cobol",
                  as_text: Optional[FieldNames] = None, columns: Optional[FieldNames] = None,
                  nrows: Optional[int] = None, dtype: Optional[Mapping[str, Any]] = None,
                  invalid: Invalid = "warn", edited: Edited = "number",
                  decimal_point: DecimalPoint = "period", numbers: Numbers = "strict",
                  controls: Controls = "keep", comp5: ByteOrder = "big",
                  code_page: Optional[Path] = None,
                  group_text: Optional[Union[str, List[str]]] = None,
                  record_length_field: Optional[str] = None, record_length_adjust: int = 0,
                  record_start_offset: int = 0, record_end_offset: int = 0, variable_occurs: bool = False,
                  compression: Compression = "auto", segment_field: Optional[str] = None,
                  segment: Optional[Pairs] = None, segment_only: Optional[Union[str, List[str]]] = None,
                  segment_parent: Optional[Pairs] = None, strict: bool = False) -> pandas.DataFrame:
        """Every record of source as a DataFrame, one column per CSV column,
        each column's dtype from the layout: integers that fit 64 bits as
        nullable Int64 (wider ones as int objects), numbers with digits after
        the point as decimal.Decimal objects or, with decimals="float",
        float64, or with decimals="scaled" the nullable Int64 of their
        unscaled value (each column's scale in df.attrs["scales"]; more than
        18 digits stay Decimal); COMP-1 / COMP-2 as float64; text as str objects. Framed and
        decoded without the GIL by `threads` threads (default: up to 4); the
        file is read, and the str, Decimal and int objects are made, with the
        GIL held, while the records after are decoded.

        names="snake": column names in snake_case (df.ord_id). as_text: those
        fields as str of their digits (object dtype), leading zeros kept.
        columns: the only columns decoded, in layout order (the others are
        not decoded at all). nrows: at most that many records. dtype:
        {column: dtype} where the dtype can hold the column's values (an
        integer dtype must cover the field's range), else ValueError.
        invalid as for read, told once the frame is made.

        The framing, compression and segment options as for read. With
        segment_field and segment, one wide frame: every alternative's
        columns (with 01 records, every record's, a name two records share
        qualified as "RECORD.NAME"), those a record's kind leaves out
        missing. segment_parent is refused (ValueError naming read()'s JSON
        lines shape and to_pandas_segments); strict as for read."""
    def to_pandas_segments(self, source: Sources, record_format: RecordFormat = "F",
                           encoding: Encoding = "cp037", *,
                           decimals: Literal["decimal", "float", "scaled"] = "decimal",
                           record_length: Optional[int] = None, rdw: Literal["big", "little"] = "big",
                           rdw_adjust: int = 0, skip_header: int = 0, skip_footer: int = 0,
                           float: Literal["hfp", "ieee"] = "hfp",
                           trim: Literal["right", "both", "none"] = "right", fillers: bool = False,
                           errors: Errors = "raise", threads: Optional[int] = None, names: Names = "cobol",
                           as_text: Optional[FieldNames] = None, columns: Optional[FieldNames] = None,
                           nrows: Optional[int] = None, invalid: Invalid = "warn", edited: Edited = "number",
                           decimal_point: DecimalPoint = "period", numbers: Numbers = "strict",
                           controls: Controls = "keep", comp5: ByteOrder = "big",
                           code_page: Optional[Path] = None,
                           group_text: Optional[Union[str, List[str]]] = None,
                           record_length_field: Optional[str] = None, record_length_adjust: int = 0,
                           record_start_offset: int = 0, record_end_offset: int = 0, variable_occurs: bool = False,
                           compression: Compression = "auto", segment_field: Optional[str] = None,
                           segment: Optional[Pairs] = None, segment_only: Optional[Union[str, List[str]]] = None,
                           segment_parent: Optional[Pairs] = None, strict: bool = False) -> Dict[Optional[str], pandas.DataFrame]:
        """The records by kind: a dict from each segment value (in the order
        segment gives them) to a DataFrame of the shared columns and that
        value's ITEM's columns only (with 01 records, its record's), in
        input order; values read by one ITEM share its frame, and None
        holds the records of values with no segment (the shared columns)
        when there are some. Each frame starts with "_record" (the record's
        number in the input, counted on through a list of paths) and, with
        segment_parent, "_parent" (the number of its parent record; <NA>
        for roots), so that the frames join back into the trees; records
        with no parent before them are left out. Needs segment_field and
        segment; the other options as for to_pandas (decimals="scaled":
        each frame's scales in its own df.attrs["scales"])."""

class CopybookError(ValueError):
    """A copybook that cannot be read for certain; str() is "LINE:COLUMN: message"."""
    message: str
    line: int     # from 1; 0 when not tied to a place (a record name not there)
    column: int

class RecordError(ValueError):
    """A malformed record (errors="raise")."""
    message: str
    filename: Optional[str]
    record: int   # from 1
    offset: int   # the byte where the record (its RDW) starts
    problem: str

class RecordWarning(UserWarning):
    """Malformed records read as far as they go (errors="null")."""

class CopybookWarning(UserWarning):
    """A copybook read other than as written (Copybook() warns once for each); str() as CopybookError's."""
    message: str
    line: int     # 0 when not tied to a place (the source format fallen back to)
    column: int

class SegmentWarning(UserWarning):
    """Records the segment options could not place, one warning per call:
    with segment_parent those with no parent record before them (left out),
    and those of values with no segment, or whose segment_field holds no
    valid value (their shared fields read)."""

class SegmentError(ValueError):
    """The same with strict=True; str() is the message."""

class InvalidDataWarning(UserWarning):
    """Fields whose bytes are not valid data for them, read as missing
    (invalid="warn"): one per call, with the counts and the first such field."""

class InvalidDataError(ValueError):
    """A field whose bytes are not valid data for it (invalid="raise")."""
    message: str
    filename: Optional[str]  # None for Copybook.decode
    record: int              # from 1
    field: str               # the column's name

class ConvertError(OSError):
    """A failed convert_file: message is the command's message, filename the
    file it names, errno and strerror what the system said (None when it gave
    nothing); str() is "MESSAGE: STRERROR", or the message alone."""
    message: str

class InputNotFoundError(ConvertError, FileNotFoundError):
    """file NAME not found"""

class CreateError(ConvertError):
    """impossible to create file OUTPUT"""

class ReadError(ConvertError):
    """impossible to read file NAME"""

class WriteError(ConvertError):
    """impossible to write file OUTPUT"""
