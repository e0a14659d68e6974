"""Copybooks as small Python trees: their text, their layout (computed here,
from the layout rules, not taken from the program), the bytes of a record
holding given values, and the records the program must print for them.

A record's values are nested like its JSON line: a dict per group keyed by
field name, a list per OCCURS table (an OCCURS DEPENDING ON table holds only
the elements present). Leaves are str (text), int / str / Fraction
(numbers), encoder.Float (COMP-1/COMP-2) or Raw (bytes written as given,
with the value expected from them).
"""

import re
from fractions import Fraction

import encoder as enc

BINARY_USAGES = {"COMP", "COMP-4", "BINARY", "COMPUTATIONAL", "COMPUTATIONAL-4"}
COMP0_USAGES = {"COMP-0", "COMPUTATIONAL-0"}   # COMP of 2 bytes (up to 4 digits)
PACKED_USAGES = {"COMP-3", "PACKED-DECIMAL", "COMPUTATIONAL-3"}


class Raw:
    """Bytes written as they are, and what the program must make of them
    (None: empty in CSV, null in JSON)."""

    def __init__(self, data, expected):
        self.data, self.expected = data, expected


class Item:
    def __init__(self, level, name, pic=None, usage=None, children=(), occurs=None,
                 odo=None, redefines=None, sign=None, sync=False, value=None, conditions=(),
                 blank_when_zero=False, decimal_comma=False):
        self.level, self.name, self.pic, self.usage = level, name, pic, usage
        self.blank_when_zero = blank_when_zero
        self.decimal_comma = decimal_comma  # the record's: DECIMAL-POINT IS COMMA
        self.children = list(children)
        self.occurs = occurs            # n
        self.odo = odo                  # (min, max, counter name)
        self.redefines = redefines
        self.sign = sign                # 'leading' | 'trailing' [+ ' separate']
        self.sync = sync
        self.value = value              # VALUE clause text (no effect on data)
        self.conditions = conditions    # 88-level (name, value text)
        self.parent = None
        for c in self.children:
            c.parent = self

    @property
    def filler(self):
        return self.name is None or self.name.upper() == "FILLER"

    @property
    def group(self):
        return self.pic is None and self.usage not in ("COMP-1", "COMP-2")

    @property
    def table(self):
        return self.occurs is not None or self.odo is not None

    @property
    def max_occurs(self):
        return self.odo[1] if self.odo else self.occurs


def G(level, name, *children, **kw):
    return Item(level, name, children=children, **kw)


def E(level, name, pic=None, **kw):
    return Item(level, name, pic=pic, **kw)


# ------------------------------------------------------------- pictures


def expand(pic):
    return re.sub(r"(.)\((\d+)\)", lambda m: m.group(1) * int(m.group(2)), pic.upper())


class Pic:
    """What a PICTURE says: kind (text, national, numeric, edited: a number
    printed), digits, scale, signed, length in characters. decimal_comma:
    ',' is the point of an edited picture."""

    def __init__(self, pic, decimal_comma=False):
        s = expand(pic)
        self.text = pic
        self.point = None   # numeric with an explicit '.': the digits before it
        if set(s) <= set("XA") or ("X" in s or "A" in s):
            self.kind, self.length = "text", len(s)
        elif set(s) <= set("N"):
            self.kind, self.length = "national", len(s)
        elif set(s) <= set("S9VP"):
            self.kind = "numeric"
            self.signed = s.startswith("S")
            body = s.lstrip("S")
            self.digits = body.count("9")
            if "V" in body:
                before, after = body.split("V")
            elif body.startswith("P"):
                before, after = "", body
            else:
                before, after = body, ""
            self.scale = after.count("9") + after.count("P") if after else -before.count("P")
        elif s.startswith("S") and set(s) <= set("S9.") and s.count("S") == 1 and s.count(".") == 1:
            # a signed DISPLAY number with an explicit point: S9(3).99
            self.kind, self.signed = "numeric", True
            before, after = s[1:].split(".")
            self.digits, self.scale, self.point = len(before) + len(after), len(after), len(before)
        else:
            self.kind = "edited"
            self.length = sum(1 for ch in s if ch not in "VPS")
            self.digits, self.scale, self.signed = enc.edited_digits(pic, decimal_comma)


# ------------------------------------------------------------- leaf kinds


_leaves = {}


def Leaf(item, binary_mode):
    """An elementary item resolved against its groups and the options
    (made once per item and mode)."""
    key = (id(item), binary_mode)
    leaf = _leaves.get(key)
    if leaf is None or leaf.item is not item:
        leaf = _leaves[key] = _Leaf(item, binary_mode)
    return leaf


class _Leaf:
    def __init__(self, item, binary_mode):
        usage = item.usage
        sign = item.sign
        p = item.parent
        root = item
        while p is not None:
            usage = usage or p.usage
            sign = sign or p.sign
            root = p
            p = p.parent
        self.decimal_comma = root.decimal_comma
        usage = (usage or "DISPLAY").upper()
        self.item, self.usage = item, usage
        self.sign = None
        if usage in ("COMP-1", "COMP-2"):
            self.kind, self.size = "float", 4 if usage == "COMP-1" else 8
            return
        pic = Pic(item.pic, self.decimal_comma)
        self.pic = pic
        self.signed = getattr(pic, "signed", False)
        if pic.kind == "text":
            self.kind, self.size = "text", pic.length
        elif pic.kind == "edited":
            self.kind, self.size = "edited", pic.length
        elif pic.kind == "national":
            self.kind, self.size = "national", 2 * pic.length
        elif usage == "DISPLAY":
            self.kind = "zoned"
            self.sign = (sign or "trailing") if pic.signed else None
            if not pic.signed and item.sign and item.sign.endswith("separate"):
                # SIGN SEPARATE of its own without S: the sign byte is there
                self.sign, self.signed = item.sign, True
            self.size = (pic.digits + (1 if self.sign and self.sign.endswith("separate") else 0)
                         + (1 if pic.point is not None else 0))
        elif usage in PACKED_USAGES:
            self.kind, self.size = "packed", enc.packed_size(pic.digits)
        elif usage in COMP0_USAGES:
            assert pic.digits <= 4, item.name
            self.kind, self.size = "binary", 2
        elif usage in BINARY_USAGES or usage == "COMP-5":
            self.kind = "binary"
            self.size = enc.binary_size(pic.digits, binary_mode, pic.signed)
        else:
            raise ValueError("usage " + usage)

    def unscaled(self, value):
        v = Fraction(value) * Fraction(10) ** self.pic.scale
        if v.denominator != 1:
            raise ValueError("%s does not fit scale %d" % (value, self.pic.scale))
        return int(v)

    def print(self, unscaled):
        """An edited item's print of the number."""
        return enc.edit(self.item.pic, unscaled, self.decimal_comma, self.item.blank_when_zero)

    def encode(self, value, opts):
        """Bytes of the value, and the expected leaf ('s'|'n'|'f', value)."""
        if isinstance(value, Raw):
            if value.data is None:   # a REDEFINES alternative: the bytes are the original's
                return opts.fill * self.size, value.expected
            if len(value.data) != self.size:
                raise ValueError("raw bytes of %s: %d, not %d" % (self.item.name, len(value.data), self.size))
            return value.data, value.expected
        k = self.kind
        if k == "text":
            return enc.encode_text(value, self.size, opts.page), ("s", trim(value.ljust(self.size), opts.trim))
        if k == "national":
            return enc.encode_national(value, self.size), ("s", trim(value.ljust(self.size // 2), opts.trim, True))
        if k == "float":
            assert len(value.data) == self.size
            return value.data, ("f", value)
        u = self.unscaled(value)
        if k == "edited":
            # the print (of the absolute value without a sign symbol), read
            # back as its number or kept as text
            printed = self.print(u)
            if opts.edited == "text":
                return enc.encode_text(printed, self.size, opts.page), ("s", trim(printed, opts.trim))
            shown = u if self.pic.signed else abs(u)
            return enc.encode_text(printed, self.size, opts.page), ("n", enc.decimal_text(shown, self.pic.scale))
        expected = ("n", enc.decimal_text(u, self.pic.scale))
        if k == "zoned":
            data = enc.encode_zoned(u, self.pic.digits, self.sign, opts.charset, opts.neg_style)
            if self.pic.point is not None:
                at = self.pic.point + (1 if self.sign == "leading separate" else 0)
                data = data[:at] + (b"\x4b" if opts.charset == "ebcdic" else b".") + data[at:]
            return data, expected
        if k == "packed":
            return enc.encode_packed(u, self.pic.digits, self.pic.signed), expected
        data = enc.encode_binary(u, self.size, self.signed)
        if self.usage == "COMP-5" and opts.comp5 == "little":
            data = data[::-1]   # a PC writer's native order
        return data, expected


def trim(text, how, national=False):
    blanks = " \u3000" if national else " "
    return text.rstrip(blanks) if how == "right" else text.strip(blanks) if how == "both" else text


class Options:
    """How records are written and read: code page, zoned charset, binary
    sizes, text trimming."""

    def __init__(self, page="cp037", charset="ebcdic", neg_style="overpunch",
                 binary_mode="2-4-8", trim="right", edited="number", comp5="big"):
        self.page, self.charset, self.neg_style = page, charset, neg_style
        self.binary_mode, self.trim = binary_mode, trim
        self.edited = edited    # "number" (read back) or "text" (the print)
        self.comp5 = comp5      # COMP-5 byte order: "big" or "little"
        self.fill = enc.encode_text(" ", 1, page)


# ------------------------------------------------------------- layout


def static_size(item, opts, at=0):
    """The size of an item starting at offset `at`, with every ODO table at
    its maximum (SYNC slack depends on where the item starts)."""
    if not item.group:
        return Leaf(item, opts.binary_mode).size * (item.max_occurs or 1)
    start, extent = at, at
    for c in item.children:
        if c.redefines:
            extent = max(extent, start + static_size(c, opts, start))
            continue
        pos = extent
        if c.sync and not c.group:
            size = Leaf(c, opts.binary_mode).size
            if size in (2, 4, 8):
                pos += -pos % size
        start = pos
        extent = pos + static_size(c, opts, pos)
    return (extent - at) * (item.max_occurs or 1)


class Record:
    """One record: its bytes, the spans of its fields (offset, length, kind)
    and the expected value tree."""

    def __init__(self):
        self.buf = bytearray()
        self.spans = []     # written fields (fillers too): (offset, length, kind)
        self.fields = []    # every named field, alternatives too, in column order


def encode_record(root, values, opts, pad_to=None):
    """Bytes and expected tree of the record `values` (a dict for the 01
    level's children)."""
    rec = Record()

    def put(offset, data):
        end = offset + len(data)
        if len(rec.buf) < end:
            rec.buf.extend(opts.fill * (end - len(rec.buf)))
        rec.buf[offset:end] = data

    def place(item, value, offset, write):
        """Writes item (one occurrence) at offset; returns (size, expected)."""
        if not item.group:
            leaf = Leaf(item, opts.binary_mode)
            if item.filler:
                data = value.data if isinstance(value, Raw) else opts.fill * leaf.size
                expected = None
            else:
                data, expected = leaf.encode(value, opts)
                rec.fields.append((offset, leaf.size, leaf.kind))
            if write:
                put(offset, data)
                rec.spans.append((offset, leaf.size, leaf.kind))
            elif not item.filler and not isinstance(value, Raw):
                # a REDEFINES alternative: its values must be what the bytes hold
                held = bytes(rec.buf[offset:offset + leaf.size])
                if held != data:
                    raise ValueError("%s: values %s, bytes %s" % (item.name, data.hex(), held.hex()))
            return leaf.size, expected
        out = {}
        start, extent = offset, offset
        # A REDEFINES set ends after its longest alternative; where some of
        # them hold OCCURS DEPENDING ON tables, after the longest of those
        # as their counts lay them out.
        ends, counted_ends = [], []
        for c in item.children:
            if c.redefines:
                at = start
            else:
                if ends:
                    extent = max(counted_ends or ends)
                ends, counted_ends = [], []
                at = extent
                if c.sync and not c.group:
                    size = Leaf(c, opts.binary_mode).size
                    if size in (2, 4, 8):
                        at += -at % size
                start = at
            cv = None if c.filler else values_of(value, c)
            size, expected = place_table(c, cv, at, write and not c.redefines)
            if not c.filler:
                out[c.name] = expected
            ends.append(at + size)
            if counted(c):
                counted_ends.append(at + size)
        if ends:
            extent = max(counted_ends or ends)
        return extent - offset, out

    def place_table(item, value, offset, write):
        if not item.table:
            if item.filler and item.group:
                value = {}
            return place(item, value, offset, write)
        if item.filler:
            n = item.max_occurs
            value = [{} if item.group else None] * n
        elif not item.odo:
            assert len(value) == item.occurs, item.name
        else:
            assert item.odo[0] <= len(value) <= item.odo[1], item.name
        out, pos = [], offset
        for v in value:
            size, expected = place(item, v, pos, write)
            out.append(expected)
            pos += size
        return pos - offset, out

    size, expected = place(root, values, 0, True)
    if pad_to is not None and len(rec.buf) < pad_to:
        rec.buf.extend(opts.fill * (pad_to - len(rec.buf)))
    rec.expected = {root.name: expected}
    return rec


def counted(item):
    """Whether item is or holds an OCCURS DEPENDING ON table."""
    return item.odo is not None or any(counted(c) for c in item.children)


def values_of(parent_value, child):
    if child.name not in parent_value:
        raise KeyError("no value for " + child.name)
    return parent_value[child.name]


# ------------------------------------------------------------- copybook text


def copybook_text(root, comment=None, style="fixed"):
    """Copybook text with a comment line and 88-levels to exercise the
    parser along the way. style: 'fixed' (columns 8-72), 'numbered' (the
    same with sequence numbers in 1-6 and an identifier in 73-80) or 'free'
    (no columns, '*>' comments)."""
    lines = []
    if comment:
        lines.append("      * " + comment)

    def emit(item, indent):
        parts = ["%02d" % item.level, item.name or "FILLER"]
        if item.redefines:
            parts += ["REDEFINES", item.redefines]
        if item.pic:
            parts += ["PIC", item.pic]
        if item.usage:
            parts += [item.usage]
        if item.sign:
            parts += ["SIGN"] + item.sign.upper().split()
        if item.blank_when_zero:
            parts += ["BLANK", "WHEN", "ZERO"]
        if item.sync:
            parts += ["SYNC"]
        if item.odo:
            parts += ["OCCURS", str(item.odo[0]), "TO", str(item.odo[1]), "TIMES",
                      "DEPENDING", "ON", item.odo[2]]
        elif item.occurs:
            parts += ["OCCURS", str(item.occurs), "TIMES"]
        if item.value:
            parts += ["VALUE", item.value]
        words = parts
        line = " " * 7 + " " * indent
        out = []
        for w in words:
            if len(line) + len(w) + 1 > 71 and line.strip():
                out.append(line.rstrip())
                line = " " * (11 + indent)
            line += w + " "
        out.append(line.rstrip() + ".")
        lines.extend(out)
        for name, val in item.conditions:
            lines.append(" " * (11 + indent) + "88 %s VALUE %s." % (name, val))
        for c in item.children:
            emit(c, indent + 3)

    emit(root, 0)
    if style == "numbered":
        lines = ["%06d" % (10 * (n + 1)) + line[6:].ljust(66) + "CPY%05d" % (n + 1)
                 for n, line in enumerate(lines)]
    elif style == "free":
        lines = [("*> " + line[8:]) if line[6:7] == "*" else line[7:] for line in lines]
    return "\n".join(lines) + "\n"


# ------------------------------------------------------------- expected output


def leaves(root):
    """(item, path of items) for every elementary item, in layout order."""
    out = []

    def walk(item, path):
        path = path + [item]
        if item.group:
            for c in item.children:
                walk(c, path)
        else:
            out.append((item, path))

    walk(root, [])
    return out


def csv_columns(root, fillers=False):
    """CSV column names in layout order (a table's elements one after the
    other, each with all its fields), and, for each, how to find its value
    in the expected tree: (item path, indices)."""
    cols = []

    def walk(item, path, combo):
        path = path + [item]
        if item.filler and not fillers:
            return
        if item.table:
            for i in range(1, item.max_occurs + 1):
                one(item, path, combo + [i])
        else:
            one(item, path, combo)

    def one(item, path, combo):
        if item.group:
            for c in item.children:
                walk(c, path, combo)
        else:
            cols.append([item, path, combo])

    for c in root.children:
        walk(c, [root], [])
    names = []
    filler_no = 0
    for item, path, combo in cols:
        if item.filler:
            filler_no += 1
            names.append("FILLER_%d" % filler_no)
        else:
            names.append(item.name + "".join("_%d" % i for i in combo))
    # names that clash get their group's name in front
    seen = {}
    for n in names:
        seen[n] = seen.get(n, 0) + 1
    for k, (item, path, combo) in enumerate(cols):
        if seen[names[k]] > 1:
            names[k] = path[-2].name + "." + names[k]
    return [(names[k],) + tuple(cols[k][1:]) for k in range(len(cols))]


def csv_row(root, expected, columns):
    """The expected cells of one record, in column order (None: empty)."""
    row = []
    for name, path, combo in columns:
        node = expected[root.name]
        indices = list(combo)
        ok = True
        for p in path[1:]:
            if not isinstance(node, dict) or p.name not in node:
                ok = False
                break
            node = node[p.name]
            if p.table:
                i = indices.pop(0)
                if node is None or i > len(node):
                    ok = False
                    break
                node = node[i - 1]
        row.append(node if ok else None)
    return row
