"""GnuCOBOL as the writer of records: a COBOL program generated from a model
copybook MOVEs the values into the record, WRITEs it to a fixed and to a
variable file, and DISPLAYs what it stored.

GnuCOBOL writes text and zoned digits in ASCII (with -fsign=EBCDIC its signs
are the EBCDIC overpunch letters in ASCII: '{' 'A'-'I' '}' 'J'-'R'); the
harness turns every byte outside the binary and packed fields into EBCDIC,
from the offsets it computes itself.
"""

import os
import re
import shutil
import subprocess
from fractions import Fraction

import encoder as enc
import model

FLAGS = ["-x", "-std=ibm", "-fnumeric-literal-length=38", "-fodoslide", "-fpretty-display"]


def available():
    return shutil.which("cobc") is not None


def _wrap(statement, indent=11):
    """A statement in fixed format: words wrapped before column 72
    (literals are kept short enough never to be split)."""
    words = re.findall(r'"(?:[^"]|"")*"|\S+', statement)
    lines, line = [], " " * indent
    for w in words:
        if len(line) + len(w) + 1 > 72 and line.strip():
            lines.append(line.rstrip())
            line = " " * (indent + 4)
        line += w + " "
    lines.append(line.rstrip())
    return lines


def _literal(leaf, value):
    if leaf.kind == "edited":   # the number: MOVE edits it
        t = enc.decimal_text(leaf.unscaled(value), leaf.pic.scale)
        return t.replace(".", ",") if leaf.decimal_comma else t
    if leaf.kind == "text":
        return '"' + value.replace('"', '""') + '"' if value else "SPACES"
    u = leaf.unscaled(value)
    return enc.decimal_text(u, leaf.pic.scale)


def _occurrences(root, values):
    """(leaf item, path, indices, value) for every written leaf occurrence,
    in layout order (a REDEFINES alternative is not written)."""
    out = []

    def walk(item, value, path, indices):
        if item.filler or item.redefines:
            return
        if item.table:
            for i, v in enumerate(value, 1):
                one(item, v, path, indices + [i])
        else:
            one(item, value, path, indices)

    def one(item, value, path, indices):
        path = path + [item]
        if item.group:
            for c in item.children:
                walk(c, None if c.filler else value.get(c.name), path, indices)
        else:
            out.append((item, path, indices, value))

    one(root, values, [], [])
    return out


def _reference(path, indices):
    ref = " OF ".join(p.name for p in reversed(path))
    return ref + (" (" + ", ".join(map(str, indices)) + ")" if indices else "")


def program(root, records, opts, lines=False):
    """COBOL source writing `records` (value trees) with the copybook; with
    lines, to a LINE SEQUENTIAL file line.dat too."""
    size = model.static_size(root, opts)
    line_file = ["LINE-FILE"] if lines else []
    src = [
        "       IDENTIFICATION DIVISION.",
        "       PROGRAM-ID. ORACLE.",
        "       ENVIRONMENT DIVISION.",
    ]
    if root.decimal_comma:
        src += ["       CONFIGURATION SECTION.",
                "       SPECIAL-NAMES.",
                "           DECIMAL-POINT IS COMMA."]
    src += [
        "       INPUT-OUTPUT SECTION.",
        "       FILE-CONTROL.",
        '           SELECT FIXED-FILE ASSIGN TO "fixed.dat"',
        "               ORGANIZATION SEQUENTIAL.",
        '           SELECT VAR-FILE ASSIGN TO "var.dat"',
        "               ORGANIZATION SEQUENTIAL.",
    ]
    if lines:
        src += ['           SELECT LINE-FILE ASSIGN TO "line.dat"',
                "               ORGANIZATION LINE SEQUENTIAL."]
    src += [
        "       DATA DIVISION.",
        "       FILE SECTION.",
        "       FD FIXED-FILE.",
        "       01 FIXED-REC PIC X(%d)." % size,
        "       FD VAR-FILE RECORD VARYING FROM 1 TO %d" % size,
        "           DEPENDING ON WS-LEN.",
        "       01 VAR-REC PIC X(%d)." % size,
    ]
    if lines:
        src += ["       FD LINE-FILE.", "       01 LINE-REC PIC X(%d)." % size]
    src += [
        "       WORKING-STORAGE SECTION.",
        "       01 WS-LEN PIC 9(5) COMP.",
    ]
    src += model.copybook_text(root).splitlines()
    src += ["       PROCEDURE DIVISION.",
            "           OPEN OUTPUT " + " ".join(["FIXED-FILE", "VAR-FILE"] + line_file)]
    counters = []

    def odo_counters(item):
        for c in item.children:
            if c.odo:
                counters.append((c.odo[2], c.odo[1]))
            if c.group:
                odo_counters(c)

    odo_counters(root)
    displays = []
    for n, values in enumerate(records):
        stmts = []
        for name, most in counters:
            stmts.append("MOVE %d TO %s" % (most, name))
        # one move over the whole area (a group move with the counters
        # blanked would place the items after a table by a blank count)
        stmts.append("MOVE SPACES TO %s (1:%d)" % (root.name, size))
        shown = []
        for item, path, indices, value in _occurrences(root, values):
            leaf = model.Leaf(item, opts.binary_mode)
            ref = _reference(path[1:], indices)
            stmts.append("MOVE %s TO %s" % (_literal(leaf, value), ref))
            shown.append((item, leaf, value, ref))
        stmts.append('DISPLAY "#REC %d"' % n)
        for k, (item, leaf, value, ref) in enumerate(shown):
            stmts.append('DISPLAY "@%d[" %s "]"' % (k, ref))
        displays.append(shown)
        stmts += ["MOVE %s TO FIXED-REC" % root.name, "WRITE FIXED-REC",
                  "MOVE FUNCTION LENGTH(%s) TO WS-LEN" % root.name,
                  "MOVE %s TO VAR-REC" % root.name, "WRITE VAR-REC"]
        if lines:
            stmts += ["MOVE %s TO LINE-REC" % root.name, "WRITE LINE-REC"]
        for s in stmts:
            src += _wrap(s)
    src += _wrap("CLOSE " + " ".join(["FIXED-FILE", "VAR-FILE"] + line_file)) + _wrap("STOP RUN.")
    return "\n".join(src) + "\n", displays


def _canonical_display(leaf, text):
    """GnuCOBOL's pretty DISPLAY of a number ('-00005.00', '+012', '-300')
    as the exact decimal text of the field."""
    t = text.strip()
    m = re.match(r"^([+-]?)(\d*)(?:\.(\d*))?([+-]?)$", t)
    if not m:
        raise ValueError("DISPLAY gave %r" % text)
    sign = m.group(1) or m.group(4)
    whole, frac = m.group(2) or "0", m.group(3) or ""
    value = Fraction(int(whole + frac), 10 ** len(frac))
    if sign == "-":
        value = -value
    return enc.decimal_text(leaf.unscaled(value), leaf.pic.scale)


def run(root, records, opts, workdir, extra_flags=(), lines=False):
    """Compiles and runs the writer. Returns (fixed file bytes, variable
    file bytes, source text); with lines, the LINE SEQUENTIAL file is
    workdir/line.dat. Raises AssertionError when what GnuCOBOL DISPLAYs is
    not the value the harness meant to store."""
    os.makedirs(workdir, exist_ok=True)
    source, displays = program(root, records, opts, lines)
    path = os.path.join(workdir, "writer.cbl")
    with open(path, "w") as f:
        f.write(source)
    exe = os.path.join(workdir, "writer")
    p = subprocess.run(["cobc"] + FLAGS + list(extra_flags) + [path, "-o", exe],
                       capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError("cobc failed on %s:\n%s" % (path, p.stderr[:2000]))
    p = subprocess.run([exe], cwd=workdir, capture_output=True)
    if p.returncode != 0:
        raise RuntimeError("%s ended with status %d: %s" % (exe, p.returncode, p.stderr[:500]))
    out = p.stdout
    shown = _parse_displays(out.decode("latin-1"))
    assert len(shown) == len(records), "GnuCOBOL displayed %d records" % len(shown)
    for n, (got, meant) in enumerate(zip(shown, displays)):
        for k, (item, leaf, value, ref) in enumerate(meant):
            text = got[k]
            if leaf.kind == "text":
                want = value.ljust(leaf.size)
            elif leaf.kind == "edited":   # GnuCOBOL's print is the harness's
                want = leaf.print(leaf.unscaled(value))
            else:
                want = enc.decimal_text(leaf.unscaled(value), leaf.pic.scale)
                text = _canonical_display(leaf, text)
            assert text == want, "record %d %s: GnuCOBOL stored %r, meant %r" % (n, ref, text, want)
    with open(os.path.join(workdir, "fixed.dat"), "rb") as f:
        fixed = f.read()
    with open(os.path.join(workdir, "var.dat"), "rb") as f:
        var = f.read()
    return fixed, var, source


def _parse_displays(text):
    records = []
    for line in text.split("\n"):
        if line.startswith("#REC "):
            records.append({})
        elif line.startswith("@"):
            m = re.match(r"^@(\d+)\[(.*)\]$", line)
            records[-1][int(m.group(1))] = m.group(2)
    return records


def split_variable(data):
    """GnuCOBOL's variable file: each record after a 4-byte header, bytes
    0-1 the length big-endian without the header, bytes 2-3 zero."""
    out, pos = [], 0
    while pos < len(data):
        assert data[pos + 2:pos + 4] == b"\0\0", "header at %d: %s" % (pos, data[pos:pos + 4].hex())
        n = int.from_bytes(data[pos:pos + 2], "big")
        out.append(data[pos + 4:pos + 4 + n])
        pos += 4 + n
    return out


def to_ebcdic(record, spans):
    """Every byte outside the binary and packed fields from ASCII to
    cp037 (text, zoned digits and signs, fillers, slack and padding)."""
    keep = bytearray(len(record))
    for offset, length, kind in spans:
        if kind in ("binary", "packed", "float"):
            keep[offset:offset + length] = b"\1" * length
    out = bytearray(record)
    for i, b in enumerate(record):
        if not keep[i]:
            out[i] = bytes([b]).decode("latin-1").encode("cp037")[0]
    return bytes(out)


def native_check(workdir):
    """GnuCOBOL's COMP-1 / COMP-2 (little-endian IEEE here) and COMP-5
    (native, little-endian here), reversed, must be the encoder's
    big-endian IEEE and binary bytes for the same values."""
    floats = ["1.5", "-0.15625", "1024", "0"]
    ints = [(-32768 + 1, "S9(4)"), (4294967295 // 5, "9(9)"), (-123456789012345678, "S9(18)")]
    src = ["       IDENTIFICATION DIVISION.", "       PROGRAM-ID. NATIVE.",
           "       DATA DIVISION.", "       WORKING-STORAGE SECTION.", "       01 R."]
    for k, _ in enumerate(floats):
        src += ["          05 S%d COMP-1." % k, "          05 D%d COMP-2." % k]
    for k, (_, pic) in enumerate(ints):
        src.append("          05 N%d PIC %s COMP-5." % (k, pic))
    src.append("       PROCEDURE DIVISION.")
    for k, v in enumerate(floats):
        src += ["           MOVE %s TO S%d" % (v, k), "           MOVE %s TO D%d" % (v, k)]
    for k, (v, _) in enumerate(ints):
        src.append("           MOVE %d TO N%d" % (v, k))
    src += ["           DISPLAY R", "           STOP RUN."]
    os.makedirs(workdir, exist_ok=True)
    path = os.path.join(workdir, "native.cbl")
    with open(path, "w") as f:
        f.write("\n".join(src) + "\n")
    exe = os.path.join(workdir, "native")
    p = subprocess.run(["cobc"] + FLAGS + [path, "-o", exe], capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError("cobc failed on %s:\n%s" % (path, p.stderr[:2000]))
    out = subprocess.run([exe], capture_output=True, check=True).stdout[:-1]
    want = b""
    for v in floats:
        want += enc.ieee_from_double(float(v), 4).data[::-1] + enc.ieee_from_double(float(v), 8).data[::-1]
    for v, pic in ints:
        leaf_size = enc.binary_size(model.Pic(pic).digits)
        want += enc.encode_binary(v, leaf_size, pic.startswith("S"))[::-1]
    assert out == want, "GnuCOBOL's native fields %s, the encoder's reversed %s" % (out.hex(), want.hex())
