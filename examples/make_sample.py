#!/usr/bin/env python3
"""Writes examples/sample.dat: a few fixed-length EBCDIC records with COMP-3 fields.

Each 40-byte record: a 6-character customer code, a 20-character name, a
packed 7-digit amount (4 bytes), a packed 5-digit count (3 bytes), a 6-digit
zoned date and a blank. Convert it with RECLEN 40.
"""
import os

E = {c: b for c, b in zip("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ",
     list(range(0xC1, 0xCA)) + list(range(0xD1, 0xDA)) + list(range(0xE2, 0xEA)) +
     list(range(0xF0, 0xFA)) + [0x40])}


def text(s, width):
    return bytes(E[c] for c in s.upper().ljust(width)[:width])


def packed(value, nbytes):
    digits = str(abs(value)).rjust(2 * nbytes - 1, "0")
    nibbles = [int(d) for d in digits] + [0xD if value < 0 else 0xC]
    return bytes(nibbles[i] << 4 | nibbles[i + 1] for i in range(0, len(nibbles), 2))


ROWS = [("C00001", "ADA LOVELACE", 123456, 42, "261220"),
        ("C00002", "GRACE HOPPER", -5075, 7, "261221"),
        ("C00003", "ALAN TURING", 0, 19, "261222"),
        ("C00004", "JOHN BACKUS", 9999999, 99999, "261223")]

records = b"".join(text(code, 6) + text(name, 20) + packed(amount, 4) + packed(count, 3) +
                   text(date, 6) + text("", 1) for code, name, amount, count, date in ROWS)
assert len(records) == 40 * len(ROWS)
path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample.dat")
with open(path, "wb") as f:
    f.write(records)

# examples/limits.dat: three 16-byte records with what the program cannot see
# (convert with RECLEN 16): a packed field whose first digit is not 0, 0x00
# padding inside text, and a binary (COMP) number.
limits = (text("PRICE", 6) + packed(1234567, 4) + text("EUR", 6) +
          text("ABC", 3) + b"\x00" * 3 + text("DEFGHIJ", 7) + packed(5, 3) +
          text("COUNT", 5) + (300).to_bytes(4, "big") + text("UNITS", 7))
assert len(limits) == 3 * 16
with open(os.path.join(os.path.dirname(path), "limits.dat"), "wb") as f:
    f.write(limits)
