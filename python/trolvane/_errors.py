"""The exceptions and warnings of the trolvane package."""


class _Placed:
    """A message about a place in a copybook: line and column count from 1
    (tabs advance to the next multiple of 8 columns), line 0 when it is not
    tied to a place in the text. str() is "LINE:COLUMN: message" (the
    message alone for line 0)."""

    def __init__(self, message, line=0, column=0):
        super().__init__(message, line, column)
        self.message = message
        self.line = line
        self.column = column

    def __str__(self):
        if self.line:
            return f"{self.line}:{self.column}: {self.message}"
        return self.message


class CopybookError(_Placed, ValueError):
    """A copybook that cannot be read for certain (line 0: not tied to a
    place in the text, as a record name that is not there)."""


class RecordError(ValueError):
    """A malformed record (errors="raise"): a last record cut short, an RDW or
    BDW that is 0, too short or runs past the end.

    filename: the file's name; record: the record's number, from 1; offset:
    the byte where it (its RDW) starts; problem: what is wrong.
    """

    def __init__(self, message, filename=None, record=0, offset=0, problem=""):
        super().__init__(message, filename, record, offset, problem)
        self.message = message
        self.filename = filename
        self.record = record
        self.offset = offset
        self.problem = problem

    def __str__(self):
        return self.message


class RecordWarning(UserWarning):
    """Malformed records read as far as they go (errors="null")."""


class CopybookWarning(_Placed, UserWarning):
    """A copybook read other than as written (SIGN SEPARATE on a picture
    without S: its sign byte is counted and read), or in the other source
    format than it looks (line 0); trolvane-copybook writes the same on
    standard error."""


class InvalidDataWarning(UserWarning):
    """Fields whose bytes are not valid data for them, read as missing
    (invalid="warn", the default): one warning per call, with the counts and
    the first such field."""


class InvalidDataError(ValueError):
    """A field whose bytes are not valid data for it (invalid="raise").

    filename: the file's name (None for Copybook.decode); record: the
    record's number, from 1; field: the column's name.
    """

    def __init__(self, message, filename=None, record=0, field=""):
        super().__init__(message, filename, record, field)
        self.message = message
        self.filename = filename
        self.record = record
        self.field = field

    def __str__(self):
        return self.message


class SegmentWarning(UserWarning):
    """Records the segment options could not place: with segment_parent,
    records with no parent record before them (left out); records whose
    segment value no segment entry names, or whose segment_field holds no
    valid value (their shared fields read). One warning per call, as
    trolvane-copybook tells them on standard error."""


class SegmentError(ValueError):
    """The same with strict=True (trolvane-copybook --strict ends with
    status 1 for them); str() is the message."""


class ConvertError(OSError):
    """A failed convert_file. message is the trolvane command's message for
    it, filename the file it names; errno and strerror say what the system
    said (None when it gave nothing). str() is the message, then ": " and
    strerror when there is one."""

    def __init__(self, message, errno=None, strerror=None, filename=None):
        super().__init__(errno, strerror, filename)
        self.message = message

    def __reduce__(self):
        return type(self), (self.message, self.errno, self.strerror, self.filename)

    def __str__(self):
        return f"{self.message}: {self.strerror}" if self.strerror else self.message


class InputNotFoundError(ConvertError, FileNotFoundError):
    """The input cannot be opened: "file NAME not found"."""


class CreateError(ConvertError):
    """The output cannot be created, or it is the input itself:
    "impossible to create file OUTPUT"."""


class ReadError(ConvertError):
    """Reading the input failed (a folder, an I/O error):
    "impossible to read file NAME"."""


class WriteError(ConvertError):
    """Writing or closing the output failed (disk full, file too large):
    "impossible to write file OUTPUT"."""
