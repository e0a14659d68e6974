"""trolvane: mainframe records to ASCII text, CSV, dicts and pandas.

convert / convert_file
    The converter of the `trolvane` command (EBCDIC text with packed-decimal
    fields found without a layout), in memory or file to file.
trolvane.dask
    The same over many files on a Dask cluster.
"""
from ._core import convert

__all__ = ["convert"]
__version__ = "1.6.0"
