"""The oracle's cases: copybooks of our own with known values.

`build(workdir)` returns a list of Case: the copybook text, and runs of the
program (a label, the data bytes, the extra arguments) with the records the
program must print. The GnuCOBOL cases have their data written by GnuCOBOL
(needs `cobc`); the encoder cases are random values, seeded, written by
encoder.py. Both can serve other test suites (the Python module's): see
Case.expected_json() and Case.expected_csv().
"""

import os
import random
import string
from fractions import Fraction

import encoder as enc
import gnucobol
import model
from model import E, G, Raw


class Run:
    def __init__(self, label, data, args, records, opts, statuses=(0,), stderr_has=(), csv_only=False,
                 copybook=None, via="file", stderr_may=()):
        self.label, self.data, self.args, self.records, self.opts = label, data, args, records, opts
        self.via = via                # "file", "stdin" (no FILE) or "output" (-o OUT)
        self.copybook = copybook      # another text of the case's copybook
        self.statuses = statuses      # exit statuses accepted
        self.stderr_has = stderr_has  # texts standard error must hold
        self.stderr_may = stderr_may  # texts of the lines standard error may hold beside them (warnings)
        self.csv_only = csv_only


class Case:
    def __init__(self, name, root, comment=None):
        self.name, self.root = name, root
        self.copybook = model.copybook_text(root, comment)
        self.runs = []
        # runs of the command line's own ways in (standard input, -o,
        # --threads): only for the program's suite
        self.program_runs = []

    def columns(self, fillers=False):
        return model.csv_columns(self.root, fillers)

    def expected_json(self, run):
        """The expected value trees of a run, one per record: leaves are
        ('s', text), ('n', decimal text), ('f', encoder.Float) or None."""
        return [r.expected for r in run.records]

    def expected_values(self, run):
        """The records as plain Python values, for bindings that return
        them: text str, numbers decimal.Decimal, floats the exact
        fractions.Fraction of the stored value, None for null."""
        return [plain(r.expected) for r in run.records]

    def expected_csv(self, run):
        cols = self.columns()
        return [c[0] for c in cols], [model.csv_row(self.root, r.expected, cols) for r in run.records]


def plain(tree):
    import decimal
    if isinstance(tree, dict):
        return {k: plain(v) for k, v in tree.items()}
    if isinstance(tree, list):
        return [plain(v) for v in tree]
    if tree is None:
        return None
    kind, value = tree
    if kind == "s":
        return value
    if kind == "n":
        return decimal.Decimal(value)
    return value.value


# ----------------------------------------------------------- record framing


def fixed(records, size):
    out = bytearray()
    for r in records:
        assert len(r) <= size
        out += r
    return bytes(out)


def rdw(records, order="big", adjust=0):
    out = bytearray()
    for r in records:
        n = len(r) + 4 - adjust
        word = n << 16
        out += word.to_bytes(4, order) + r
    return bytes(out)


def blocked(records, rng, block_records=(1, 5), extended=False):
    """VB: RDW records in blocks, each after a BDW (bytes 0-1 the block
    length with the BDW, big-endian)."""
    out, i = bytearray(), 0
    while i < len(records):
        k = rng.randint(*block_records)
        body = rdw(records[i:i + k])
        if extended:   # the low 31 bits of all 4 bytes, the top bit set
            out += (0x80000000 | (len(body) + 4)).to_bytes(4, "big") + body
        else:
            out += (len(body) + 4).to_bytes(2, "big") + b"\0\0" + body
        i += k
    return bytes(out)


# ----------------------------------------------------------- GnuCOBOL cases


def display_case():
    root = G(1, "CUSTOMER",
             E(5, "CUST-ID", "X(6)"),
             E(5, "CUST-NAME", "X(20)", value="SPACES"),
             E(5, "REGION", "A(3)"),
             E(5, "QTY", "9(5)", conditions=[("QTY-NONE", "0")]),
             E(5, "BALANCE", "S9(7)V99"),
             E(5, "LEAD-BAL", "S9(5)V9", sign="leading"),
             E(5, "SEP-T", "S9(4)", sign="trailing separate"),
             E(5, "SEP-L", "S9(3)V99", sign="leading separate"),
             E(5, "SMALL", "S9"),
             E(5, "RATE", "SV9(4)"),
             E(5, "BIG-ZONED", "S9(18)"),
             E(5, None, "X(2)"),
             E(5, "PRINTED", "ZZ,ZZ9.99-"),
             E(5, "NOTE", "X(12)"))
    recs = [
        dict(zip([c.name for c in root.children if c.name], v)) for v in [
            ["C00001", "ADA LOVELACE", "LDN", 42, "-5", "1234.5", -7, "-1.25", -9, "0.1234",
             -999999999999999999, "-1234.50", 'say "hi", ok'],
            ["C00002", "", "NYC", 0, "0", "0", 0, "0", 0, "0", 0, "0", ""],
            ["X", "Z" * 20, "ABC", 99999, "9999999.99", "-99999.9", 9999, "999.99", 9,
             "-0.9999", 999999999999999999, "99999.99", "   lead"],
            ["C00004", "GRACE HOPPER", "A B", 1, "-0.01", "-0.1", -1, "-0.01", -1, "-0.0001",
             123456789012345678, "-0.01", "x,y"],
        ]]
    return Case("display", root, "text and zoned numbers, every sign form"), recs


def binary_case():
    root = G(1, "COUNTS",
             E(5, "B-S4", "S9(4)", usage="COMP"),
             E(5, "B-U4", "9(4)", usage="COMP"),
             E(5, "B-S9", "S9(9)", usage="BINARY"),
             E(5, "B-U9", "9(9)", usage="COMP-4"),
             E(5, "B-S18", "S9(18)", usage="COMP"),
             E(5, "B-U18", "9(18)", usage="COMP"),
             E(5, "B-SCALED", "S9(5)V99", usage="COMP"),
             E(5, "B-S2", "S99", usage="COMP"),
             E(5, "B-U3", "9(3)", usage="COMP"),
             E(5, "T1", "X"),
             E(5, "B-SYNC4", "S9(8)", usage="COMP", sync=True),
             E(5, "T2", "X(3)"),
             E(5, "B-SYNC8", "S9(15)", usage="COMP", sync=True),
             E(5, "T3", "X"),
             E(5, "B-SYNC2", "S9(4)", usage="COMP", sync=True))
    names = [c.name for c in root.children]
    rows = [
        [-9999, 9999, -999999999, 999999999, -999999999999999999, 999999999999999999,
         "-99999.99", -99, 999, "a", -12345678, "bcd", 123456789012345, "e", -2],
        [0, 0, 0, 0, 0, 0, "0", 0, 0, "", 0, "", 0, "", 0],
        [1, 1, -1, 1, -1, 1, "0.01", 1, 1, "z", -1, "x", -1, "y", 1],
        [9999, 4660, 305419896, 123456789, 72623859790382856,
         81985529216486895, "12345.67", 18, 255, "q", 99999999, "rst", -999999999999999, "u", -9999],
    ]
    return Case("binary", root, "binary sizes, signs, scale, SYNC"), [dict(zip(names, r)) for r in rows]


def fewest_case():
    """COMP in the fewest bytes (3, 5, 6 and 7 bytes among them) and SYNC
    beside such sizes; written with -fbinary-size=1--8."""
    root = G(1, "SIZES",
             E(5, "F-S5", "S9(5)", usage="COMP"),
             E(5, "F-U6", "9(6)", usage="COMP"),
             E(5, "F-S11", "S9(11)", usage="COMP"),
             E(5, "F-U12", "9(12)", usage="COMP-4"),
             E(5, "F-S13V1", "S9(13)V9", usage="BINARY"),
             E(5, "F-S16", "S9(16)", usage="COMP"),
             E(5, "F-U15", "9(15)", usage="COMP"),
             E(5, "F-S17", "S9(17)", usage="COMP"),
             E(5, "F-S2", "S99", usage="COMP"),
             E(5, "T1", "X"),
             E(5, "F-SYNC3", "S9(5)", usage="COMP", sync=True),
             E(5, "T2", "X"),
             E(5, "F-SYNC8", "S9(18)", usage="COMP", sync=True),
             E(5, "T3", "X"),
             E(5, "F-SYNC2", "S9(3)", usage="COMP", sync=True),
             E(5, "T4", "X"),
             E(5, "F-SYNC4", "S9(9)", usage="COMP", sync=True))
    names = [c.name for c in root.children]
    rows = [
        [-99999, 999999, -99999999999, 999999999999, "-9999999999999.9", -9999999999999999,
         999999999999999, -99999999999999999, -99, "a", 99999, "b", -999999999999999999, "c", -999, "d", 999999999],
        [0, 0, 0, 0, "0", 0, 0, 0, 0, "", 0, "", 0, "", 0, "", 0],
        [-1, 1, -1, 1, "-0.1", -1, 1, -1, 1, "z", -1, "y", 1, "x", -1, "w", -1],
    ]
    return Case("fewest", root, "binary in the fewest bytes, SYNC beside odd sizes"), [dict(zip(names, r)) for r in rows]


def packed_case():
    root = G(1, "AMOUNTS",
             E(5, "P-S5", "S9(5)", usage="COMP-3"),
             E(5, "P-S4", "S9(4)", usage="COMP-3"),
             E(5, "P-U7", "9(7)", usage="COMP-3"),
             E(5, "P-MONEY", "S9(7)V99", usage="COMP-3"),
             E(5, "P-S18", "S9(18)", usage="COMP-3"),
             E(5, "P-S19", "S9(19)", usage="PACKED-DECIMAL"),
             E(5, "P-WIDE", "S9(31)V9(4)", usage="COMP-3"),
             E(5, "P-S38", "S9(38)", usage="COMP-3"),
             E(5, "P-FRAC", "SV9(5)", usage="COMP-3"),
             E(5, "P-ONE", "9", usage="COMP-3"),
             G(5, "G-PACKED",
               E(10, "GP-S3", "S9(3)"),
               E(10, "GP-U6", "9(6)V9"),
               usage="COMP-3"))
    rows = [
        [-12345, 1234, 9999999, "-1234567.89", -999999999999999999, 9999999999999999999,
         "-1234567890123456789012345678901.2345", -10 ** 38 + 1, "-0.00001", 9, -12, "123456.7"],
        [0, 0, 0, "0", 0, 0, "0", 0, "0", 0, 0, "0"],
        [99999, -9999, 1, "0.01", 1, -1, "0.0001", 10 ** 38 - 1, "0.99999", 0, 999, "999999.9"],
        [1, -1, 1000000, "-0.01", 123456789012345678, -1234567890123456789,
         "9999999999999999999999999999999.9999", 12345678901234567890123456789012345678,
         "0.5", 5, -999, "0.1"],
    ]
    names = [c.name for c in root.children]
    out = []
    for r in rows:
        d = dict(zip(names[:-1], r[:-2]))
        d["G-PACKED"] = {"GP-S3": r[-2], "GP-U6": r[-1]}
        out.append(d)
    return Case("packed", root, "packed decimal, even and odd digits, up to 38"), out


def tables_case():
    root = G(1, "SALES-ORDER",
             E(5, "ORDER-NO", "9(6)"),
             E(5, "ORDER-DATE", "X(8)"),
             G(5, "DATE-PARTS",
               E(10, "YEAR", "9(4)"),
               E(10, "MONTH", "99"),
               E(10, "DAY-OF", "99"),
               redefines="ORDER-DATE"),
             E(5, "CODE-X", "X(4)"),
             E(5, "CODE-P", "S9(7)", usage="COMP-3", redefines="CODE-X"),
             E(5, "MONTHLY", "S9(5)V99", usage="COMP-3", occurs=3),
             G(5, "GRID",
               E(10, "CELL", "S9(3)", occurs=3),
               E(10, "CELL-TAG", "X(2)"),
               occurs=2),
             G(5, "SIGNED-GROUP",
               E(10, "SG1", "S9(3)"),
               E(10, "SG2", "S9(2)V9"),
               sign="leading separate"),
             G(5, "CUR-PERIOD", E(10, "AMOUNT", "S9(5)V99", usage="COMP-3")),
             G(5, "PRV-PERIOD", E(10, "AMOUNT", "S9(5)V99", usage="COMP-3")),
             E(5, "TRAILER", "X(5)"))

    def rec(no, date, parts, code, code_p, monthly, grid, sg, cur, prv, trailer):
        return {"ORDER-NO": no, "ORDER-DATE": date,
                "DATE-PARTS": dict(zip(["YEAR", "MONTH", "DAY-OF"], parts)),
                "CODE-X": code, "CODE-P": code_p, "MONTHLY": monthly,
                "GRID": [{"CELL": cells, "CELL-TAG": label} for cells, label in grid],
                "SIGNED-GROUP": {"SG1": sg[0], "SG2": sg[1]},
                "CUR-PERIOD": {"AMOUNT": cur}, "PRV-PERIOD": {"AMOUNT": prv},
                "TRAILER": trailer}

    # CODE-P over text is no packed number: null, whatever the code page
    recs = [
        rec(1, "20261221", (2026, 12, 21), "ABCD", Raw(None, None),
            ["1.5", "-2.25", "0"], [([1, -2, 3], "AA"), ([-999, 999, 0], "BB")], (-5, "1.5"),
            "100.01", "-100.01", "END"),
        rec(22, "19991231", (1999, 12, 31), "", Raw(None, None),
            ["99999.99", "-99999.99", "0.01"], [([0, 0, 0], ""), ([1, 1, 1], "Z")], (999, "-99.9"),
            "0", "0", "NONE"),
        rec(333, "00010101", (1, 1, 1), "WXY1", Raw(None, None),
            ["-0.01", "0.01", "-1"], [([7, 8, 9], "C"), ([-1, -2, -3], "DD")], (0, "0"),
            "-99999.99", "99999.99", "FULL"),
    ]
    return Case("tables", root, "OCCURS, REDEFINES, group SIGN, one name twice"), recs


def odo_case():
    root = G(1, "SHIPMENT",
             E(5, "SHIP-NO", "9(4)"),
             E(5, "LINE-COUNT", "S9(4)", usage="COMP"),
             G(5, "SHIP-LINE",
               E(10, "ITEM-CODE", "X(4)"),
               E(10, "ITEM-QTY", "S9(3)", usage="COMP-3"),
               odo=(0, 5, "LINE-COUNT")),
             E(5, "MARKS", "9"),
             E(5, "MARK", "S9(2)", occurs=None, odo=(1, 3, "MARKS")),
             E(5, "TRAILER", "X(5)"))

    def rec(no, lines, marks, trailer):
        return {"SHIP-NO": no, "LINE-COUNT": len(lines),
                "SHIP-LINE": [{"ITEM-CODE": c, "ITEM-QTY": q} for c, q in lines],
                "MARKS": len(marks), "MARK": marks, "TRAILER": trailer}

    recs = [rec(1, [("W1", 5), ("W2", -7)], [-1], "END"),
            rec(2, [], [1, 2, 3], "NONE"),
            rec(3, [("A", 1), ("BB", -2), ("CCC", 3), ("DDDD", -999), ("E", 999)], [99, -99], "FULL"),
            rec(4, [("Q", 0)], [0, 0, 0], "")]
    return Case("odo", root, "OCCURS DEPENDING ON, items after the tables"), recs


class _Counts:
    """The counts of a record's OCCURS DEPENDING ON tables: one per counter
    in each occurrence of its scope (the innermost table holding the
    counter, or the record), drawn where the first table depending on it
    comes; the counter then holds it."""

    def __init__(self, root, maps=None):
        self.maps = maps or {}   # counter name -> {count: the text that stands for it}
        names = set()

        def tables(item):
            for c in item.children:
                if c.odo:
                    names.add(c.odo[2])
                tables(c)

        tables(root)
        self.scope = {}   # counter name -> (scope item, names from the scope down to it)

        def walk(item, scope, path):
            for c in item.children:
                if c.name in names and not c.group:
                    self.scope[c.name] = (scope, path + [c.name])
                if c.group:
                    walk(c, c, []) if c.table else walk(c, scope, path + [c.name])

        walk(root, root, [])
        self.counts = {}

    def enter(self, item):
        """A new occurrence of item: the counts of its counters start afresh."""
        for name, (scope, _) in self.scope.items():
            if scope is item:
                self.counts.pop(name, None)

    def count(self, table, draw):
        name = table.odo[2]
        if name not in self.counts:
            self.counts[name] = draw(table.odo[0], table.odo[1])
        return self.counts[name]

    def leave(self, item, values):
        """The counters of item's occurrence hold their counts."""
        for name, (scope, path) in self.scope.items():
            if scope is item and name in self.counts:
                node = values
                for p in path[:-1]:
                    node = node[p]
                n = self.counts[name]
                node[path[-1]] = self.maps[name][n] if name in self.maps else n


def cobol_random_record(root, model_values, rng):
    """Random values GnuCOBOL can MOVE: numbers within their pictures
    (negative ones into edited pictures without a sign too), ASCII text."""
    counts = _Counts(root)

    def leaf_value(item, example):
        leaf = model.Leaf(item, "2-4-8")
        if leaf.kind == "text":
            chars = string.ascii_letters + string.digits + " .,;:-+*/'\"()&%$#@!?"
            return "".join(rng.choice(chars) for _ in range(rng.randint(0, leaf.size))).rstrip(" ")
        pic = leaf.pic
        top = 10 ** pic.digits - 1
        u = rng.choice([rng.randint(-top if pic.signed or leaf.kind == "edited" else 0, top),
                        rng.randint(-999 if pic.signed else 0, 999) % (top + 1)])
        return Fraction(u) / Fraction(10) ** pic.scale

    def fill(item, example):
        if item.group:
            counts.enter(item)
            values = {c.name: value_of(c, example[c.name]) for c in item.children if not c.filler}
            counts.leave(item, values)
            return values
        return leaf_value(item, example)

    def value_of(item, example):
        if not item.table:
            return fill(item, example)
        proto = example[0] if example else None
        n = item.occurs if not item.odo else counts.count(item, rng.randint)
        if proto is None:
            return []
        return [fill(item, proto) for _ in range(n)]

    return fill(root, model_values)


GNUCOBOL_CASES = [display_case, binary_case, fewest_case, packed_case, tables_case, odo_case]


# Edited pictures: (name, picture, BLANK WHEN ZERO).
EDITED = [("ED-Z", "Z(6)9.99-", False), ("ED-PLUS", "+9(6)V99", False), ("ED-POINT", "9(6).99-", False),
          ("ED-MINUS", "-9(5)", False), ("ED-CR", "Z(5)9CR", False), ("ED-CUR", "$$,$$9.99", False),
          ("ED-STAR", "***9.99", False), ("ED-B", "9(3)B9(3)", False), ("ED-BWZ", "ZZZ9.99", True),
          ("ED-ZERO", "9(3)09", False), ("ED-SLASH", "99/99/99", False), ("ED-FLOAT", "+++,+++.99", False),
          ("ED-DB", "ZZZ9DB", False), ("ED-ALLZ", "ZZ.ZZ", False), ("ED-ALLSTAR", "**.**", False),
          ("ED-STARCR", "***.**CR", False), ("ED-MINUSF", "----.--", False), ("ED-CURF", "$$$,99", False),
          ("ED-FIXCUR", "$ZZZ9.99", False), ("ED-CURSIGN", "$$$9.99-", False)]
# The same habits in a program compiled with DECIMAL-POINT IS COMMA.
EDITED_COMMA = [("EC-Z", "Z.ZZ9,99-", False), ("EC-CUR", "$$.$$9,99", False), ("EC-PLUS", "+9(4)V99", False),
                ("EC-ALLZ", "ZZ,ZZ", False), ("EC-BWZ", "ZZ9,99", True), ("EC-B", "9(3)B9(3)", False)]


def edited_case(name, pictures, decimal_comma):
    """Every edited picture with positive, negative, zero, the largest and
    the smallest values (a negative value in a picture without a sign
    symbol prints its absolute value)."""
    root = G(1, name.upper(), E(5, "TAG", "X(3)"),
             *[E(5, n, p, blank_when_zero=b) for n, p, b in pictures],
             decimal_comma=decimal_comma)
    recs = []
    for tag, pick in [("POS", lambda top, one: 37 * one), ("NEG", lambda top, one: -37 * one),
                      ("ZER", lambda top, one: 0), ("MAX", lambda top, one: top),
                      ("MIN", lambda top, one: -top), ("ONE", lambda top, one: one)]:
        rec = {"TAG": tag}
        for n, p, _ in pictures:
            digits, scale, _signed = enc.edited_digits(p, decimal_comma)
            one = Fraction(1, 10 ** scale)
            rec[n] = pick(Fraction(10 ** digits - 1, 10 ** scale), one)
        recs.append(rec)
    return Case(name, root, "edited pictures" + (", DECIMAL-POINT IS COMMA" if decimal_comma else "")), recs


def comp5_case():
    """COMP-5 as GnuCOBOL writes it here: in the machine's order
    (little-endian), COMP beside it big-endian."""
    root = G(1, "PC-COUNTS",
             E(5, "N-S4", "S9(4)", usage="COMP-5"),
             E(5, "N-U4", "9(4)", usage="COMP-5"),
             E(5, "N-S9", "S9(9)", usage="COMP-5"),
             E(5, "N-U18", "9(18)", usage="COMP-5"),
             E(5, "N-TAG", "X(2)"),
             E(5, "B-S9", "S9(9)", usage="COMP"))
    names = [c.name for c in root.children]
    rows = [[-9999, 9999, -999999999, 999999999999999999, "AB", -999999999],
            [0, 0, 0, 0, "", 0],
            [1, 258, 1, 72623859790382856, "Z", 1],
            [-2, 4660, -123456789, 1, "yz", 305419896]]
    return Case("comp5", root, "COMP-5 in the writer's order"), [dict(zip(names, r)) for r in rows]


def _one_program_cases(workdir, rng):
    """Families each written by one GnuCOBOL program, and its records read
    several ways: as EBCDIC (the bytes turned into cp037), as ASCII (as
    written), and with options (--edited text, --comp5 little)."""
    cases = []
    ascii = model.Options(page="ascii", charset="ascii")
    families = [(lambda: edited_case("edited", EDITED, False), [],
                 [("ebcdic", model.Options(), []), ("ascii", ascii, ["--encoding", "ascii"]),
                  ("text", model.Options(edited="text"), ["--edited", "text"])]),
                (lambda: edited_case("edited-comma", EDITED_COMMA, True), ["--decimal-point", "comma"],
                 [("ebcdic", model.Options(), []), ("ascii", ascii, ["--encoding", "ascii"]),
                  ("text", model.Options(edited="text"), ["--edited", "text"])]),
                (comp5_case, ["--comp5", "little"],
                 [("ebcdic", model.Options(comp5="little"), []),
                  ("ascii", model.Options(page="ascii", charset="ascii", comp5="little"), ["--encoding", "ascii"])])]
    for make, base, reads in families:
        case, values = make()
        name = case.name
        values = values + [cobol_random_record(case.root, values[0], rng) for _ in range(30)]
        fixed_data, var_data, _ = gnucobol.run(case.root, values, reads[0][1], os.path.join(workdir, name))
        size = model.static_size(case.root, reads[0][1])
        recs = [fixed_data[i * size:(i + 1) * size] for i in range(len(values))]
        assert b"".join(r for r in gnucobol.split_variable(var_data)) == fixed_data, name
        for label, opts, args in reads:
            ours = [model.encode_record(case.root, v, opts) for v in values]
            data = [gnucobol.to_ebcdic(r, o.spans) if opts.charset == "ebcdic" else r for r, o in zip(recs, ours)]
            for n, (d, o) in enumerate(zip(data, ours)):
                assert d == bytes(o.buf), "%s %s record %d: GnuCOBOL wrote %r, the encoder %r" % (
                    name, label, n, d, bytes(o.buf))
            case.runs.append(Run(label + "/F", b"".join(data), base + args, ours, opts))
            if label == "ebcdic":
                case.runs.append(Run(label + "/V", rdw(data), base + args + ["--record-format", "V"], ours, opts))
        cases.append(case)
    return cases


def nested_odo_case():
    """OCCURS DEPENDING ON inside tables, its counters before the outer
    table: every element of the outer table as long as the counts make it
    (GnuCOBOL lays them out so with -fodoslide)."""
    root = G(1, "ORDERS",
             E(5, "ORD-NO", "9(4)"),
             E(5, "LINE-COUNT", "S9(4)", usage="COMP"),
             E(5, "NOTE-COUNT", "9"),
             E(5, "SLOT-COUNT", "9(2)", usage="COMP-3"),
             G(5, "ORD-LINE",
               E(10, "ITEM-CODE", "X(4)"),
               G(10, "ITEM-NOTE",
                 E(15, "NOTE-TEXT", "X(3)"),
                 E(15, "NOTE-QTY", "S9(3)", usage="COMP-3"),
                 odo=(0, 3, "NOTE-COUNT")),
               E(10, "ITEM-QTY", "S9(5)", usage="COMP-3"),
               odo=(1, 4, "LINE-COUNT")),
             G(5, "WEEK",
               E(10, "DAY-CODE", "X"),
               E(10, "SLOT", "99", odo=(1, 3, "SLOT-COUNT")),
               occurs=2),
             E(5, "TRAILER", "X(5)"))

    def rec(no, lines, notes, slots, trailer):
        """lines: (code, qty); notes: (text, qty) in every line; slots: per day (code, [slot])."""
        return {"ORD-NO": no, "LINE-COUNT": len(lines), "NOTE-COUNT": len(notes), "SLOT-COUNT": len(slots[0][1]),
                "ORD-LINE": [{"ITEM-CODE": c, "ITEM-NOTE": [{"NOTE-TEXT": t, "NOTE-QTY": q} for t, q in notes],
                              "ITEM-QTY": qty} for c, qty in lines],
                "WEEK": [{"DAY-CODE": d, "SLOT": s} for d, s in slots], "TRAILER": trailer}

    recs = [rec(1, [("A1", 5), ("B2", -7)], [("X", 1)], [("M", [1, 2]), ("T", [3, 4])], "END"),
            rec(2, [("ONE", 99999)], [], [("W", [0]), ("F", [99])], "MIN"),
            rec(3, [("L1", -1), ("L2", 2), ("L3", -3), ("L4", 4)], [("N1", 1), ("N2", -2), ("N3", 999)],
                [("S", [1, 2, 3]), ("U", [4, 5, 6])], "MAX")]
    return Case("nested-odo", root, "OCCURS DEPENDING ON inside tables, counters before them"), recs


def _nested_odo_cases(workdir, rng):
    """One GnuCOBOL program writes the nested tables' records; they are
    read as EBCDIC and as ASCII, F (padded to the layout's length), V, and
    F at their true lengths (--variable-occurs)."""
    case, values = nested_odo_case()
    values = values + [cobol_random_record(case.root, values[2], rng) for _ in range(30)]
    opts = model.Options()
    fixed_data, var_data, _ = gnucobol.run(case.root, values, opts, os.path.join(workdir, case.name))
    size = model.static_size(case.root, opts)
    assert len(fixed_data) == size * len(values), "%s: fixed file of %d bytes" % (case.name, len(fixed_data))
    fixed_recs = [fixed_data[i * size:(i + 1) * size] for i in range(len(values))]
    var_recs = gnucobol.split_variable(var_data)
    ascii = model.Options(page="ascii", charset="ascii")
    for label, opts, args in (("ebcdic", model.Options(), []), ("ascii", ascii, ["--encoding", "ascii"])):
        ours = [model.encode_record(case.root, v, opts) for v in values]
        if opts.charset == "ebcdic":
            f_recs = [gnucobol.to_ebcdic(r, o.spans) for r, o in zip(fixed_recs, ours)]
            v_recs = [gnucobol.to_ebcdic(r, o.spans) for r, o in zip(var_recs, ours)]
        else:
            f_recs, v_recs = fixed_recs, var_recs
        for n, (f, v, o) in enumerate(zip(f_recs, v_recs, ours)):
            mine = bytes(o.buf)
            assert v == mine, "%s %s record %d: GnuCOBOL wrote %s, the encoder %s" % (
                case.name, label, n, v.hex(), mine.hex())
            assert f == mine + opts.fill * (size - len(mine)), "%s %s fixed record %d" % (case.name, label, n)
        assert len(set(len(v) for v in v_recs)) > 5, "records of few lengths"
        case.runs.append(Run(label + "/F", b"".join(f_recs), args, ours, opts))
        case.runs.append(Run(label + "/V", rdw(v_recs), args + ["--record-format", "V"], ours, opts))
        case.program_runs.append(Run(label + "/F-variable-occurs", b"".join(v_recs), args + ["--variable-occurs"],
                                     ours, opts))
    return [case]


def gnucobol_cases(workdir):
    gnucobol.native_check(os.path.join(workdir, "native"))
    return (_gnucobol_cases(workdir) + _one_program_cases(workdir, random.Random(1600)) +
            _nested_odo_cases(workdir, random.Random(1601)))


def _gnucobol_cases(workdir):
    """Cases written by GnuCOBOL. Each runs the writer three ways: EBCDIC
    signs (the bytes then turned into cp037), ASCII signs (read as ASCII
    data), and byte-storage binary sizes."""
    cases = []
    rng = random.Random(1221)
    for make in GNUCOBOL_CASES:
        case, values = make()
        if case.name != "tables":   # (its REDEFINES readings follow from the values)
            values = values + [cobol_random_record(case.root, values[0], rng) for _ in range(25)]
        variants = [("ebcdic", ["-fsign=EBCDIC"], model.Options(), []),
                    ("ascii-overpunch", ["-fsign=EBCDIC"],
                     model.Options(page="ascii", charset="ascii"), ["--encoding", "ascii"]),
                    ("ascii-p", ["-fsign=ASCII"],
                     model.Options(page="ascii", charset="ascii", neg_style="p"), ["--encoding", "ascii"])]
        if case.name == "binary":
            variants.append(("bytes", ["-fsign=EBCDIC", "-fbinary-size=1-2-4-8"],
                             model.Options(binary_mode="1-2-4-8"), ["--binary-size", "1-2-4-8"]))
        if case.name == "fewest":   # its sizes are the point: the one variant
            variants = [("fewest", ["-fsign=EBCDIC", "-fbinary-size=1--8"],
                         model.Options(binary_mode="1-2-3-4-5-6-7-8"), ["--binary-size", "1-2-3-4-5-6-7-8"])]
        for label, flags, opts, args in variants:
            size = model.static_size(case.root, opts)
            wd = os.path.join(workdir, case.name + "-" + label)
            ours = [model.encode_record(case.root, v, opts) for v in values]
            # Lines of ASCII text where every field is text or zoned.
            lines = opts.charset == "ascii" and all(
                kind not in ("binary", "packed", "float", "national") for o in ours for _, _, kind in o.spans)
            fixed_data, var_data, _ = gnucobol.run(case.root, values, opts, wd, flags, lines)
            var_recs = gnucobol.split_variable(var_data)
            assert len(fixed_data) == size * len(values), "%s: fixed file of %d bytes" % (wd, len(fixed_data))
            fixed_recs = [fixed_data[i * size:(i + 1) * size] for i in range(len(values))]
            if opts.charset == "ebcdic":
                fixed_recs = [gnucobol.to_ebcdic(r, o.spans) for r, o in zip(fixed_recs, ours)]
                var_recs = [gnucobol.to_ebcdic(r, o.spans) for r, o in zip(var_recs, ours)]
            # the encoder writes the same bytes as GnuCOBOL wherever both can
            for n, (f, v, o) in enumerate(zip(fixed_recs, var_recs, ours)):
                mine = bytes(o.buf)
                assert v == mine, "%s record %d: GnuCOBOL wrote %s, the encoder %s" % (
                    wd, n, v.hex(), mine.hex())
                assert f == mine + opts.fill * (size - len(mine)), "%s fixed record %d" % (wd, n)
            data_f = b"".join(fixed_recs)
            data_v = b"".join(len(r).to_bytes(2, "big") + b"\0\0" + r for r in var_recs)
            assert opts.charset != "ascii" or data_v == var_data
            case.runs.append(Run(label + "/F", data_f, args, ours, opts))
            case.runs.append(Run(label + "/V", data_v, args + ["--record-format", "V", "--rdw-adjust", "4"],
                                 ours, opts))
            if case.name == "odo":
                # GnuCOBOL's records at their true lengths, one after another:
                # F records whose lengths come from the counts
                case.program_runs.append(Run(label + "/F-variable-occurs", b"".join(var_recs),
                                             args + ["--variable-occurs"], ours, opts))
            if lines:
                # GnuCOBOL drops each record's trailing blanks and ends it with LF.
                with open(os.path.join(wd, "line.dat"), "rb") as f:
                    data_l = f.read()
                assert data_l == b"".join(r.rstrip(b" ") + b"\n" for r in fixed_recs), "%s: line.dat" % wd
                case.program_runs.append(Run(label + "/L", data_l, args + ["--record-format", "L"], ours, opts))
                crlf = data_l.replace(b"\n", b"\r\n")
                case.program_runs.append(Run(label + "/L-crlf", crlf, args + ["--record-format", "L"], ours, opts))
        cases.append(case)
    return cases


# ----------------------------------------------------------- encoder cases


def mixed_root():
    return G(1, "MIXED",
             E(5, "ID", "9(8)"),
             E(5, "NAME", "X(16)"),
             E(5, "Z-TRAIL", "S9(6)V99"),
             E(5, "Z-LEAD", "S9(4)", sign="leading"),
             E(5, "Z-SEPL", "S9(5)V9", sign="leading separate"),
             E(5, "Z-SEPT", "S9(3)", sign="trailing separate"),
             E(5, "Z-UNS", "9(10)"),
             E(5, "Z-HUNDREDS", "S9(3)PP"),
             E(5, "Z-TINY", "SPP9(3)"),
             E(5, "P-ODD", "S9(9)V99", usage="COMP-3"),
             E(5, "P-EVEN", "S9(6)", usage="COMP-3"),
             E(5, "P-SCALED-UP", "S9(5)P(3)", usage="COMP-3"),
             E(5, "P-SCALED-DOWN", "SVP(2)9(4)", usage="COMP-3"),
             E(5, "P-38", "S9(30)V9(8)", usage="COMP-3"),
             E(5, "B-S4", "S9(4)", usage="COMP"),
             E(5, "B-U9", "9(9)", usage="BINARY"),
             E(5, "B-S18", "S9(16)V99", usage="COMP"),
             E(5, "B-P", "S9(4)PP", usage="COMP"),
             E(5, "B-19", "S9(19)", usage="COMP"),
             E(5, "B-28", "S9(28)", usage="COMP"),
             E(5, "B-37", "S9(35)V99", usage="COMP"),
             E(5, "N5-S4", "S9(4)", usage="COMP-5"),
             E(5, "N5-U9", "9(9)", usage="COMP-5"),
             E(5, "N5-S18", "S9(18)", usage="COMP-5"),
             E(5, "F-SHORT", usage="COMP-1"),
             E(5, "F-LONG", usage="COMP-2"),
             E(5, "NAT-TEXT", "N(4)"),
             E(5, "COUNT", "9(2)", usage="COMP-3"),
             G(5, "ENTRY",
               E(10, "E-CODE", "X(3)"),
               E(10, "E-AMT", "S9(5)V99", usage="COMP-3"),
               E(10, "E-RATE", usage="COMP-1"),
               odo=(1, 4, "COUNT")),
             E(5, "TAIL", "X(4)"))


def random_value(leaf, rng, opts, float_format):
    k = leaf.kind
    if k == "text":
        chars = opts.alphabet
        n = rng.randint(0, leaf.size)
        return "".join(rng.choice(chars) for _ in range(n)).rstrip(" ")
    if k == "national":
        n = rng.randint(0, leaf.size // 2)
        return "".join(rng.choice("AZaz09éß€日本語Ωж") for _ in range(n))
    if k == "float":
        return random_float(leaf.size, rng, float_format)
    pic = leaf.pic
    if k == "binary" and (leaf.usage == "COMP-5" or rng.random() < 0.1):
        # COMP-5, and now and then COMP: the whole binary range, past the
        # picture's digits (the decoder writes the stored value)
        bits = 8 * leaf.size
        lo, hi = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if leaf.signed else (0, (1 << bits) - 1)
    else:
        lo, hi = (-(10 ** pic.digits - 1) if leaf.signed else 0), 10 ** pic.digits - 1
    pick = rng.random()
    if pick < 0.1:
        u = rng.choice([lo, hi, 0, 1, -1 if lo < 0 else 0])
    elif pick < 0.5:
        u = rng.randint(lo // 1000 if lo else 0, hi // 1000)
    else:
        u = rng.randint(lo, hi)
    return Fraction(u) / Fraction(10) ** pic.scale


def random_float(size, rng, float_format):
    if float_format == "hfp":
        bits = 24 if size == 4 else 56
        if rng.random() < 0.05:
            return enc.hfp(0, 0, 0, size)
        e = rng.randint(0, 127) if rng.random() < 0.3 else rng.randint(56, 72)
        f = rng.randint(1 << (bits - 4), (1 << bits) - 1)
        return enc.hfp(rng.randint(0, 1), e, f, size)
    mant, expb = (23, 8) if size == 4 else (52, 11)
    if rng.random() < 0.05:
        return enc.ieee(rng.randint(0, 1) << (8 * size - 1), size)
    r = rng.random()
    if r < 0.1:
        e = 0   # subnormal
    elif r < 0.4:
        e = rng.randint(1, (1 << expb) - 2)
    else:
        bias = (1 << (expb - 1)) - 1
        e = rng.randint(bias - 30, bias + 30)
    bits = (rng.randint(0, 1) << (8 * size - 1)) | (e << mant) | rng.randint(0 if e else 1, (1 << mant) - 1)
    return enc.ieee(bits, size)


def random_record(root, rng, opts, float_format, maps=None):
    counts = _Counts(root, maps)

    def fill(item):
        if item.group:
            counts.enter(item)
            values = {c.name: value_of(c) for c in item.children if not c.filler}
            counts.leave(item, values)
            return values
        return random_value(model.Leaf(item, opts.binary_mode), rng, opts, float_format)

    def value_of(item):
        if not item.table:
            return fill(item)
        n = item.occurs if not item.odo else counts.count(item, rng.randint)
        return [fill(item) for _ in range(n)]

    return fill(root)


def encoder_cases(seed=20261221, count=300, big=5000):
    """Random records of the mixed layout, seeded: F, V, V little-endian,
    VB; several code pages; IEEE floats; ASCII data; byte-storage binary."""
    variants = [
        ("cp037", "hfp", model.Options(), []),
        ("cp1047-ieee", "ieee", model.Options(page="cp1047"), ["--encoding", "cp1047", "--float", "ieee"]),
        ("cp273", "hfp", model.Options(page="cp273"), ["--encoding", "cp273"]),
        ("cp1141", "hfp", model.Options(page="cp1141"), ["--encoding", "cp1141"]),
        ("cp500-bytes", "hfp", model.Options(page="cp500", binary_mode="1-2-4-8"),
         ["--encoding", "cp500", "--binary-size", "1-2-4-8"]),
        ("ascii", "ieee", model.Options(page="ascii", charset="ascii"), ["--encoding", "ascii", "--float", "ieee"]),
        ("ascii-p", "hfp", model.Options(page="ascii", charset="ascii", neg_style="p"), ["--encoding", "ascii"]),
    ]
    for page in ("cp277", "cp278", "cp280", "cp284", "cp285", "cp297", "cp871",
                 "cp1140", "cp1142", "cp1143", "cp1144", "cp1145", "cp1146", "cp1147",
                 "cp1148", "cp1149"):
        variants.append((page, "hfp", model.Options(page=page), ["--encoding", page]))
    case = Case("mixed", mixed_root(), "every usage, P scaling, floats, national, wide binary")
    rng = random.Random(seed)
    size = None
    for label, float_format, opts, args in variants:
        opts.alphabet = [c for c in enc.printable(opts.page)]
        n = count if label in ("cp037", "cp1047-ieee", "ascii") else 20
        values = [random_record(case.root, rng, opts, float_format) for _ in range(n)]
        # every character of the page at least once, 16 to a NAME
        chars = "".join(opts.alphabet)
        for i in range(0, len(chars), 16):
            v = random_record(case.root, rng, opts, float_format)
            v["NAME"] = chars[i:i + 16]
            values.append(v)
        recs = [model.encode_record(case.root, v, opts) for v in values]
        size = model.static_size(case.root, opts)
        padded = [bytes(r.buf) + opts.fill * (size - len(r.buf)) for r in recs]
        case.runs.append(Run(label + "/F", fixed(padded, size), args, recs, opts))
        if label in ("cp037", "cp1047-ieee", "ascii"):
            plain = [bytes(r.buf) for r in recs]
            case.runs.append(Run(label + "/V", rdw(plain), args + ["--record-format", "V"], recs, opts))
            case.runs.append(Run(label + "/V-little", rdw(plain, "little"),
                                 args + ["--record-format", "V", "--rdw", "little"], recs, opts))
            case.runs.append(Run(label + "/VB", blocked(plain, rng),
                                 args + ["--record-format", "VB"], recs, opts))
        if label == "cp037":
            case.program_runs.append(Run(label + "/F-stdin", fixed(padded, size), args, recs, opts, via="stdin"))
            case.program_runs.append(Run(label + "/V-stdin", rdw(plain), args + ["--record-format", "V"], recs, opts,
                                 via="stdin"))
            case.program_runs.append(Run(label + "/VB-extended-BDW", blocked(plain, rng, extended=True),
                                         args + ["--record-format", "VB"], recs, opts))
            case.program_runs.append(Run(label + "/F-header-footer",
                                         b"HDR" * 33 + fixed(padded, size) + b"\xff" * 17,
                                         args + ["--skip-header", "99", "--skip-footer", "17"], recs, opts))
            case.program_runs.append(Run(label + "/F-output", fixed(padded, size), args, recs, opts, via="output"))
    # enough records for several input blocks, decoded by several threads
    # (records cross the blocks' edges in V and VB)
    opts = model.Options()
    opts.alphabet = enc.printable(opts.page)
    values = [random_record(case.root, rng, opts, "hfp") for _ in range(big)]
    recs = [model.encode_record(case.root, v, opts) for v in values]
    plain = [bytes(r.buf) for r in recs]
    padded = [p + opts.fill * (size - len(p)) for p in plain]
    case.program_runs.append(Run("big/F-threads4", fixed(padded, size), ["--threads", "4"], recs, opts))
    case.program_runs.append(Run("big/VB-threads4", blocked(plain, rng, (1, 40)),
                         ["--threads", "4", "--record-format", "VB"], recs, opts))
    case.program_runs.append(Run("big/V-threads4-stdin", rdw(plain), ["--threads", "4", "--record-format", "V"],
                         recs, opts, via="stdin"))
    return [case]


# what standard error must say of the invalid fields of checks_case: their
# count and their names
INVALID = ("5", "C-PACKED", "C-ZONED", "C-UZONED", "C-SEP")


def checks_case():
    """Invalid field data (null, counted, the rest of the record decoded),
    the other sign nibbles and zones, and a last record cut short."""
    root = G(1, "CHECKS",
             E(5, "C-PACKED", "S9(5)", usage="COMP-3"),
             E(5, "C-ZONED", "S9(4)"),
             E(5, "C-UZONED", "9(3)"),
             E(5, "C-SEP", "S9(3)", sign="leading separate"),
             E(5, "C-TEXT", "X(4)"),
             E(5, "C-COUNT", "9(2)"),
             E(5, "C-ITEM", "S9(3)", usage="COMP-3", odo=(1, 3, "C-COUNT")),
             E(5, "C-END", "X(3)"))
    h = bytes.fromhex

    def rec(p, z, u, sep, text, items, end):
        return {"C-PACKED": p, "C-ZONED": z, "C-UZONED": u, "C-SEP": sep, "C-TEXT": text,
                "C-COUNT": len(items), "C-ITEM": items, "C-END": end}

    values = [
        rec(-12345, -1234, 123, -123, "OK", [1, -2, 3], "END"),
        # a digit nibble A, a zone 3 in the sign byte, a blank among the digits, a blank sign
        rec(Raw(h("123a5c"), None), Raw(h("f1f2f334"), None), Raw(h("f140f3"), None),
            Raw(h("40f1f2f3"), None), "BAD", [Raw(h("999c"), ("n", "999"))], "ONE"),
        # a sign nibble below A; the other sign nibbles and zones
        rec(Raw(h("123455"), None), Raw(h("f1f2f3a4"), ("n", "1234")), 7,
            Raw(h("60f0f0f1"), ("n", "-1")), "",
            [Raw(h("001a"), ("n", "1")), Raw(h("002b"), ("n", "-2")), Raw(h("003e"), ("n", "3"))],
            "TWO"),
        rec(Raw(h("00001f"), ("n", "1")), Raw(h("f1f2f3b4"), ("n", "-1234")), 0,
            Raw(h("4ef0f0f0"), ("n", "0")), "Z", [Raw(h("123f"), ("n", "123"))], "END"),
        rec(Raw(h("99999e"), ("n", "99999")), Raw(h("f0f0f0e9"), ("n", "9")), 999, 999,
            "   A", [0, 0], ""),
    ]
    opts = model.Options()
    recs = [model.encode_record(root, v, opts) for v in values]
    size = model.static_size(root, opts)
    padded = [bytes(r.buf) + opts.fill * (size - len(r.buf)) for r in recs]
    case = Case("checks", root, "invalid data, other signs, a short record")
    case.runs.append(Run("F", fixed(padded, size), [], recs, opts, stderr_has=INVALID))
    case.runs.append(Run("V", rdw([bytes(r.buf) for r in recs]), ["--record-format", "V"], recs, opts,
                         stderr_has=INVALID))
    # the same copybook with sequence numbers and identifiers, and in free
    # format; records padded past the layout with --record-length
    for style in ("numbered", "free"):
        case.runs.append(Run("F-" + style, fixed(padded, size), [], recs, opts, stderr_has=INVALID,
                             copybook=model.copybook_text(root, "the same, " + style, style)))
    longer = [r + b"\x00" * 7 for r in padded]
    case.runs.append(Run("F-record-length", fixed(longer, size + 7), ["--record-length", str(size + 7)],
                         recs, opts, stderr_has=INVALID))
    # the last record cut inside C-TEXT: what is wholly there is decoded,
    # C-TEXT is invalid (the one field counted); C-COUNT and so the table
    # and C-END lie wholly past the cut: absent, the table null in JSON
    cut = model.encode_record(root, values[0], opts)
    cut.buf = cut.buf[:16]
    short = {"CHECKS": dict(cut.expected["CHECKS"], **{"C-TEXT": None, "C-COUNT": None, "C-ITEM": None,
                                                       "C-END": None})}
    cut.expected = short
    # DEPENDING ON counts outside 1..3: the count is written as read, the
    # table (and what follows it, whose place is then unknown) is null
    odd = []
    for count in (b"\xf0\xf5", b"\xf0\xf0"):
        r = model.encode_record(root, values[0], opts)
        r.buf[18:20] = count
        r.expected = {"CHECKS": dict(r.expected["CHECKS"], **{
            "C-COUNT": ("n", str(int(count.decode("cp037")))), "C-ITEM": None, "C-END": None})}
        odd.append(r)
    odd.append(model.encode_record(root, values[0], opts))
    case.runs.append(Run("F-count-out-of-range",
                         fixed([bytes(r.buf) + opts.fill * (size - len(r.buf)) for r in odd], size),
                         [], odd, opts, stderr_has=("4", "C-ITEM")))
    case.runs.append(Run("F-short", fixed(padded[:1], size) + bytes(cut.buf), [], recs[:1] + [cut], opts,
                         statuses=(0, 1), stderr_has=("record 2 ", "1 field ", "record 2 C-TEXT")))
    return case


# what standard error may say of arrived_case: the warning on SIGN
# SEPARATE without S (one a field)
SIGN_WARNING = ("has SIGN SEPARATE but no S in its picture",)


def arrived_case(seed=20261222, count=200):
    """What real copybooks hold and GnuCOBOL does not compile (the
    encoder writes it): signed numbers with an explicit point, SIGN
    SEPARATE on a picture without S, COMP-0; the copybook also as it
    arrives from a PC (CR LF, a 0x1A end and bytes after it)."""
    root = G(1, "ARRIVED",
             E(5, "PT-TRAIL", "S9(3).99"),
             E(5, "PT-WIDE", "S9(5).9(5)"),
             E(5, "PT-LEAD", "S9(3).9", sign="leading"),
             E(5, "PT-SEPL", "S9(4).99", sign="leading separate"),
             E(5, "PT-SEPT", "S9.9(3)", sign="trailing separate"),
             E(5, "US-TRAIL", "9(3)", sign="trailing separate"),
             E(5, "US-LEAD", "9(5)V99", sign="leading separate"),
             E(5, "C0-U", "9(4)", usage="COMP-0"),
             E(5, "C0-S", "S9(3)", usage="COMP-0"),
             E(5, "TAIL", "X(3)"))
    case = Case("arrived", root, "explicit points, SIGN SEPARATE without S, COMP-0")
    rng = random.Random(seed)
    for label, opts, args in (("cp037", model.Options(), []),
                              ("ascii", model.Options(page="ascii", charset="ascii"), ["--encoding", "ascii"])):
        opts.alphabet = enc.printable(opts.page)
        values = [random_record(root, rng, opts, "hfp") for _ in range(count)]
        recs = [model.encode_record(root, v, opts) for v in values]
        size = model.static_size(root, opts)
        padded = [bytes(r.buf) + opts.fill * (size - len(r.buf)) for r in recs]
        case.runs.append(Run(label + "/F", fixed(padded, size), args, recs, opts, stderr_may=SIGN_WARNING))
        case.runs.append(Run(label + "/V", rdw([bytes(r.buf) for r in recs]), args + ["--record-format", "V"],
                             recs, opts, stderr_may=SIGN_WARNING))
        if label == "cp037":
            for style in ("numbered", "free"):
                case.runs.append(Run("F-" + style, fixed(padded, size), args, recs, opts, stderr_may=SIGN_WARNING,
                                     copybook=model.copybook_text(root, "the same, " + style, style)))
            pc = case.copybook.replace("\n", "\r\n") + "\x1a\x00 what a PC left after the end\r\n"
            case.runs.append(Run("F-from-a-PC", fixed(padded, size), args, recs, opts, stderr_may=SIGN_WARNING,
                                 copybook=pc))
    return case


def trim_cases():
    """--trim both and none on the text and national fields; control
    characters, quotes and commas in text."""
    root = G(1, "NAMES",
             E(5, "N-TEXT", "X(8)"),
             E(5, "N-NAT", "N(4)"),
             E(5, "N-NUM", "S9(3)", usage="COMP-3"))
    values = [{"N-TEXT": t, "N-NAT": n, "N-NUM": k} for t, n, k in
              [("  ab  c", " x ", 1), ("", "", -2), ("abcdefgh", "　y　", 3),
               ("  ", "  zz", 0),
               # control characters: escaped in JSON, quoted in CSV
               ("a\nb\r\tc\u0085", "\n\t\"\\", 4), ('"q",\x7f', "a,b", -5)]]
    case = Case("trim", root, "blanks kept and trimmed")
    for how in ("right", "both", "none"):
        opts = model.Options(trim=how)
        recs = [model.encode_record(root, v, opts) for v in values]
        data = fixed([bytes(r.buf) for r in recs], model.static_size(root, opts))
        case.runs.append(Run(how, data, ["--trim", how], recs, opts))
    return case


def own_counts_case(seed=20261223, count=200):
    """OCCURS DEPENDING ON as programs that build records element by
    element write it (the encoder writes it; GnuCOBOL gives every element
    the first one's count): a counter in each element, three tables deep,
    each element as long as its own counts; a text counter whose values
    --occurs-map maps to counts; a table in a REDEFINES alternative, whose
    counts place what follows the set though a FILLER alternative is
    longer."""
    root = G(1, "BATCH",
             E(5, "BATCH-ID", "X(4)"),
             E(5, "ORDER-COUNT", "9"),
             G(5, "ORDER",
               E(10, "ORD-NO", "9(5)"),
               E(10, "LINE-COUNT", "9(2)", usage="COMP-3"),
               G(10, "ORD-LINE",
                 E(15, "SKU", "X(6)"),
                 E(15, "QTY", "S9(5)", usage="COMP-3"),
                 E(15, "PART-COUNT", "9"),
                 E(15, "PART", "X(2)", odo=(0, 3, "PART-COUNT")),
                 odo=(0, 4, "LINE-COUNT")),
               E(10, "PRIO", "X"),
               E(10, "FLAG", "S9(3)", usage="COMP-3", odo=(0, 2, "PRIO")),
               E(10, "ORD-TOTAL", "S9(7)V99", usage="COMP-3"),
               odo=(1, 3, "ORDER-COUNT")),
             G(5, "EXTRA",
               E(10, "EXTRA-COUNT", "S9(4)", usage="COMP"),
               E(10, "EXTRA-ITEM", "X(3)", odo=(1, 5, "EXTRA-COUNT")),
               E(10, "EXTRA-END", "X")),
             E(5, None, "X(30)", redefines="EXTRA"),
             E(5, "TAIL", "X(4)"))
    maps = {"PRIO": {0: "N", 1: "O", 2: "T"}}
    args = ["--occurs-map", "FLAG:N=0,O=1,T=2"]
    case = Case("own-counts", root, "a counter in each element, a mapped text counter, a table in a REDEFINES")
    rng = random.Random(seed)
    for label, opts, extra in (("cp037", model.Options(), []),
                               ("ascii", model.Options(page="ascii", charset="ascii"), ["--encoding", "ascii"])):
        opts.alphabet = enc.printable(opts.page)
        values = [random_record(root, rng, opts, "hfp", maps) for _ in range(count)]
        recs = [model.encode_record(root, v, opts) for v in values]
        size = model.static_size(root, opts)
        plain = [bytes(r.buf) for r in recs]
        assert len(set(len(p) for p in plain)) > 20 and max(len(p) for p in plain) < size
        padded = [p + opts.fill * (size - len(p)) for p in plain]
        case.runs.append(Run(label + "/F", fixed(padded, size), args + extra, recs, opts))
        case.runs.append(Run(label + "/V", rdw(plain), args + extra + ["--record-format", "V"], recs, opts))
        case.program_runs.append(Run(label + "/F-variable-occurs", b"".join(plain),
                                     args + extra + ["--variable-occurs"], recs, opts))
    return case


def build(workdir, with_gnucobol=True):
    cases = gnucobol_cases(workdir) if with_gnucobol else []
    return cases + encoder_cases() + [checks_case(), trim_cases(), arrived_case(), own_counts_case()]
