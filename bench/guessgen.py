"""Random record layouts, files written by our own encoder, and the fixed
scoring rule of the layout guesser's accuracy benchmark.

A layout is a list of fields (dicts): offset, length, kind (text, zoned,
packed, binary, float), signed, sign (unsigned / trailing / leading, zoned),
float (hfp / ieee), digits, scale, role (what the values are: name, code,
amount, count, date, ...). One file is one layout and N records of it, in
EBCDIC (cp037).

Scoring (fixed before the guesser was tuned):
- the record length is found when the draft's equals the layout's;
- a field is exact when the draft has a field of the same offset and length
  and a kind that reads it the same way: text (also a constant or a filler
  of the draft) for text; zoned with the same sign position (for one byte,
  leading and trailing are the same); packed with the
  same signedness; binary (any signedness); float of the same format;
- fields no data can tell apart are one when the draft joins them: a run of
  adjacent text fields, or of adjacent unsigned zoned fields each after the
  first always full (no leading zero in any record of the file), covered by
  one draft field of the group's kind (text; unsigned zoned) counts as one
  exact field;
- a value is exact when the draft field of the same bytes (or of the joined
  group) reads it as the layout does: the same text, or the same unscaled
  number (the scale is not in the data), or the same float.
"""

import json
import math
import random
import struct
from fractions import Fraction

CP = "cp037"

SYLL = ["AN", "BER", "CA", "DO", "EL", "FRA", "GU", "HAN", "IS", "JO", "KAR", "LI", "MA", "NO",
        "OR", "PE", "QUI", "RA", "SO", "TE", "UL", "VAN", "WIL", "XE", "YO", "ZA", "MC", "ST"]
WORDS = ["NORTH", "SOUTH", "EAST", "WEST", "MAIN", "PARK", "HILL", "RIVER", "LAKE", "OAK",
         "PINE", "MAPLE", "CEDAR", "ELM", "MILL", "BRIDGE", "CHURCH", "HIGH", "STATION", "KING"]
PUNCT = ".,-/&'#"


def _name(r):
    first = "".join(r.choice(SYLL) for _ in range(r.randint(1, 3)))
    last = "".join(r.choice(SYLL) for _ in range(r.randint(1, 4)))
    return first + (" " + last if r.random() < 0.9 else "")


def _words(r):
    n = r.randint(1, 4)
    s = " ".join(r.choice(WORDS) for _ in range(n))
    if r.random() < 0.4:
        s = str(r.randint(1, 9999)) + " " + s
    if r.random() < 0.2:
        s += r.choice(PUNCT) + r.choice(WORDS)
    return s


def _alnum(r, n):
    return "".join(r.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") for _ in range(n))


# ---------------------------------------------------------------- layouts

def _text_field(r, length=None):
    role = r.choices(["name", "words", "code", "flag", "empty", "digits", "const", "date"],
                     [30, 22, 16, 8, 10, 3, 6, 5])[0]
    f = {"kind": "text", "role": role}
    if role == "name":
        f["length"] = r.randint(10, 40)
    elif role == "words":
        f["length"] = r.randint(8, 50)
    elif role == "code":
        f["length"] = r.randint(2, 10)
        f["alphabet"] = r.choice(["upper", "alnum"])
    elif role == "flag":
        f["length"] = 1
        f["choices"] = r.sample("YNABCDEFGHIJKLMNOPQRSTUVWXYZ", r.randint(2, 5))
    elif role == "empty":
        f["length"] = r.randint(5, 30)
        f["fill"] = r.choice([0.8, 0.95, 1.0])  # share of records left empty
    elif role == "digits":
        f["length"] = r.randint(4, 10)
    elif role == "const":
        f["length"] = r.randint(1, 4)
        f["value"] = _alnum(r, f["length"])
    elif role == "date":
        f["length"] = 10
    f["pad"] = 0x00 if role in ("name", "words", "empty") and r.random() < 0.25 else 0x40
    return f


def _number_field(r, kind):
    role = r.choices(["amount", "count", "id", "date", "zero", "rate"], [35, 25, 12, 10, 10, 8])[0]
    f = {"kind": kind, "role": role, "signed": False, "scale": 0}
    if kind == "zoned":
        f["digits"] = r.randint(1, 15)
        if role == "date":
            f["digits"] = 8
        if role in ("amount", "rate") or (role == "zero" and r.random() < 0.5):
            f["signed"] = True
        f["sign"] = ("leading" if r.random() < 0.15 else "trailing") if f["signed"] else "unsigned"
        f["length"] = f["digits"]
    elif kind == "packed":
        f["digits"] = r.randint(1, 18)
        if role == "date":
            f["digits"] = r.choice([7, 8])
        f["signed"] = role in ("amount", "rate", "zero") or r.random() < 0.5
        f["length"] = f["digits"] // 2 + 1
    elif kind == "binary":
        f["length"] = r.choice([2, 4, 4, 8])
        f["digits"] = {2: 4, 4: 9, 8: 18}[f["length"]]
        if role == "date":
            role = f["role"] = "count"
        f["signed"] = role in ("amount", "rate") or r.random() < 0.4
    if role in ("amount", "rate") and kind != "binary":
        f["scale"] = min(f["digits"] - 1, r.choice([2, 2, 2, 0, 3, 4]))
    return f


def _float_field(r, fmt):
    return {"kind": "float", "float": fmt, "length": r.choice([4, 8]),
            "role": r.choice(["amount", "rate", "measure"]), "signed": True}


def random_layout(r):
    n = r.randint(10, 60)
    float_fmt = r.choice(["hfp", "ieee"])  # one float format a file: it is one option
    use_floats = r.random() < 0.3
    fields = []
    for _ in range(n):
        k = r.choices(["text", "zoned", "packed", "binary", "float", "filler"],
                      [38, 20, 20, 14, 5 if use_floats else 0, 3])[0]
        if k == "text":
            f = _text_field(r)
        elif k == "float":
            f = _float_field(r, float_fmt)
        elif k == "filler":
            f = {"kind": "text", "role": "filler", "length": r.randint(1, 8),
                 "pad": r.choice([0x00, 0x40])}
        else:
            f = _number_field(r, k)
        fields.append(f)
    off = 0
    for i, f in enumerate(fields):
        f["offset"] = off
        f["name"] = "F%02d-%s" % (i + 1, f["kind"].upper())
        off += f["length"]
    return {"fields": fields, "length": off, "float": float_fmt}


# ---------------------------------------------------------------- values

def _amount(r, maxabs, signed):
    if maxabs <= 0:
        return 0
    mag = int(10 ** (r.random() * math.log10(maxabs + 1))) - 1
    mag = max(0, min(mag, maxabs))
    if signed and r.random() < 0.25:
        mag = -mag
    return mag


def _number_value(r, f, rec_no):
    role = f["role"]
    if f["kind"] == "binary":
        bits = 8 * f["length"]
        maxabs = (1 << (bits - 1)) - 1 if f["signed"] else (1 << bits) - 1
    else:
        maxabs = 10 ** f["digits"] - 1
    signed = f["signed"]
    if role == "amount":
        return _amount(r, min(maxabs, 10 ** 11), signed)
    if role == "rate":
        return _amount(r, min(maxabs, 99999), signed)
    if role == "count":
        return min(maxabs, int(r.expovariate(1 / r.choice([3, 30, 500]))))
    if role == "id":
        if f.get("seq") is None:
            f["seq"] = r.randint(0, maxabs // 2)
        return min(maxabs, f["seq"] + rec_no) if r.random() < 0.5 else r.randint(0, maxabs)
    if role == "zero":
        return 0 if r.random() < 0.75 else _amount(r, min(maxabs, 10 ** 6), signed)
    if role == "date":
        y, m, d = r.randint(1950, 2030), r.randint(1, 12), r.randint(1, 28)
        if f["digits"] == 7:
            return (y - 1900) * 10000 + m * 100 + d
        if f["digits"] >= 8:
            return y * 10000 + m * 100 + d
        return (y % 100) * 10000 + m * 100 + d
    return 0


def _float_value(r, f):
    role = f["role"]
    if r.random() < 0.1:
        return Fraction(0)
    if role == "amount":
        v = Fraction(_amount(r, 10 ** (6 if f["length"] == 4 else 10), True), 100)
    elif role == "rate":
        v = Fraction(r.randint(1, 99999), 10000)
    else:
        v = Fraction(r.randint(1, 999), 10 ** r.randint(0, 3)) * (10 ** r.randint(0, 3))
    return v


def hfp_bytes(v, n):
    """IBM hexadecimal float of n bytes (4 or 8), nearest to the rational v."""
    if v == 0:
        return bytes(n)
    sign = 0x80 if v < 0 else 0
    a = abs(Fraction(v))
    bits = 8 * (n - 1)
    e = 0
    while a >= 1:
        a /= 16
        e += 1
    while a < Fraction(1, 16):
        a *= 16
        e -= 1
    frac = round(a * (1 << bits))
    if frac >= 1 << bits:
        frac >>= 4
        e += 1
    return bytes([sign | (e + 64)]) + frac.to_bytes(n - 1, "big")


def hfp_value(b):
    frac = int.from_bytes(b[1:], "big")
    if frac == 0:
        return Fraction(0)
    e = (b[0] & 0x7F) - 64
    v = Fraction(frac, 1 << (8 * (len(b) - 1))) * Fraction(16) ** e
    return -v if b[0] & 0x80 else v


def encode_number(f, v):
    n = f["length"]
    if f["kind"] == "zoned":
        digits = str(abs(v)).rjust(f["digits"], "0")[-f["digits"]:]
        out = bytearray(0xF0 + int(c) for c in digits)
        if f["sign"] == "trailing":
            out[-1] = (0xD0 if v < 0 else 0xC0) | (out[-1] & 15)
        elif f["sign"] == "leading":
            out[0] = (0xD0 if v < 0 else 0xC0) | (out[0] & 15)
        return bytes(out)
    if f["kind"] == "packed":
        nib = str(abs(v)).rjust(2 * n - 1, "0")
        sign = (0xD if v < 0 else 0xC) if f["signed"] else 0xF
        nibbles = [int(c) for c in nib] + [sign]
        return bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, len(nibbles), 2))
    if f["kind"] == "binary":
        return v.to_bytes(n, "big", signed=f["signed"])
    raise ValueError(f["kind"])


def encode_float(f, v):
    if f["float"] == "hfp":
        return hfp_bytes(v, f["length"])
    return struct.pack(">f" if f["length"] == 4 else ">d", float(v))


def _text_value(r, f, rec_no):
    role, n = f["role"], f["length"]
    if role == "name":
        s = _name(r)
    elif role == "words":
        s = _words(r)
    elif role == "code":
        s = _alnum(r, r.randint(max(1, n - 2), n)) if f["alphabet"] == "alnum" else \
            "".join(r.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(r.randint(max(1, n - 2), n)))
    elif role == "flag":
        s = r.choice(f["choices"])
    elif role == "empty":
        s = "" if r.random() < f["fill"] else _words(r)
    elif role == "digits":
        s = str(r.randint(0, 10 ** n - 1)).rjust(n, "0")
    elif role == "const":
        s = f["value"]
    elif role == "date":
        s = "%04d-%02d-%02d" % (r.randint(1950, 2030), r.randint(1, 12), r.randint(1, 28))
    else:  # filler
        s = ""
    s = s[:n]
    b = s.encode(CP)
    return b + bytes([f.get("pad", 0x40)]) * (n - len(b))


def record(r, layout, rec_no):
    out = bytearray()
    for f in layout["fields"]:
        if f["kind"] == "text":
            out += _text_value(r, f, rec_no)
        elif f["kind"] == "float":
            out += encode_float(f, _float_value(r, f))
        else:
            out += encode_number(f, _number_value(r, f, rec_no))
    assert len(out) == layout["length"]
    return bytes(out)


def make_file(seed, path, records=None):
    """Writes one random file; returns its layout (records, in layout["records"])."""
    r = random.Random(seed)
    layout = random_layout(r)
    if records is None:
        records = int(10 ** r.uniform(3, 5))
    layout["records"] = records
    with open(path, "wb") as out:
        chunk = []
        for i in range(records):
            chunk.append(record(r, layout, i))
            if len(chunk) == 4096:
                out.write(b"".join(chunk))
                chunk = []
        out.write(b"".join(chunk))
    return layout


# ---------------------------------------------------------------- decoding

def decode(spec, b):
    """The value of bytes b read as spec (a layout field, or a draft field):
    a (class, value) pair compared by the scoring rule."""
    kind = spec["kind"]
    if kind in ("text", "constant", "filler"):
        return ("T", b.decode(CP).rstrip(" "))
    if kind == "zoned":
        if spec["sign"] == "leading":
            zone, rest = b[0] >> 4, b
        else:
            zone, rest = b[-1] >> 4, b
        digits = []
        for i, x in enumerate(rest):
            lo, hi = x & 15, x >> 4
            signpos = (i == 0) if spec["sign"] == "leading" else (i == len(rest) - 1)
            if lo > 9 or (hi != 0xF and not (signpos and spec["sign"] != "unsigned" and hi in (0xC, 0xD))):
                return ("X", None)
            digits.append(str(lo))
        v = int("".join(digits))
        return ("N", -v if spec["sign"] != "unsigned" and zone == 0xD else v)
    if kind == "packed":
        s = b.hex()
        if not s[:-1].isdigit() or s[-1] not in "abcdef":
            return ("X", None)
        v = int(s[:-1])
        return ("N", -v if s[-1] in "bd" else v)
    if kind == "binary":
        return ("N", int.from_bytes(b, "big", signed=spec["signed"]))
    if kind == "float":
        if spec["float"] == "hfp":
            return ("F", hfp_value(b))
        return ("F", Fraction(struct.unpack(">f" if len(b) == 4 else ">d", b)[0]))
    return ("X", None)


DRAFT_KINDS = ["text", "constant", "zoned", "packed", "binary", "float", "filler"]  # guess::Kind order
SIGNS = ["unsigned", "trailing", "leading"]


def read_draft_fields(text):
    """The guess_tool --fields output: (record length, fields)."""
    lines = text.split("\n")
    reclen = int(lines[0].split()[1])
    fields = []
    for ln in lines[1:]:
        if not ln.strip():
            continue
        off, n, kind, sgn, sign, flt, digits = map(int, ln.split())
        fields.append({"offset": off, "length": n, "kind": DRAFT_KINDS[kind], "signed": bool(sgn),
                       "sign": SIGNS[sign] if sign < 3 else "separate",
                       "float": "hfp" if flt == 0 else "ieee", "digits": digits})
    return reclen, fields


def _compatible(t, d):
    tk, dk = t["kind"], d["kind"]
    if tk == "text":
        return dk in ("text", "constant", "filler")
    if tk == "zoned":
        # One byte: the sign's place is that byte, leading or trailing.
        same = d["sign"] == t["sign"] or (t["length"] == 1 and "unsigned" not in (d["sign"], t["sign"]))
        return dk == "zoned" and same
    if tk == "packed":
        return dk == "packed" and d["signed"] == t["signed"]
    if tk == "binary":
        return dk == "binary"
    if tk == "float":
        return dk == "float" and d["float"] == t["float"]
    return False


def truth_kind(t):
    """The kind name misses are counted under."""
    if t["kind"] == "text":
        return "text" if t["role"] not in ("digits", "const", "filler", "empty") else "text/" + t["role"]
    if t["kind"] == "zoned":
        return "zoned/" + t["sign"]
    if t["kind"] == "packed":
        return "packed/" + ("signed" if t["signed"] else "unsigned")
    if t["kind"] == "float":
        return "float/%s%d" % (t["float"], t["length"])
    return "binary/%d" % t["length"]


def score(layout, data, reclen, draft, max_records=3000):
    """Scores one draft against its layout and file bytes. Returns a dict:
    length_ok, fields, exact, joined (truth fields counted in joins), values,
    values_ok, misses {truth kind: count}."""
    L = layout["length"]
    tf = layout["fields"]
    n_rec = len(data) // L
    step = max(1, n_rec // max_records)
    recs = [data[i * L:(i + 1) * L] for i in range(0, n_rec, step)]
    res = {"length_ok": reclen == L, "fields": 0, "exact": 0, "joined": 0, "joins": 0,
           "values": 0, "values_ok": 0, "misses": {}, "miss_list": [], "kinds": {}}
    for t in tf:
        k = truth_kind(t)
        res["kinds"][k] = res["kinds"].get(k, 0) + 1
    if reclen != L:
        res["fields"] = len(tf)
        res["values"] = len(tf) * len(recs)
        for t in tf:
            k = truth_kind(t)
            res["misses"][k] = res["misses"].get(k, 0) + 1
        return res
    by_off = {d["offset"]: d for d in draft}

    def always_full(t):
        zero = 0xF0
        return all(rec[t["offset"]] != zero for rec in recs) and \
            all(data[i * L + t["offset"]] != zero for i in range(n_rec))

    i = 0
    while i < len(tf):
        t = tf[i]
        d = by_off.get(t["offset"])
        end = t["offset"] + t["length"]
        group = [t]
        if d is not None and d["offset"] + d["length"] > end:
            # A join: truth fields i..j tiling the draft field, all joinable.
            j = i
            while j + 1 < len(tf) and tf[j]["offset"] + tf[j]["length"] < d["offset"] + d["length"]:
                j += 1
            group = tf[i:j + 1]
            tiled = group[-1]["offset"] + group[-1]["length"] == d["offset"] + d["length"]
            text = all(g["kind"] == "text" for g in group) and d["kind"] in ("text", "constant")
            zoned = all(g["kind"] == "zoned" and g["sign"] == "unsigned" for g in group) and \
                d["kind"] == "zoned" and d["sign"] == "unsigned" and \
                all(always_full(g) for g in group[1:])
            if tiled and (text or zoned):
                res["fields"] += 1
                res["exact"] += 1
                res["joined"] += len(group)
                res["joins"] += 1
                for rec in recs:
                    b = rec[d["offset"]:d["offset"] + d["length"]]
                    ok = decode(d, b) == decode(group[0] if text else dict(group[0], length=d["length"]), b)
                    res["values"] += len(group)
                    res["values_ok"] += len(group) if ok else 0
                i = j + 1
                continue
            group = [t]
        res["fields"] += 1
        exact = d is not None and d["offset"] + d["length"] == end and _compatible(t, d)
        if exact:
            res["exact"] += 1
        else:
            k = truth_kind(t)
            res["misses"][k] = res["misses"].get(k, 0) + 1
            res["miss_list"].append((t, d))
        for rec in recs:
            res["values"] += 1
            if d is not None and d["offset"] + d["length"] == end:
                b = rec[t["offset"]:end]
                if decode(d, b) == decode(t, b):
                    res["values_ok"] += 1
        i += 1
    return res


if __name__ == "__main__":
    import sys
    if len(sys.argv) < 3:
        sys.exit("usage: guessgen.py SEED FILE [RECORDS]  (writes FILE and FILE.json)")
    lay = make_file(int(sys.argv[1]), sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else None)
    with open(sys.argv[2] + ".json", "w") as out:
        json.dump(lay, out, indent=1)
