import mmap
from typing import Optional, Union

# What the functions taking bytes accept: any contiguous bytes-like object.
Buffer = Union[bytes, bytearray, memoryview, mmap.mmap]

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
