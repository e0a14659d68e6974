"""trolvane: mainframe records to ASCII text, dicts and pandas.

convert, convert_file
    The converter of the `trolvane` command (EBCDIC text with packed-decimal
    fields found without a layout), in memory or file to file.
Copybook
    Records decoded exactly by a COBOL copybook, as trolvane-copybook does:
    one record to a dict, a file to an iterator of dicts or to a DataFrame.
trolvane.dask
    Both over many files on a Dask cluster.
"""
from ._copybook import Copybook, Field
from ._core import convert, convert_file
from ._errors import (ConvertError, CopybookError, CopybookWarning, CreateError, InputNotFoundError,
                      InvalidDataError, InvalidDataWarning, ReadError, RecordError, RecordWarning, SegmentError,
                      SegmentWarning, WriteError)

__all__ = ["convert", "convert_file", "Copybook", "Field", "CopybookError", "CopybookWarning", "RecordError",
           "RecordWarning", "InvalidDataError", "InvalidDataWarning", "SegmentWarning", "SegmentError", "ConvertError", "InputNotFoundError",
           "CreateError", "ReadError", "WriteError"]
from ._core import __version__  # noqa: E402  (the project's version, set at build time)
