#!/usr/bin/env python3
"""The copybook benchmark's job done the way users script it today: Python's
struct and codecs, one record at a time, written with the csv module.

    copybook_py.py INPUT OUTPUT

Decodes records laid out by bench/bench.cpy (209 bytes, cp037) into the CSV
trolvane-copybook writes for it (header row, LF line ends, numbers as exact
decimal text, text with trailing blanks removed), so the two outputs can be
compared byte for byte.
"""
import codecs
import csv
import struct
import sys

RECORD = 209
DECODE = codecs.getdecoder("cp037")

# (name, kind, length, scale, signed)
FIELDS = [
    ("CUST-ID", "zoned", 10, 0, False),
    ("CUST-NAME", "text", 30, 0, False),
    ("CUST-CITY", "text", 20, 0, False),
    ("CUST-STATE", "text", 2, 0, False),
    ("ACCT-TYPE", "text", 1, 0, False),
    ("OPEN-DATE", "zoned", 8, 0, False),
    ("BALANCE", "packed", 7, 2, True),
    ("CREDIT-LIMIT", "packed", 6, 2, True),
    ("RATE", "packed", 4, 5, True),
    ("TXN-COUNT", "binary", 4, 0, True),
    ("BRANCH", "binary", 2, 0, False),
    ("LAST-AMOUNT", "zoned", 9, 2, True),
    ("FEES", "packed", 4, 2, True),
    ("POINTS", "binary", 8, 0, True),
    ("PHONE", "text", 15, 0, False),
    ("EMAIL", "text", 40, 0, False),
    ("STATUS-CODE", "text", 2, 0, False),
    ("SCORE", "packed", 2, 0, True),
    ("TAX-ID", "zoned", 9, 0, False),
    ("NOTES", "text", 26, 0, False),
]


def number(value, scale):
    """Exact decimal text: no leading zeros, scale digits after the point."""
    if scale <= 0:
        return str(value)
    sign = "-" if value < 0 else ""
    digits = str(abs(value)).rjust(scale + 1, "0")
    return "%s%s.%s" % (sign, digits[:-scale], digits[-scale:])


def packed(b, scale):
    h = b.hex()
    sign = h[-1]
    if not h[:-1].isdigit() or sign not in "abcdef":
        return ""
    v = int(h[:-1])
    return number(-v if sign in "bd" else v, scale)


def zoned(b, scale, signed):
    digits = []
    for i, c in enumerate(b):
        zone, d = c >> 4, c & 15
        if d > 9 or (zone != 0xF and not (i == len(b) - 1 and signed and zone in (0xC, 0xD))):
            return ""
        digits.append(d)
    v = int("".join(map(str, digits)))
    return number(-v if b[-1] >> 4 == 0xD else v, scale)


def main():
    src, dst = sys.argv[1], sys.argv[2]
    layout = []
    at = 0
    for name, kind, length, scale, signed in FIELDS:
        layout.append((kind, at, length, scale, signed))
        at += length
    assert at == RECORD
    int32 = struct.Struct(">i")
    int64 = struct.Struct(">q")
    uint16 = struct.Struct(">H")
    with open(src, "rb") as f, open(dst, "w", newline="", encoding="utf-8") as out:
        w = csv.writer(out, lineterminator="\n")
        w.writerow([f[0] for f in FIELDS])
        while True:
            rec = f.read(RECORD)
            if len(rec) < RECORD:
                break
            row = []
            for kind, at, length, scale, signed in layout:
                b = rec[at:at + length]
                if kind == "text":
                    row.append(DECODE(b)[0].rstrip(" "))
                elif kind == "zoned":
                    row.append(zoned(b, scale, signed))
                elif kind == "packed":
                    row.append(packed(b, scale))
                elif length == 2:
                    row.append(str(uint16.unpack(b)[0]))
                elif length == 4:
                    row.append(str(int32.unpack(b)[0]))
                else:
                    row.append(str(int64.unpack(b)[0]))
            w.writerow(row)


if __name__ == "__main__":
    main()
