"""Field encoders written from the data-format facts, independent of the
program under test, and the exact checks of what it prints.

Numbers are held as (unscaled integer, scale); floats as their stored bits
with the exact value as a Fraction. Nothing here goes through binary floating
point.
"""

import re
import struct
import subprocess
from fractions import Fraction

# ---------------------------------------------------------------- decimals


def decimal_text(unscaled, scale):
    """The exact decimal text a number field must give: '-' when negative,
    no leading zeros, exactly `scale` digits after the point, zeros appended
    for a negative scale, never '-0'."""
    if scale < 0:
        unscaled *= 10 ** -scale
        scale = 0
    neg = unscaled < 0
    digits = str(abs(unscaled))
    if scale > 0:
        digits = digits.rjust(scale + 1, "0")
        text = digits[:-scale] + "." + digits[-scale:]
    else:
        text = digits
    return ("-" + text) if neg and unscaled != 0 else text


# ------------------------------------------------------------- code pages

# Command-line name -> glibc iconv name.
CODE_PAGES = {"cp037": "IBM037", "cp1047": "IBM1047", "cp500": "IBM500",
              "cp273": "IBM273", "cp277": "IBM277", "cp278": "IBM278",
              "cp280": "IBM280", "cp284": "IBM284", "cp285": "IBM285",
              "cp297": "IBM297", "cp871": "IBM871"}
CODE_PAGES.update({"cp%d" % n: "IBM%d" % n for n in range(1140, 1150)})

_tables = {}


def code_page(name):
    """The 256 characters of a single-byte code page, from glibc's iconv
    (which has every page; Python's codecs only some, and cp273 differs at
    0xBC)."""
    if name not in _tables:
        if name == "ascii":
            table = [chr(b) if b < 0x80 else None for b in range(256)]
        else:
            out = subprocess.run(["iconv", "-f", CODE_PAGES[name], "-t", "UTF-32BE"],
                                 input=bytes(range(256)), capture_output=True, check=True).stdout
            table = [chr(c) for c in struct.unpack(">256I", out)]
        _tables[name] = table
    return _tables[name]


def encode_text(text, length, page="cp037"):
    """Text padded with blanks to `length` bytes in the code page."""
    table = code_page(page)
    inverse = {c: b for b, c in enumerate(table) if c is not None}
    data = bytes(inverse[c] for c in text)
    if len(data) > length:
        raise ValueError("text %r longer than %d" % (text, length))
    return data + bytes([inverse[" "]]) * (length - len(data))


def printable(page):
    """Characters of the page fit for random text: no controls, no no-break
    space (a reader may count it as a blank)."""
    return [c for b, c in enumerate(code_page(page))
            if c is not None and ord(c) >= 0x20 and c not in ("\x7f", "\xa0", "\xad")
            and not (0x80 <= ord(c) < 0xa0)]


def encode_national(text, length):
    """PIC N: UTF-16BE, padded with U+0020 to `length` bytes."""
    data = text.encode("utf-16-be")
    return data + " ".encode("utf-16-be") * ((length - len(data)) // 2)


# ---------------------------------------------------------------- numbers

ASCII_POS = "{ABCDEFGHI"
ASCII_NEG = "}JKLMNOPQR"


def encode_zoned(unscaled, digits, sign="trailing", charset="ebcdic", neg_style="overpunch"):
    """DISPLAY numeric. sign: None (unsigned), 'trailing', 'leading',
    'trailing separate', 'leading separate'. charset 'ebcdic' or 'ascii';
    for ASCII, neg_style 'overpunch' ('{' 'A'-'I', '}' 'J'-'R') or 'p'
    (negatives 0x70-0x79, positives plain digits)."""
    neg = unscaled < 0
    text = str(abs(unscaled)).rjust(digits, "0")
    if len(text) > digits:
        raise ValueError("%d does not fit %d digits" % (unscaled, digits))
    if sign is None:
        assert not neg
        raw = [int(ch) for ch in text]
        return bytes((0xF0 if charset == "ebcdic" else 0x30) + d for d in raw)
    raw = [int(ch) for ch in text]
    if sign.endswith("separate"):
        body = bytes((0xF0 if charset == "ebcdic" else 0x30) + d for d in raw)
        mark = {("ebcdic", False): 0x4E, ("ebcdic", True): 0x60,
                ("ascii", False): 0x2B, ("ascii", True): 0x2D}[(charset, neg)]
        return (bytes([mark]) + body) if sign.startswith("leading") else (body + bytes([mark]))
    at = 0 if sign == "leading" else digits - 1
    out = []
    for i, d in enumerate(raw):
        if charset == "ebcdic":
            out.append(((0xD0 if neg else 0xC0) | d) if i == at else 0xF0 | d)
        elif i != at:
            out.append(0x30 + d)
        elif neg:
            out.append(ord(ASCII_NEG[d]) if neg_style == "overpunch" else 0x70 + d)
        elif neg_style == "p":
            out.append(0x30 + d)   # these writers leave a positive digit as it is
        else:
            out.append(ord(ASCII_POS[d]))
    return bytes(out)


def packed_size(digits):
    return digits // 2 + 1


def encode_packed(unscaled, digits, signed=True, sign_nibbles=(0xC, 0xD)):
    """COMP-3: digits nibbles (a leading 0 nibble when even) and a sign
    nibble: C/D when signed (or the given pair, e.g. (0xA, 0xB)), F when not."""
    neg = unscaled < 0
    text = str(abs(unscaled)).rjust(digits, "0")
    if len(text) > digits:
        raise ValueError("%d does not fit %d digits" % (unscaled, digits))
    if len(text) % 2 == 0:
        text = "0" + text
    nibbles = [int(ch) for ch in text]
    if signed:
        nibbles.append(sign_nibbles[1] if neg else sign_nibbles[0])
    else:
        assert not neg
        nibbles.append(0xF)
    return bytes(nibbles[i] << 4 | nibbles[i + 1] for i in range(0, len(nibbles), 2))


def binary_size(digits, mode="2-4-8", signed=True):
    """Bytes of a COMP item of `digits` digits."""
    if digits > 18:
        size = 1
        while 2 ** (8 * size - 1) <= 10 ** digits - 1:
            size += 1
        return size
    if mode == "1-2-3-4-5-6-7-8":
        # the most digits each size of 1 to 8 bytes holds, as PC compilers store them
        table = (2, 4, 6, 9, 11, 14, 16, 18) if signed else (2, 4, 7, 9, 12, 14, 16, 18)
        return next(size for size, most in enumerate(table, 1) if digits <= most)
    if mode == "1-2-4-8" and digits <= 2:
        return 1
    return 2 if digits <= 4 else 4 if digits <= 9 else 8


def encode_binary(value, size, signed):
    return value.to_bytes(size, "big", signed=signed)


# --------------------------------------------------------- edited numbers


def _expand(pic):
    return re.sub(r"(.)\((\d+)\)", lambda m: m.group(1) * int(m.group(2)), pic.upper())


def edited_layout(pic, decimal_comma=False):
    """What an edited picture's characters are: (x, map, floating) with x
    the expanded picture without V, map 'd' for each digit position, 'f'
    for the first floating symbol, ' ' otherwise; and where V stood."""
    x = _expand(pic)
    floating = next((f for f in "$+-" if x.count(f) >= 2), None)
    out, seen = [], False
    for c in x:
        if c in "9Z*" or (c == floating and seen):
            out.append("d")
        elif c == floating:
            out.append("f")
            seen = True
        else:
            out.append(" ")
    v = x.find("V")
    if v >= 0:
        x = x[:v] + x[v + 1:]
        del out[v]
    return x, "".join(out), floating, v


def edited_digits(pic, decimal_comma=False):
    """(digit positions, scale, signed) of an edited picture."""
    x, m, _, v = edited_layout(pic, decimal_comma)
    point = "," if decimal_comma else "."
    at = x.find(point) if point in x else v if v >= 0 else len(x)
    digits = m.count("d")
    scale = m[at:].count("d") if at >= 0 else 0
    signed = any(c in x for c in "+-") or x.endswith("CR") or x.endswith("DB")
    return digits, scale, signed


def edit(pic, unscaled, decimal_comma=False, blank_when_zero=False):
    """The text COBOL's MOVE of the number (unscaled at the picture's scale)
    prints into an edited picture; a picture without a sign symbol prints
    the absolute value."""
    x, m, floating, _ = edited_layout(pic, decimal_comma)
    digits, scale, signed = edited_digits(pic, decimal_comma)
    point, grouping = (",", ".") if decimal_comma else (".", ",")
    negative = signed and unscaled < 0
    d = str(abs(unscaled)).rjust(digits, "0")
    assert len(d) == digits, "%d does not fit %s" % (unscaled, pic)
    zero = unscaled == 0
    if zero and blank_when_zero:
        return " " * len(x)
    tail = 2 if x.endswith("CR") or x.endswith("DB") else 0
    body = len(x) - tail
    star = "*" in x
    if zero and "9" not in x:   # every digit position suppresses
        return "".join(point if star and c == point else "*" if star else " " for c in x)
    out = list(x)
    k = 0
    for i in range(body):
        if m[i] == "d":
            out[i] = d[k]
            k += 1
        elif m[i] == "f" or x[i] == "B":
            out[i] = " "
    stop = x.find(point) if point in x else body
    fill = "*" if star else " "
    symbol, digit_before = 0, False
    for i in range(stop):
        if m[i] == "f":
            symbol = i
            continue
        insertion = m[i] != "d" and x[i] in ("B", "0", "/", grouping)
        float_end = x.rfind(floating) if floating else 0
        if (m[i] == "d" and x[i] != "9" and out[i] == "0") or \
                (insertion and (digit_before or (floating and i < float_end))):
            out[i] = " " if floating else fill
            if floating:
                symbol = i
            digit_before = digit_before or m[i] == "d"
            continue
        if m[i] == "d":
            break
    if floating:
        out[symbol] = "$" if floating == "$" else "-" if negative else "+" if floating == "+" else " "
    for i in range(body):
        if m[i] == " " and x[i] == "+":
            out[i] = "-" if negative else "+"
        elif m[i] == " " and x[i] == "-":
            out[i] = "-" if negative else " "
    if tail and not negative:
        out[body:] = "  "
    return "".join(out)


# ----------------------------------------------------------------- floats


class Float:
    """One stored COMP-1 / COMP-2 value: its bytes, the exact value, and the
    rounding interval of every decimal text that reads back as it."""

    def __init__(self, data, value, lo, hi, closed):
        self.data, self.value, self.lo, self.hi, self.closed = data, value, lo, hi, closed

    def accepts(self, text):
        """True when the text reads back exactly as this stored value."""
        p = parse_decimal(text)
        if p is None:
            return False
        if self.value == 0:
            return p == 0
        if self.lo < p < self.hi:
            return True
        return self.closed and (p == self.lo or p == self.hi)

    def shortest_digits(self):
        """The fewest significant digits any text inside the open interval
        has (the program must not write more)."""
        if self.value == 0:
            return 1
        if getattr(self, "_shortest", None):
            return self._shortest
        self._shortest = self._shortest_digits()
        return self._shortest

    def _shortest_digits(self):
        lo, hi = sorted((abs(self.lo), abs(self.hi)))
        for k in range(1, 40):
            # an integer m with lo < m * 10^e < hi, for the e that gives
            # the interval's upper end k digits
            e = _decimal_exponent(hi) - k + 1
            if e >= 0:
                step_n, step_d = 10 ** e, 1
            else:
                step_n, step_d = 1, 10 ** -e
            # m = floor(lo / step) + 1
            m = (lo.numerator * step_d) // (lo.denominator * step_n) + 1
            # m * step < hi
            if m * step_n * hi.denominator < hi.numerator * step_d:
                return k
        raise AssertionError("no shortest form")


def _decimal_exponent(x):
    """floor(log10(x)) for a positive Fraction, exactly (integers only)."""
    n, d = x.numerator, x.denominator
    e = len(str(n)) - len(str(d))

    def at_least(k):   # x >= 10^k
        return n >= d * 10 ** k if k >= 0 else n * 10 ** -k >= d

    while not at_least(e):
        e -= 1
    while at_least(e + 1):
        e += 1
    return e


_NUMBER = re.compile(r"^(-?)(\d+)(?:\.(\d+))?(?:[eE]([+-]?\d+))?$")


def parse_decimal(text):
    """A decimal text as an exact Fraction, or None when it is no number."""
    m = _NUMBER.match(text)
    if not m:
        return None
    sign, whole, frac, exp = m.groups()
    frac = frac or ""
    value = Fraction(int(whole + frac), 10 ** len(frac))
    if exp:
        value *= Fraction(10) ** int(exp)
    return -value if sign else value


def significant_digits(text):
    m = _NUMBER.match(text)
    digits = (m.group(2) + (m.group(3) or "")).strip("0")
    return len(digits)


def hfp(sign, exponent, fraction, size):
    """IBM hexadecimal float: sign bit, 7-bit excess-64 base-16 exponent,
    a 24-bit (size 4) or 56-bit (size 8) normalised fraction."""
    bits = 24 if size == 4 else 56
    top = 1 << bits
    assert fraction == 0 or top // 16 <= fraction < top
    word = (sign << (8 * size - 1)) | (exponent << bits) | fraction
    data = word.to_bytes(size, "big")

    def val(e, f):
        return Fraction(f, top) * Fraction(16) ** (e - 64)

    v = val(exponent, fraction)
    if fraction == 0:
        return Float(data, Fraction(0), Fraction(0), Fraction(0), True)
    up = val(exponent, fraction + 1) if fraction + 1 < top else val(exponent + 1, top // 16)
    down = val(exponent, fraction - 1) if fraction > top // 16 else val(exponent - 1, top - 1)
    lo, hi = (v + down) / 2, (v + up) / 2
    if sign:
        v, lo, hi = -v, -hi, -lo
    return Float(data, v, lo, hi, fraction % 2 == 0)


def ieee(bits, size):
    """IEEE 754 big-endian binary32 (size 4) or binary64 (size 8), finite."""
    mant_bits, exp_bits = (23, 8) if size == 4 else (52, 11)
    bias = (1 << (exp_bits - 1)) - 1
    data = bits.to_bytes(size, "big")
    sign = bits >> (8 * size - 1)
    mag = bits & ((1 << (8 * size - 1)) - 1)
    assert mag >> mant_bits != (1 << exp_bits) - 1, "not finite"

    def val(m):
        e, f = m >> mant_bits, m & ((1 << mant_bits) - 1)
        if e == 0:
            return Fraction(f, 1 << mant_bits) * Fraction(2) ** (1 - bias)
        return Fraction(f + (1 << mant_bits), 1 << mant_bits) * Fraction(2) ** (e - bias)

    v = val(mag)
    if mag == 0:
        return Float(data, Fraction(0), Fraction(0), Fraction(0), True)
    up = val(mag + 1)  # the largest finite value's "next" is the infinity's bits: only the gap matters
    down = val(mag - 1)
    lo, hi = (v + down) / 2, (v + up) / 2
    if sign:
        v, lo, hi = -v, -hi, -lo
    return Float(data, v, lo, hi, mag % 2 == 0)


def ieee_from_double(x, size):
    fmt = ">f" if size == 4 else ">d"
    return ieee(int.from_bytes(struct.pack(fmt, x), "big"), size)


def _self_check():
    assert decimal_text(-500, 2) == "-5.00"
    assert decimal_text(12, 4) == "0.0012"
    assert decimal_text(123, -2) == "12300"
    assert decimal_text(0, 2) == "0.00"
    assert encode_zoned(-123, 3) == bytes([0xF1, 0xF2, 0xD3])
    assert encode_packed(-12345, 5) == bytes([0x12, 0x34, 0x5D])
    assert encode_packed(1234, 4) == bytes([0x01, 0x23, 0x4C])
    # 1.0 in HFP: 0x41100000
    one = hfp(0, 0x41, 0x100000, 4)
    assert one.data == bytes([0x41, 0x10, 0, 0]) and one.value == 1
    assert one.accepts("1") and one.accepts("1.0") and not one.accepts("1.000001")
    assert one.shortest_digits() == 1
    # -118.625 = 0xC276A000 (the classic example)
    x = hfp(1, 0x42, 0x76A000, 4)
    assert x.value == Fraction(-118625, 1000) and x.accepts("-118.625")
    d = ieee_from_double(0.1, 8)
    assert d.accepts("0.1") and d.shortest_digits() == 1 and d.accepts("0.10000000000000001") and not d.accepts("0.10000000000000003")
    s = ieee_from_double(0.1, 4)
    assert s.accepts("0.1") and s.shortest_digits() == 1
    assert code_page("cp037")[0xC1] == "A" and code_page("cp1047")[0x5F] == "^"
    # edited prints (GnuCOBOL's)
    assert edit("$$,$$9.99", 23400) == "  $234.00" and edit("$$$,99", 5) == "   $05"
    assert edit("----.--", -5) == "   -.05" and edit("***.**CR", 0) == "***.****"
    assert edit("+++,+++.99", -123400) == " -1,234.00" and edit("Z(5)9CR", -3) == "     3CR"
    assert edit("Z.ZZ9,99-", -123450, True) == "1.234,50-" and edit_digits_check()
    for page in ("cp037", "cp500", "cp1140"):
        assert "".join(code_page(page)) == bytes(range(256)).decode(page), page


def edit_digits_check():
    return edited_digits("$$,$$9.99") == (6, 2, False) and edited_digits("+9(6)V99") == (8, 2, True)


if __name__ == "__main__":
    _self_check()
    print("encoder self-check passed")
