"""End-to-end cases for trolvane-copybook: the scratch folder before the run,
the arguments, and the exact results (standard output, standard error, exit
status, the folder after the run).

Inputs are built from a few byte helpers below; every expected output is
written out literally. Tags: "portable" cases also run against the Windows
build under Wine (.ci/checks/50-windows.sh); the others may need FIFOs,
signals or /dev/full.
"""
import bz2
import gzip
import os
import re
import signal
from dataclasses import dataclass, field

P = "trolvane-copybook: "


@dataclass(frozen=True)
class Fifo:
    """A named pipe."""


@dataclass(frozen=True)
class Link:
    """A hard link to the file target (made after the files before it)."""
    target: str


@dataclass(frozen=True)
class Symlink:
    """A symbolic link to target."""
    target: str


@dataclass(frozen=True)
class Same:
    """After the run: the same bytes as the file name holds after the run."""
    name: str


@dataclass
class Case:
    name: str
    args: list
    files: dict                # name -> bytes | None (a folder) | Fifo()
    stdout: object = b""       # bytes, or a compiled pattern the whole output must match
    stderr: object = b""
    status: int = 0            # -N: ended by signal N
    created: dict = field(default_factory=dict)  # files there after the run, beyond `files`
    stdin: bytes = None
    tags: frozenset = frozenset()
    feed: tuple = None         # (fifo name, bytes written into it)
    signal: int = None         # sent after the feed, with the FIFO kept open
    fsize_limit: int = None    # RLIMIT_FSIZE of the program, in bytes
    stdin_file: str = None     # a file of the folder given as standard input
    stdout_closed: bool = False
    locked: bool = False       # the folder is not writable by the user (its files are)
    memory_limit: int = None   # RLIMIT_AS of the program, in bytes


PORTABLE = frozenset({"portable"})

# The project's version, as CMakeLists.txt's project() gives it.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")) as _f:
    VERSION = re.search(r"project\(trolvane VERSION ([0-9.]+)", _f.read()).group(1)


def e(text):
    """cp037 bytes of text (the characters used here)."""
    return text.encode("cp037")


def zoned(value, n):
    return e(str(value).rjust(n, "0"))


def packed(value, n):
    """n bytes of COMP-3 for an integer value (the scale is the picture's)."""
    digits = str(abs(value)).rjust(2 * n - 1, "0")
    return bytes.fromhex(digits + ("d" if value < 0 else "c"))


def binary(value, n):
    return value.to_bytes(n, "big", signed=True)


def rdw(n, order="big"):
    """A V record header for n data bytes."""
    return (n + 4).to_bytes(2, "big") + b"\0\0" if order == "big" else b"\0\0" + (n + 4).to_bytes(2, "little")


CUST = b"""\
      * A customer: 21 bytes.
       01  CUST-REC.
           05  CUST-ID        PIC 9(5).
           05  CUST-NAME      PIC X(10).
           05  BALANCE        PIC S9(5)V99 COMP-3.
           05  VISITS         PIC S9(4) COMP.
"""


def cust(id_, name, balance, visits):
    return zoned(id_, 5) + e(name.ljust(10)) + packed(balance, 4) + binary(visits, 2)


R1 = cust(123, "ADA", 12345, 42)
R2 = cust(7, "O'NEIL, J", -500, -1)
R3 = e("00000") + e('SAY "HI"  ') + bytes.fromhex("0a00000c") + binary(0, 2)  # BALANCE: a nibble above 9
HEAD = b"CUST-ID,CUST-NAME,BALANCE,VISITS\n"
CSV1 = b"123,ADA,123.45,42\n"
CSV2 = b'7,"O\'NEIL, J",-5.00,-1\n'
CSV3 = b'0,"SAY ""HI""",,0\n'
INVALID3 = P.encode() + b"1 field holds invalid data (empty in CSV, null in JSON): record 3 BALANCE\n"

# JSON lines of R1-R3.
JSON1 = b'{"CUST-REC":{"CUST-ID":123,"CUST-NAME":"ADA","BALANCE":123.45,"VISITS":42}}\n'
JSON2 = b'{"CUST-REC":{"CUST-ID":7,"CUST-NAME":"O\'NEIL, J","BALANCE":-5.00,"VISITS":-1}}\n'
JSON3 = b'{"CUST-REC":{"CUST-ID":0,"CUST-NAME":"SAY \\"HI\\"","BALANCE":null,"VISITS":0}}\n'

BASE = {"cust.cpy": CUST, "in.dat": R1 + R2}
WIDE = b"       01 R.\n           05 A PIC X OCCURS 10000.\n"
HUGE = b"       01 R.\n" + b"".join(b"           05 F%d PIC X(100000000).\n" % i for i in range(10))

TWO = b"""\
       01  HDR-REC.
           05  HDR-TYPE       PIC X.
           05  HDR-DATE       PIC 9(8).
       01  DTL-REC.
           05  DTL-TYPE       PIC X.
           05  DTL-AMT        PIC S9(3)V9 COMP-3.
"""

ITEM = b"""\
           05  CODE           PIC X(2).
           05  QTY            PIC 9(3).
"""

FLOATS = b"""\
       01  F-REC.
           05  F1             COMP-1.
           05  F2             COMP-2.
"""

BINS = b"""\
       01  B-REC.
           05  B1             PIC 9(2) COMP.
           05  B2             PIC 9(4) COMP.
"""

FREE = b"""01 FREE-REC. *> free format: no columns
  05 A PIC X(3).
  05 B PIC S9(3) COMP-3. *> two bytes
"""

TRIM = b"""\
       01  T-REC.
           05  T              PIC X(6).
"""

FILL = b"""\
       01  FL-REC.
           05  A              PIC X.
           05  FILLER         PIC X(2).
           05  B              PIC X.
"""

BAD = b"""\
       01  BAD-REC.
           05  A              PIC X(3).
           05  B              PIC Q(3).
"""


def big_input(count, tail=b""):
    """count generated CUST records (and a tail); the CSV they give."""
    recs, lines = [], [HEAD]
    for i in range(count):
        name = ["ADA", "GRACE HOPPER", "ALAN", "KEN T"][i % 4][:10]
        bal = (i * 7919) % 10000000 - 5000000
        vis = (i * 31) % 65536 - 32768
        recs.append(cust(i % 100000, name, bal, vis))
        sign = "-" if bal < 0 else ""
        lines.append(b"%d,%s,%s%d.%02d,%d\n" % (i % 100000, name.encode(), sign.encode(),
                                               abs(bal) // 100, abs(bal) % 100, vis))
    return b"".join(recs) + tail, b"".join(lines)


BIG, BIG_CSV = big_input(300000)  # 6.3 MB: several blocks for every thread
BIG_TAIL, _ = big_input(300000, tail=R1[:15])
BIG_V = b"".join(rdw(21) + BIG[i:i + 21] for i in range(0, len(BIG), 21))
BIG_TAIL_CSV = BIG_CSV + b"123,ADA,,\n"
BIG_TAIL_ERR = P.encode() + b"in.dat: record 300001 at byte 6300000: the input ends inside the record (15 of 21 bytes)\n"

# The README's worked example, from examples/.
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
with open(os.path.join(EXAMPLES, "customer.cpy"), "rb") as f:
    EX_CPY = f.read()
with open(os.path.join(EXAMPLES, "customer.dat"), "rb") as f:
    EX_DAT = f.read()
EX = {"customer.cpy": EX_CPY, "customer.dat": EX_DAT}
# The worked example of a hierarchical file (examples/hierarchy/make.sh).
HX = {}
for _name in ("bank.cpy", "bank.dat", "bank.jsonl"):
    with open(os.path.join(EXAMPLES, "hierarchy", _name), "rb") as f:
        HX[_name] = f.read()
HX_ARGS = ["--record-format=V", "--format=jsonl", "--segment-field=REC-TYPE", "--segment=C:CUST-REC",
           "--segment=A:ACCT-REC", "--segment=T:TXN-REC", "--segment-parent=ACCT-REC:CUST-REC",
           "--segment-parent=TXN-REC:ACCT-REC", "bank.cpy", "bank.dat"]
HX_ERR = (P.encode() + b"bank.dat: record 7 at byte 140: a TXN-REC record with no ACCT-REC record before it (left out)\n"
          + P.encode() + b"1 record with no parent record before it left out (--segment-parent)\n")
EX_CSV = b"CUST-ID,CUST-NAME,BALANCE,VISITS,MONTHLY_1,MONTHLY_2\n123,ADA LOVELACE,-123.45,42,12,-7\n"
EX_JSON = (b'{"CUSTOMER":{"CUST-ID":123,"CUST-NAME":"ADA LOVELACE","BALANCE":-123.45,"VISITS":42,'
           b'"MONTHLY":[12,-7]}}\n')
EX_LAYOUT = b"""\
  OFFSET  LENGTH  TYPE      PICTURE           NAME
       0      27  group                       CUSTOMER
       0       5  zoned     9(5)                CUST-ID
       5      12  text      X(12)               CUST-NAME
      17       4  packed    S9(5)V99            BALANCE
      21       2  binary    S9(4)               VISITS
      23       2  packed    S9(3)               MONTHLY  (occurs 2)
record length 27
"""

# Lines (text fields only): 14 bytes a record.
LINES = b"""\
       01  LINE-REC.
           05  L-ID           PIC 9(3).
           05  L-AMT          PIC 9(3)V99.
           05  L-NAME         PIC X(6).
"""
LINES_CSV = b"L-ID,L-AMT,L-NAME\n1,123.45,ADA L\n2,5.00,\n3,999.99,GRACEH\n"

# Records that carry their length in LEN-LEN: 3 to 13 bytes.
LENREC = b"""\
       01  LEN-REC.
           05  LEN-TYPE       PIC X.
           05  LEN-LEN        PIC 9(4) COMP.
           05  LEN-TEXT       PIC X(10).
"""
LENREC_CSV = b"LEN-TYPE,LEN-LEN,LEN-TEXT\nA,3,\nB,13,0123456789\n"


def seg(code, data, order="big"):
    """A spanned segment: its descriptor (code in byte 2) and data."""
    n = (len(data) + 4).to_bytes(2, "big")
    return (n + bytes([code, 0]) if order == "big" else bytes([0, code]) + n[::-1]) + data


# R1 in three segments, then R2 whole.
SPANNED = seg(1, R1[:10]) + seg(3, R1[10:15]) + seg(2, R1[15:]) + seg(0, R2)

WHOLE = b"the length must be a binary or zoned whole number at a fixed place"

# Three kinds of transaction told apart by TXN-TYPE, each read by one
# alternative of TXN-BODY's REDEFINES.
TXN = b"""\
       01  TXN-REC.
           05  TXN-TYPE       PIC X.
           05  TXN-ID         PIC 9(3).
           05  TXN-BODY.
               10  PAY-AMT    PIC S9(5)V99 COMP-3.
               10  PAY-REF    PIC X(4).
           05  TXN-REFUND REDEFINES TXN-BODY.
               10  REF-REASON PIC X(6).
               10  REF-CODE   PIC 9(2).
           05  TXN-NOTE REDEFINES TXN-BODY PIC X(8).
           05  TXN-END        PIC X.
"""
TXN_DATA = (e("P001") + packed(12345, 4) + e("ABCD.") + e("R002DAMAGE07.") + e("N 03HELLO   .")
            + e("X004????????.") + e("P005") + packed(-1, 4) + e("WXYZ."))
TXN_ARGS = ["--segment-field=TXN-TYPE", "--segment=P:TXN-BODY", "--segment=R:TXN-REFUND", "--segment= N :TXN-NOTE"]
TXN_CSV = (b"TXN-TYPE,TXN-ID,PAY-AMT,PAY-REF,REF-REASON,REF-CODE,TXN-NOTE,TXN-END\n"
           b"P,1,123.45,ABCD,,,,.\nR,2,,,DAMAGE,7,,.\nN,,,,,,HELLO,.\nX,4,,,,,,.\nP,5,-0.01,WXYZ,,,,.\n")
TXN_JSON = (b'{"TXN-REC":{"TXN-TYPE":"P","TXN-ID":1,"TXN-BODY":{"PAY-AMT":123.45,"PAY-REF":"ABCD"},"TXN-END":"."}}\n'
            b'{"TXN-REC":{"TXN-TYPE":"R","TXN-ID":2,"TXN-REFUND":{"REF-REASON":"DAMAGE","REF-CODE":7},'
            b'"TXN-END":"."}}\n'
            b'{"TXN-REC":{"TXN-TYPE":"N","TXN-ID":null,"TXN-NOTE":"HELLO","TXN-END":"."}}\n'
            b'{"TXN-REC":{"TXN-TYPE":"X","TXN-ID":4,"TXN-END":"."}}\n'
            b'{"TXN-REC":{"TXN-TYPE":"P","TXN-ID":5,"TXN-BODY":{"PAY-AMT":-0.01,"PAY-REF":"WXYZ"},"TXN-END":"."}}\n')
# A customer, its accounts, their transactions: alternatives of H-BODY.
HIER = b"""\
       01  H-REC.
           05  H-TYPE         PIC X.
           05  H-BODY.
               10  CUST-ID    PIC 9(3).
               10  CUST-NAME  PIC X(5).
           05  ACCT-BODY REDEFINES H-BODY.
               10  ACCT-NO    PIC 9(4).
               10  ACCT-KIND  PIC X(2).
           05  TXN-BODY REDEFINES H-BODY.
               10  TXN-AMT    PIC S9(5)V99 COMP-3.
"""
HIER_DATA = b"".join(r.ljust(9, b"\x40") for r in [
    e("T") + packed(9, 4), e("C001ADA"), e("A1000CH"), e("T") + packed(1250, 4), e("T") + packed(-5, 4),
    e("A1001SV"), e("C002BOB"), e("T") + packed(1, 4), e("A2000CH"), e("C003EVE")])
HIER_ARGS = ["--format=jsonl", "--segment-field=H-TYPE", "--segment=C:H-BODY", "--segment=A:ACCT-BODY",
             "--segment=T:TXN-BODY", "--segment-parent=ACCT-BODY:H-BODY", "--segment-parent=TXN-BODY:ACCT-BODY"]
HIER_JSON = (b'{"H-REC":{"H-TYPE":"C","H-BODY":{"CUST-ID":1,"CUST-NAME":"ADA","ACCT-BODY":['
             b'{"H-TYPE":"A","ACCT-BODY":{"ACCT-NO":1000,"ACCT-KIND":"CH","TXN-BODY":['
             b'{"H-TYPE":"T","TXN-BODY":{"TXN-AMT":12.50}},{"H-TYPE":"T","TXN-BODY":{"TXN-AMT":-0.05}}]}},'
             b'{"H-TYPE":"A","ACCT-BODY":{"ACCT-NO":1001,"ACCT-KIND":"SV","TXN-BODY":[]}}]}}}\n'
             b'{"H-REC":{"H-TYPE":"C","H-BODY":{"CUST-ID":2,"CUST-NAME":"BOB","ACCT-BODY":['
             b'{"H-TYPE":"A","ACCT-BODY":{"ACCT-NO":2000,"ACCT-KIND":"CH","TXN-BODY":[]}}]}}}\n'
             b'{"H-REC":{"H-TYPE":"C","H-BODY":{"CUST-ID":3,"CUST-NAME":"EVE","ACCT-BODY":[]}}}\n')
HIER_ORPHANS = (P.encode() + b"in.dat: record 1 at byte 0: a TXN-BODY record with no ACCT-BODY record before it"
                b" (left out)\n"
                + P.encode() + b"in.dat: record 8 at byte 63: a TXN-BODY record with no ACCT-BODY record before it"
                b" (left out)\n"
                + P.encode() + b"2 records with no parent record before them left out (--segment-parent)\n")

TXN_X = P.encode() + b"1 record of segment 'X' with no --segment (the shared fields read)\n"
TXN_INVALID_ID = P.encode() + b"1 field holds invalid data (empty in CSV, null in JSON): record 3 TXN-ID\n"

def gz(data):
    """A gzip member of data, the same bytes on every run."""
    return gzip.compress(data, mtime=0)


GZ = gz(R1 + R2)
GZ_CUT = GZ[:-9]
GZ_CRC = GZ[:-8] + bytes([GZ[-8] ^ 1]) + GZ[-7:]       # the data's CRC-32 spoilt
GZ_FLIP = GZ[:12] + bytes([GZ[12] ^ 0x40]) + GZ[13:]  # a byte of the compressed data
BZ = bz2.compress(R1) + bz2.compress(R2)              # two streams, as parallel bzip2 writes
# A text record that starts as gzip does.
RAWGZ = b"       01  RAW-REC.\n           05  RAW-TEXT       PIC X(10).\n"
RAWGZ_DATA = b"\x1f\x8b\x08\x00" + e("ABCDEF")

PROGRESS = re.compile(rb"(\r42 bytes, 2 records, \d+ s, [0-9.]+ MB/s *)+\n")

CASES = [
    Case("README example, CSV", ["customer.cpy", "customer.dat"], EX, EX_CSV, tags=PORTABLE),
    Case("README example, JSON lines", ["--format=jsonl", "customer.cpy", "customer.dat"], EX, EX_JSON,
         tags=PORTABLE),
    Case("README example, --layout (FILE not read)", ["--layout", "customer.cpy", "nope.dat"], EX, EX_LAYOUT,
         tags=PORTABLE),
    Case("the hierarchical example", HX_ARGS, {"bank.cpy": HX["bank.cpy"], "bank.dat": HX["bank.dat"]},
         HX["bank.jsonl"], HX_ERR, tags=PORTABLE),
    # Decoding, the formats and the options.
    Case("csv from a file", ["cust.cpy", "in.dat"], BASE, HEAD + CSV1 + CSV2, tags=PORTABLE),
    Case("csv from standard input", ["cust.cpy"], {"cust.cpy": CUST}, HEAD + CSV1 + CSV2, stdin=R1 + R2,
         tags=PORTABLE),
    Case("dash is standard input", ["cust.cpy", "-"], {"cust.cpy": CUST}, HEAD + CSV1, stdin=R1, tags=PORTABLE),
    Case("empty input: the header alone", ["cust.cpy", "in.dat"], {"cust.cpy": CUST, "in.dat": b""}, HEAD,
         tags=PORTABLE),
    Case("invalid field data: empty, named, status 0", ["cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": R1 + R2 + R3}, HEAD + CSV1 + CSV2 + CSV3, INVALID3, tags=PORTABLE),
    Case("jsonl", ["--format", "jsonl", "cust.cpy", "in.dat"], {"cust.cpy": CUST, "in.dat": R1 + R2 + R3},
         JSON1 + JSON2 + JSON3, INVALID3, tags=PORTABLE),
    Case("option=value and a unique prefix", ["--form=jsonl", "cust.cpy", "in.dat"], BASE, JSON1 + JSON2),
    Case("options after the operands", ["cust.cpy", "in.dat", "--format", "jsonl"], BASE, JSON1 + JSON2),
    Case("-- ends the options", ["--", "cust.cpy", "in.dat"], BASE, HEAD + CSV1 + CSV2),
    Case("-o writes the file", ["-o", "out.csv", "cust.cpy", "in.dat"], BASE,
         created={"out.csv": HEAD + CSV1 + CSV2}, tags=PORTABLE),
    Case("--output=FILE replaces an older one", ["--output=out.csv", "cust.cpy", "in.dat"],
         dict(BASE, **{"out.csv": b"old"}), created={"out.csv": HEAD + CSV1 + CSV2}, tags=PORTABLE),
    Case("-oFILE", ["-oout.csv", "cust.cpy", "in.dat"], BASE, created={"out.csv": HEAD + CSV1 + CSV2}),
    Case("-o - is standard output", ["-o", "-", "cust.cpy", "in.dat"], BASE, HEAD + CSV1 + CSV2),
    Case("encoding ascii", ["--encoding", "ascii", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": b"00123ADA       " + packed(12345, 4) + binary(42, 2)
          + b"00X23X         " + packed(0, 4) + binary(1, 2)},
         HEAD + CSV1 + b",X,0.00,1\n",
         P.encode() + b"1 field holds invalid data (empty in CSV, null in JSON): record 2 CUST-ID\n",
         tags=PORTABLE),
    Case("encoding cp1047 against cp037", ["--encoding=cp1047", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": zoned(1, 5) + bytes([0x5F, 0xAD, 0xBD]) + e(" " * 7) + packed(0, 4)
          + binary(0, 2)},
         HEAD + "1,^[],0.00,0\n".encode()),
    Case("encoding cp037", ["cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": zoned(1, 5) + bytes([0x5F, 0xAD, 0xBD]) + e(" " * 7) + packed(0, 4)
          + binary(0, 2)},
         HEAD + "1,\u00ac\u00dd\u00a8,0.00,0\n".encode()),
    Case("V records, big RDWs; a short one leaves fields out", ["--record-format", "V", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": rdw(21) + R1 + rdw(15) + R2[:15]},
         HEAD + CSV1 + b'7,"O\'NEIL, J",,\n', tags=PORTABLE),
    Case("V records, little RDWs", ["--record-format=V", "--rdw=little", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": rdw(21, "little") + R1 + rdw(21, "little") + R2},
         HEAD + CSV1 + CSV2, tags=PORTABLE),
    Case("V records, lengths without the header", ["--record-format=V", "--rdw-adjust=4", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": b"\0\x15\0\0" + R1 + b"\0\x15\0\0" + R2}, HEAD + CSV1 + CSV2),
    Case("VB records", ["--record-format=VB", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": b"\0\x36\0\0" + rdw(21) + R1 + rdw(21) + R2 + b"\0\x1d\0\0" + rdw(21) + R1},
         HEAD + CSV1 + CSV2 + CSV1, tags=PORTABLE),
    # Lines, spanned records, lengths inside the records, bytes around each record.
    Case("L lines: CR LF, LF, a short line padded, the last without a line end",
         ["--record-format=L", "--encoding=ascii", "lines.cpy", "in.txt"],
         {"lines.cpy": LINES, "in.txt": b"00112345ADA L\r\n00200500\n00399999GRACEH"}, LINES_CSV, tags=PORTABLE),
    Case("L a line too long: its start decoded, status 1",
         ["--record-format=L", "--encoding=ascii", "lines.cpy", "in.txt"],
         {"lines.cpy": LINES, "in.txt": b"004000011234567\n00399999GRACEH\n"},
         b"L-ID,L-AMT,L-NAME\n4,0.01,123456\n3,999.99,GRACEH\n",
         P.encode() + b"in.txt: record 1 at byte 0: the line is longer than the record (14 bytes)\n", 1),
    Case("L with --record-length: lines padded to it", ["--record-format=L", "--record-length=20",
         "--encoding=ascii", "--format=jsonl", "lines.cpy", "in.txt"],
         {"lines.cpy": LINES, "in.txt": b"0010000012345678901234\n"},
         b'{"LINE-REC":{"L-ID":1,"L-AMT":0.00,"L-NAME":"123456"}}\n',
         P.encode() + b"in.txt: record 1 at byte 0: the line is longer than the record (20 bytes)\n", 1),
    Case("L refused for packed and binary fields", ["--record-format=L", "cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"--record-format=L reads lines of text, and BALANCE is packed (its bytes may hold a line end)"
         b" (see --help)\n", 2, tags=PORTABLE),
    Case("VS segments joined", ["--record-format=VS", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": SPANNED}, HEAD + CSV1 + CSV2, tags=PORTABLE),
    Case("VS little descriptors", ["--record-format=VS", "--rdw=little", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": seg(1, R1[:3], "little") + seg(2, R1[3:], "little")}, HEAD + CSV1),
    Case("VBS segments over two blocks", ["--record-format=VBS", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": b"\0\x16\0\0" + seg(0, R2[:0]) + seg(1, R1[:10])
          + b"\0\x2c\0\0" + seg(2, R1[10:]) + seg(0, R2)},
         HEAD + b",,,\n" + CSV1 + CSV2),
    Case("VS a middle segment first: told, not decoded, status 1", ["--record-format=VS", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": seg(3, R1[:10]) + seg(0, R2)}, HEAD + CSV2,
         P.encode() + b"in.dat: record 1 at byte 0: a middle or last segment has no first segment before it"
         b" (not decoded)\n", 1, tags=PORTABLE),
    Case("VS a bad segment code stops", ["--record-format=VS", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": seg(0, R1) + seg(5, R2)}, HEAD + CSV1,
         P.encode() + b"in.dat: record 2 at byte 25: the segment descriptor's byte 2 is above 3 or its byte 3 is"
         b" not 0 (05 00); 25 bytes from there not read as records\n", 1),
    Case("V read of a spanned file: a hint naming VS", ["--record-format=V", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": seg(1, R1) + seg(2, R2)}, HEAD + CSV1 + CSV2,
         P.encode() + b"in.dat: record 1 at byte 0: the RDW's byte 2 holds a segment code: a spanned record"
         b" (read it with --record-format=VS or VBS)\n"
         + P.encode() + b"in.dat: record 2 at byte 25: the RDW's byte 2 holds a segment code: a spanned record"
         b" (read it with --record-format=VS or VBS)\n", 1),
    Case("V other bytes 2-3: one warning, read as usual", ["--record-format=V", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": b"\0\x19\0\x07" + R1 + rdw(21) + R2 + b"\0\x19\x09\0" + R1},
         HEAD + CSV1 + CSV2 + CSV1,
         P.encode() + b"in.dat: record 1 at byte 0: the RDW's bytes 2-3 are not zero; read as a plain RDW"
         b" (and so are any others)\n"),
    Case("--record-length-field", ["--record-length-field=LEN-LEN", "len.cpy", "in.dat"],
         {"len.cpy": LENREC, "in.dat": e("A") + binary(3, 2) + e("B") + binary(13, 2) + e("0123456789")},
         LENREC_CSV, tags=PORTABLE),
    Case("--record-length-field, a zoned field, --record-length-adjust",
         ["--record-length-field=len-len", "--record-length-adjust=3", "--format=jsonl", "zlen.cpy", "in.dat"],
         {"zlen.cpy": LENREC.replace(b"PIC 9(4) COMP", b"PIC 9(2)     ").replace(b"X(10)", b"X(5) "),
          "in.dat": e("A05HELLO") + e("B00")},
         b'{"LEN-REC":{"LEN-TYPE":"A","LEN-LEN":5,"LEN-TEXT":"HELLO"}}\n'
         b'{"LEN-REC":{"LEN-TYPE":"B","LEN-LEN":0,"LEN-TEXT":null}}\n'),
    Case("--record-length-field: a length below the field's end stops",
         ["--record-length-field=LEN-LEN", "len.cpy", "in.dat"],
         {"len.cpy": LENREC, "in.dat": e("A") + binary(3, 2) + e("B") + binary(2, 2) + e("0123456789")},
         b"LEN-TYPE,LEN-LEN,LEN-TEXT\nA,3,\n",
         P.encode() + b"in.dat: record 2 at byte 3: the record's length field gives a length below the field's end"
         b" or above 16 MiB (2); 13 bytes from there not read as records\n", 1, tags=PORTABLE),
    Case("--record-length-field: not a number stops", ["--record-length-field=LEN-LEN", "zlen.cpy", "in.dat"],
         {"zlen.cpy": LENREC.replace(b"PIC 9(4) COMP", b"PIC 9(2)     "), "in.dat": e("A0XHELLO")},
         b"LEN-TYPE,LEN-LEN,LEN-TEXT\n",
         P.encode() + b"in.dat: record 1 at byte 0: the length field does not hold a number; 8 bytes from there"
         b" not read as records\n", 1),
    Case("--record-start-offset and --record-end-offset, F",
         ["--record-start-offset=2", "--record-end-offset=1", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": b"##" + R1 + b"!" + b"##" + R2 + b"!"}, HEAD + CSV1 + CSV2, tags=PORTABLE),
    Case("--record-start-offset and --record-end-offset, V",
         ["--record-format=V", "--record-start-offset=2", "--record-end-offset=1", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": rdw(24) + b"##" + R1 + b"!" + rdw(2) + b"##"}, HEAD + CSV1,
         P.encode() + b"in.dat: record 2 at byte 28: the record is shorter than its start and end offsets"
         b" (not decoded)\n", 1),
    # Compressed inputs.
    Case("gzip input", ["cust.cpy", "in.dat.gz"], {"cust.cpy": CUST, "in.dat.gz": GZ}, HEAD + CSV1 + CSV2,
         tags=PORTABLE | {"zlib"}),
    Case("gzip members one after another", ["--format=jsonl", "cust.cpy", "in.gz"],
         {"cust.cpy": CUST, "in.gz": gz(R1) + gz(b"") + gz(R2 + R1)}, JSON1 + JSON2 + JSON1,
         tags=PORTABLE | {"zlib"}),
    Case("gzip from standard input, V records", ["--record-format=V", "cust.cpy"], {"cust.cpy": CUST},
         HEAD + CSV1 + CSV2, stdin=gz(rdw(21) + R1 + rdw(21) + R2), tags=frozenset({"zlib"})),
    Case("gzip input, four threads", ["--threads=4", "-o", "out.csv", "cust.cpy", "in.gz"],
         {"cust.cpy": CUST, "in.gz": gz(BIG)}, created={"out.csv": BIG_CSV}, tags=frozenset({"zlib"})),
    Case("bzip2 input of several blocks, four threads", ["--threads=4", "-o", "out.csv", "cust.cpy", "in.bz2"],
         {"cust.cpy": CUST, "in.bz2": bz2.compress(BIG, 1)}, created={"out.csv": BIG_CSV},
         tags=frozenset({"bzip2"})),
    Case("bzip2 streams one after another", ["cust.cpy", "in.bz2"], {"cust.cpy": CUST, "in.bz2": BZ},
         HEAD + CSV1 + CSV2, tags=frozenset({"bzip2"})),
    Case("--compression=none reads a file that starts as gzip does", ["--compression=none", "raw.cpy", "in.dat"],
         {"raw.cpy": RAWGZ, "in.dat": RAWGZ_DATA}, b"RAW-TEXT\n" + RAWGZ_DATA.decode("cp037").encode() + b"\n", tags=PORTABLE),
    Case("gzip cut short: status 1, nothing published", ["-o", "out.csv", "cust.cpy", "in.gz"],
         {"cust.cpy": CUST, "in.gz": GZ_CUT}, b"",
         P.encode() + b"cannot read in.gz: the gzip stream is cut short at compressed byte %d\n" % len(GZ_CUT), 1,
         tags=PORTABLE | {"zlib"}),
    Case("gzip with a spoilt check: status 1, an older output stays", ["-o", "out.csv", "cust.cpy", "in.gz"],
         {"cust.cpy": CUST, "in.gz": GZ_CRC, "out.csv": b"old"}, b"",
         P.encode() + b"cannot read in.gz: the gzip stream is corrupt at compressed byte %d (incorrect data check)\n"
         % (len(GZ) - 4), 1, tags=PORTABLE | {"zlib"}),
    Case("gzip with a flipped byte: status 1", ["cust.cpy", "in.gz"], {"cust.cpy": CUST, "in.gz": GZ_FLIP},
         re.compile(rb"(CUST-ID,.*\n)?.*", re.S),
         re.compile(re.escape(P.encode()) + rb"cannot read in\.gz: the gzip stream is corrupt at compressed byte "
                    rb"\d+ \(.+\)\n"), 1, tags=frozenset({"zlib"})),
    Case("bzip2 cut short: status 1", ["-o", "out.csv", "cust.cpy", "in.bz2"],
         {"cust.cpy": CUST, "in.bz2": BZ[:30]}, b"",
         P.encode() + b"cannot read in.bz2: the bzip2 stream is cut short at compressed byte 30\n", 1,
         tags=frozenset({"bzip2"})),
    Case("a build without zlib names it", ["cust.cpy", "in.gz"], {"cust.cpy": CUST, "in.gz": GZ}, HEAD,
         P.encode() + b"cannot read in.gz: it is gzip-compressed, and this build has no zlib\n", 1,
         tags=frozenset({"no-zlib"})),
    Case("a build without libbz2 names it", ["cust.cpy", "in.bz2"], {"cust.cpy": CUST, "in.bz2": BZ}, HEAD,
         P.encode() + b"cannot read in.bz2: it is bzip2-compressed, and this build has no libbz2\n", 1,
         tags=frozenset({"no-bzip2"})),

    # Several inputs: one output, one header, each framed on its own.
    Case("several files, one header", ["cust.cpy", "a.dat", "b.dat", "a.dat"],
         {"cust.cpy": CUST, "a.dat": R1, "b.dat": R2 + R1}, HEAD + CSV1 + CSV2 + CSV1 + CSV1, tags=PORTABLE),
    Case("several files with --file-column, CSV", ["--file-column=SOURCE", "cust.cpy", "a.dat", "-", "b.dat"],
         {"cust.cpy": CUST, "a.dat": R1, "b.dat": R2}, b"SOURCE," + HEAD + b"a.dat," + CSV1 + b"-," + CSV1
         + b"b.dat," + CSV2, stdin=R1, tags=PORTABLE),
    Case("several files with --file-column, JSON lines, a gzip one",
         ["--file-column=from \"here\"", "--format=jsonl", "cust.cpy", "a.dat", "b,1.gz"],
         {"cust.cpy": CUST, "a.dat": R1, "b,1.gz": gz(R2)},
         b'{"from \\"here\\"":"a.dat",' + JSON1[1:] + b'{"from \\"here\\"":"b,1.gz",' + JSON2[1:],
         tags=PORTABLE | {"zlib"}),
    Case("--file-column quotes a name in CSV", ["--file-column=F", "cust.cpy", "a,b.dat"],
         {"cust.cpy": CUST, "a,b.dat": R1}, b"F," + HEAD + b'"a,b.dat",' + CSV1),
    Case("several files: each framed on its own, messages name it", ["cust.cpy", "a.dat", "b.dat"],
         {"cust.cpy": CUST, "a.dat": R1 + R2[:15], "b.dat": R2 + R3}, HEAD + CSV1 + b'7,"O\'NEIL, J",,\n' + CSV2 + CSV3,
         P.encode() + b"a.dat: record 2 at byte 21: the input ends inside the record (15 of 21 bytes)\n"
         + P.encode() + b"b.dat: 1 field holds invalid data (empty in CSV, null in JSON): record 2 BALANCE\n", 1,
         tags=PORTABLE),
    Case("several files: header and footer skipped in each", ["--skip-header=1", "--skip-footer=1", "cust.cpy",
         "a.dat", "b.dat"], {"cust.cpy": CUST, "a.dat": b"H" + R1 + b"T", "b.dat": b"H" + R2 + b"T"},
         HEAD + CSV1 + CSV2),
    Case("several files: a missing one, nothing written", ["-o", "out.csv", "cust.cpy", "a.dat", "nope.dat"],
         {"cust.cpy": CUST, "a.dat": R1}, b"", P.encode() + b"cannot open nope.dat\n", 1),
    Case("several files: a corrupt gzip one, nothing published", ["-o", "out.csv", "cust.cpy", "a.dat", "b.gz"],
         {"cust.cpy": CUST, "a.dat": R1, "b.gz": GZ_CUT}, b"",
         P.encode() + b"cannot read b.gz: the gzip stream is cut short at compressed byte %d\n" % len(GZ_CUT), 1,
         tags=frozenset({"zlib"})),
    Case("several files: output onto the second", ["-o", "b.dat", "cust.cpy", "a.dat", "b.dat"],
         {"cust.cpy": CUST, "a.dat": R1, "b.dat": R2}, b"", P.encode() + b"output b.dat is the input file\n", 1,
         tags=PORTABLE),
    # Kinds of record (segments).
    Case("--segment: each kind read by its alternative, CSV", TXN_ARGS + ["txn.cpy", "in.dat"],
         {"txn.cpy": TXN, "in.dat": TXN_DATA}, TXN_CSV, TXN_INVALID_ID + TXN_X, tags=PORTABLE),
    Case("--segment: each kind read by its alternative, JSON lines", TXN_ARGS + ["--format=jsonl", "txn.cpy", "in.dat"],
         {"txn.cpy": TXN, "in.dat": TXN_DATA}, TXN_JSON, TXN_INVALID_ID + TXN_X, tags=PORTABLE),
    Case("--segment by a number: 1 matches 001; --segment-only", ["--segment-field=TXN-ID", "--segment=1:TXN-BODY",
         "--segment=+02:TXN-REFUND", "--segment-only=1,2,4", "--format=jsonl", "txn.cpy", "in.dat"],
         {"txn.cpy": TXN, "in.dat": TXN_DATA},
         TXN_JSON.split(b"\n")[0] + b"\n" + TXN_JSON.split(b"\n")[1] + b"\n" + TXN_JSON.split(b"\n")[3] + b"\n",
         P.encode() + b"1 record of segment '4' with no --segment (the shared fields read)\n"
         + P.encode() + b"2 records of other segments left out (--segment-only)\n"),
    Case("--segment: a segment field with no valid value", ["--segment-field=TXN-ID", "--segment=1:TXN-BODY",
         "txn.cpy", "in.dat"], {"txn.cpy": TXN, "in.dat": TXN_DATA[26:39]},
         b"TXN-TYPE,TXN-ID,PAY-AMT,PAY-REF,REF-REASON,REF-CODE,TXN-NOTE,TXN-END\nN,,,,,,,.\n",
         P.encode() + b"1 field holds invalid data (empty in CSV, null in JSON): record 1 TXN-ID\n"
         + P.encode() + b"1 record whose --segment-field holds no valid value (the shared fields read)\n"),
    Case("--segment-field NAME not there", ["--segment-field=NOPE", "--segment=P:TXN-BODY", "txn.cpy", "in.dat"],
         {"txn.cpy": TXN, "in.dat": b""}, b"",
         P.encode() + b"--segment-field NOPE: the layout has no such field (see --help)\n", 2),
    Case("--segment-field inside an alternative", ["--segment-field=PAY-REF", "--segment=P:TXN-BODY", "txn.cpy",
         "in.dat"], {"txn.cpy": TXN, "in.dat": b""}, b"",
         P.encode() + b"--segment-field PAY-REF is inside TXN-BODY, an alternative the segments choose among"
         b" (see --help)\n", 2),
    Case("--segment ITEM not an alternative", ["--segment-field=TXN-TYPE", "--segment=P:TXN-END", "txn.cpy",
         "in.dat"], {"txn.cpy": TXN, "in.dat": b""}, b"",
         P.encode() + b"--segment P:TXN-END: TXN-END is not an alternative of a REDEFINES (see --help)\n", 2),
    Case("--segment one value, two items", ["--segment-field=TXN-TYPE", "--segment=P:TXN-BODY", "--segment=P:TXN-NOTE",
         "txn.cpy", "in.dat"], {"txn.cpy": TXN, "in.dat": b""}, b"",
         P.encode() + b"--segment P:TXN-NOTE: the value 'P' is read by another item too (see --help)\n", 2),
    Case("--segment not a number for a numeric field", ["--segment-field=TXN-ID", "--segment=X:TXN-BODY",
         "txn.cpy", "in.dat"], {"txn.cpy": TXN, "in.dat": b""}, b"",
         P.encode() + b"--segment X:TXN-BODY: TXN-ID is a number, and 'X' is not one (see --help)\n", 2),
    Case("--segment without --segment-field", ["--segment=P:TXN-BODY", "txn.cpy"], {"txn.cpy": TXN}, b"",
         P.encode() + b"--segment needs --segment-field (see --help)\n", 2),
    Case("--segment, four threads", ["--threads=4", "-o", "out.jsonl", "--format=jsonl"] + TXN_ARGS + ["txn.cpy",
         "in.dat"], {"txn.cpy": TXN, "in.dat": TXN_DATA * 40000}, b"",
         (P.encode() + b"40000 fields hold invalid data (empty in CSV, null in JSON): record 3 TXN-ID, record 8"
          b" TXN-ID, record 13 TXN-ID, record 18 TXN-ID, record 23 TXN-ID, ...\n"
          + P.encode() + b"40000 records of segment 'X' with no --segment (the shared fields read)\n"),
         created={"out.jsonl": TXN_JSON * 40000}),
    Case("--segment by 01 records, F: the longest one's length", ["--segment-field=HDR-TYPE", "--segment=H:HDR-REC",
         "--segment=D:dtl-rec", "two.cpy", "in.dat"],
         {"two.cpy": TWO, "in.dat": e("H20261221") + (e("D") + packed(-125, 3)).ljust(9, b"\x40")
          + (e("D") + packed(7, 3)).ljust(9, b"\x00") + e("X").ljust(9, b"\x40")},
         b"HDR-TYPE,HDR-DATE,DTL-TYPE,DTL-AMT\nH,20261221,,\n,,D,-12.5\n,,D,0.7\nX,,,\n",
         P.encode() + b"1 record of segment 'X' with no --segment (the shared fields read)\n", tags=PORTABLE),
    Case("--segment by 01 records, V, JSON lines", ["--record-format=V", "--format=jsonl", "--segment-field=HDR-TYPE",
         "--segment=H:HDR-REC", "--segment=D:DTL-REC", "two.cpy", "in.dat"],
         {"two.cpy": TWO, "in.dat": rdw(4) + e("D") + packed(-125, 3) + rdw(9) + e("H20261221") + rdw(1) + e("X")},
         b'{"DTL-REC":{"DTL-TYPE":"D","DTL-AMT":-12.5}}\n{"HDR-REC":{"HDR-TYPE":"H","HDR-DATE":20261221}}\n'
         b'{"HDR-REC":{"HDR-TYPE":"X"}}\n',
         P.encode() + b"1 record of segment 'X' with no --segment (the shared fields read)\n", tags=PORTABLE),
    Case("--segment: an item that is neither", ["--segment-field=HDR-TYPE", "--segment=D:NOPE", "two.cpy", "in.dat"],
         {"two.cpy": TWO, "in.dat": b""}, b"",
         P.encode() + b"--segment D:NOPE: the copybook has no item or 01 record NOPE (see --help)\n", 2),
    Case("--segment: alternatives and 01 records together", ["--segment-field=TXN-TYPE", "--segment=P:TXN-BODY",
         "--segment=R:TXN-REC", "txn.cpy", "in.dat"], {"txn.cpy": TXN, "in.dat": b""}, b"",
         P.encode() + b"--segment R:TXN-REC: the items are either alternatives of a REDEFINES or 01 records, not both"
         b" (see --help)\n", 2),
    # Hierarchies.
    Case("--segment-parent: one line per tree, children in arrays; orphans told and left out",
         HIER_ARGS + ["hier.cpy", "in.dat"], {"hier.cpy": HIER, "in.dat": HIER_DATA}, HIER_JSON, HIER_ORPHANS,
         tags=PORTABLE),
    Case("--segment-parent, a tree over several blocks and threads", ["--threads=4"] + HIER_ARGS + ["hier.cpy",
         "in.dat"], {"hier.cpy": HIER, "in.dat": e("C009ZED").ljust(9, b"\x40") + e("A0009CH").ljust(9, b"\x40")
                     + (e("T") + packed(1, 4)).ljust(9, b"\x40") * 200000},
         b'{"H-REC":{"H-TYPE":"C","H-BODY":{"CUST-ID":9,"CUST-NAME":"ZED","ACCT-BODY":[{"H-TYPE":"A","ACCT-BODY":'
         b'{"ACCT-NO":9,"ACCT-KIND":"CH","TXN-BODY":[' + b",".join([b'{"H-TYPE":"T","TXN-BODY":{"TXN-AMT":0.01}}'] * 200000)
         + b"]}}]}}}\n"),
    Case("--segment-parent with --file-column", ["--file-column=F"] + HIER_ARGS + ["hier.cpy", "in.dat"],
         {"hier.cpy": HIER, "in.dat": e("C003EVE").ljust(9, b"\x40")},
         b'{"F":"in.dat","H-REC":{"H-TYPE":"C","H-BODY":{"CUST-ID":3,"CUST-NAME":"EVE","ACCT-BODY":[]}}}\n'),
    Case("--segment-parent: a cycle", HIER_ARGS + ["--segment-parent=H-BODY:TXN-BODY", "hier.cpy", "in.dat"],
         {"hier.cpy": HIER, "in.dat": b""}, b"",
         P.encode() + b"--segment-parent H-BODY:TXN-BODY: the parents of H-BODY come back to it (see --help)\n", 2,
         tags=PORTABLE),
    Case("--segment-parent: two parents", HIER_ARGS + ["--segment-parent=TXN-BODY:H-BODY", "hier.cpy", "in.dat"],
         {"hier.cpy": HIER, "in.dat": b""}, b"",
         P.encode() + b"--segment-parent TXN-BODY:H-BODY: TXN-BODY is given two parents, ACCT-BODY and H-BODY"
         b" (see --help)\n", 2),
    Case("--segment-parent: no ITEM of a --segment", HIER_ARGS[:-1] + ["--segment-parent=TXN-BODY:NOPE", "hier.cpy",
         "in.dat"], {"hier.cpy": HIER, "in.dat": b""}, b"",
         P.encode() + b"--segment-parent TXN-BODY:NOPE: NOPE is no ITEM of a --segment (see --help)\n", 2),
    Case("--segment-parent refuses CSV", HIER_ARGS[1:] + ["hier.cpy", "in.dat"],
         {"hier.cpy": HIER, "in.dat": b""}, b"",
         P.encode() + b"--segment-parent writes trees, which CSV cannot hold: give --format=jsonl (in Python,"
         b" to_pandas_segments) (see --help)\n", 2, tags=PORTABLE),
    Case("--segment-parent without --segment", ["--format=jsonl", "--segment-parent=A:B", "hier.cpy"],
         {"hier.cpy": HIER}, b"", P.encode() + b"--segment-parent needs --segment (see --help)\n", 2),
    Case("--segment-parent takes CHILD:PARENT", ["--segment-parent=AB", "hier.cpy"], {"hier.cpy": HIER}, b"",
         P.encode() + b"--segment-parent takes CHILD:PARENT, not 'AB' (see --help)\n", 2),
    Case("header and footer skipped", ["--skip-header", "3", "--skip-footer=2", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": b"HDR" + R1 + R2 + b"TR"}, HEAD + CSV1 + CSV2, tags=PORTABLE),
    Case("record length longer than the layout", ["--record-length=23", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": R1 + b"xx" + R2 + b"yy"}, HEAD + CSV1 + CSV2),
    Case("--record picks the second 01", ["--record", "DTL-REC", "two.cpy", "in.dat"],
         {"two.cpy": TWO, "in.dat": e("D") + packed(-125, 3) + e("D") + packed(7, 3)},
         b"DTL-TYPE,DTL-AMT\nD,-12.5\nD,0.7\n", tags=PORTABLE),
    Case("the first 01 by default", ["two.cpy", "in.dat"], {"two.cpy": TWO, "in.dat": e("H20261221")},
         b"HDR-TYPE,HDR-DATE\nH,20261221\n"),
    Case("a copybook below 01 is named after its file", ["--format=jsonl", "item.cpy", "in.dat"],
         {"item.cpy": ITEM, "in.dat": e("AB005CD120")},
         b'{"item":{"CODE":"AB","QTY":5}}\n{"item":{"CODE":"CD","QTY":120}}\n', tags=PORTABLE),
    Case("hexadecimal floats by default", ["flt.cpy", "in.dat"],
         {"flt.cpy": FLOATS, "in.dat": bytes.fromhex("40800000" "c118000000000000")}, b"F1,F2\n0.5,-1.5\n"),
    Case("--float ieee", ["--float=ieee", "flt.cpy", "in.dat"],
         {"flt.cpy": FLOATS, "in.dat": bytes.fromhex("3f000000" "bff8000000000000")}, b"F1,F2\n0.5,-1.5\n",
         tags=PORTABLE),
    Case("--binary-size 1-2-4-8", ["--binary-size", "1-2-4-8", "bin.cpy", "in.dat"],
         {"bin.cpy": BINS, "in.dat": bytes.fromhex("2a0100" "ff0001")}, b"B1,B2\n42,256\n255,1\n"),
    Case("binary sizes 2-4-8 by default", ["bin.cpy", "in.dat"],
         {"bin.cpy": BINS, "in.dat": bytes.fromhex("002a0100")}, b"B1,B2\n42,256\n"),
    Case("--source-format free", ["--source-format=free", "free.cpy", "in.dat"],
         {"free.cpy": FREE, "in.dat": e("XYZ") + packed(-42, 2)}, b"A,B\nXYZ,-42\n"),
    Case("free format detected", ["free.cpy", "in.dat"],
         {"free.cpy": FREE, "in.dat": e("XYZ") + packed(-42, 2)}, b"A,B\nXYZ,-42\n"),
    Case("--trim right by default", ["trim.cpy", "in.dat"], {"trim.cpy": TRIM, "in.dat": e("  AB  ")},
         b"T\n  AB\n"),
    Case("--trim both", ["--trim=both", "trim.cpy", "in.dat"], {"trim.cpy": TRIM, "in.dat": e("  AB  ")},
         b"T\nAB\n"),
    Case("--trim none", ["--trim=none", "trim.cpy", "in.dat"], {"trim.cpy": TRIM, "in.dat": e("  AB  ")},
         b"T\n  AB  \n"),
    Case("fillers left out", ["fill.cpy", "in.dat"], {"fill.cpy": FILL, "in.dat": e("A--B")}, b"A,B\nA,B\n"),
    Case("--fillers", ["--fillers", "fill.cpy", "in.dat"], {"fill.cpy": FILL, "in.dat": e("A--B")},
         b"A,FILLER_1,B\nA,--,B\n", tags=PORTABLE),
    Case("--progress", ["--progress", "cust.cpy", "in.dat"], BASE, HEAD + CSV1 + CSV2, PROGRESS),
    Case("--version", ["--version"], {}, b"trolvane-copybook %s\n" % VERSION.encode(), tags=PORTABLE),
    Case("--help", ["--help"], {}, re.compile(rb"Usage: trolvane-copybook \[OPTIONS\] COPYBOOK \[FILE\.\.\.\]\n.*"
                                              rb"--record-format=F\|V\|VB\|VS\|VBS\|L.*Exit status: .*", re.S),
         tags=PORTABLE),
    Case("-h", ["-h", "whatever"], {}, re.compile(rb"Usage: trolvane-copybook .*", re.S)),

    # Malformed records: reported, output kept, status 1.
    Case("short last record", ["-o", "out.csv", "cust.cpy", "in.dat"], {"cust.cpy": CUST, "in.dat": R1 + R2[:15]},
         b"", P.encode() + b"in.dat: record 2 at byte 21: the input ends inside the record (15 of 21 bytes)\n", 1,
         created={"out.csv": HEAD + CSV1 + b'7,"O\'NEIL, J",,\n'}, tags=PORTABLE),
    Case("RDW of 0", ["--record-format=V", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": rdw(21) + R1 + b"\0\0\0\0" + R2},
         HEAD + CSV1,
         P.encode() + b"in.dat: record 2 at byte 25: the RDW's length is 0; 25 bytes from there not read as records\n",
         1, tags=PORTABLE),
    Case("RDW too short", ["--record-format=V", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": b"\0\x02\0\0" + R1}, HEAD,
         P.encode() + b"in.dat: record 1 at byte 0: the RDW's length is below 4; 25 bytes from there not read as records\n",
         1),
    Case("RDW past the end", ["--record-format=V", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": rdw(21) + R1 + rdw(21) + R2[:15]}, HEAD + CSV1 + b'7,"O\'NEIL, J",,\n',
         P.encode() + b"in.dat: record 2 at byte 25: the RDW's length runs past the end of the input (15 of 21 bytes)\n",
         1),

    Case("VB record past its block: framing goes on", ["--record-format=VB", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": b"\0\x17\0\0" + rdw(21) + R1[:15] + b"\0\x1d\0\0" + rdw(21) + R2},
         HEAD + b"123,ADA,,\n" + CSV2,
         P.encode() + b"in.dat: record 1 at byte 4: the RDW's length runs past the end of its block (15 of 21 bytes)\n",
         1),
    Case("many malformed records: the first ten told", ["--record-format=VB", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": (b"\0\x17\0\0" + rdw(21) + R1[:15]) * 12},
         HEAD + b"123,ADA,,\n" * 12,
         b"".join(P.encode() + b"in.dat: record %d at byte %d: the RDW's length runs past the end of its block "
                  b"(15 of 21 bytes)\n" % (i + 1, 23 * i + 4) for i in range(10))
         + P.encode() + b"in.dat: 2 more malformed records not told\n", 1),
    Case("input shorter than header and footer", ["--skip-header=20", "--skip-footer=10", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": R1}, HEAD,
         P.encode() + b"in.dat: the input is shorter than the header and footer to skip (21 bytes)\n", 1),

    # Usage errors: one line, status 2, nothing written.
    Case("no arguments", [], {}, b"", P.encode() + b"no COPYBOOK given (see --help)\n", 2, tags=PORTABLE),
    Case("unknown option", ["--colour", "cust.cpy"], {"cust.cpy": CUST}, b"",
         P.encode() + b"unknown option '--colour' (see --help)\n", 2, tags=PORTABLE),
    Case("unknown short option", ["-x", "cust.cpy"], {"cust.cpy": CUST}, b"",
         P.encode() + b"unknown option '-x' (see --help)\n", 2),
    Case("ambiguous prefix", ["--rec=x", "cust.cpy"], {"cust.cpy": CUST}, b"",
         P.encode() + b"option '--rec' is ambiguous (see --help)\n", 2),
    Case("missing value", ["cust.cpy", "--format"], {"cust.cpy": CUST}, b"",
         P.encode() + b"option '--format' needs a value (see --help)\n", 2),
    Case("value to a switch", ["--fillers=yes", "cust.cpy"], {"cust.cpy": CUST}, b"",
         P.encode() + b"option '--fillers' takes no value (see --help)\n", 2),
    Case("bad choice", ["--format", "xml", "cust.cpy"], {"cust.cpy": CUST}, b"",
         P.encode() + b"--format takes csv, jsonl, not 'xml' (see --help)\n", 2, tags=PORTABLE),
    Case("bad number", ["--record-length", "12x", "cust.cpy"], {"cust.cpy": CUST}, b"",
         P.encode() + b"--record-length needs a number, not '12x' (see --help)\n", 2),
    Case("number out of range", ["--record-length", "0", "cust.cpy"], {"cust.cpy": CUST}, b"",
         P.encode() + b"--record-length 0 is out of range (1 to 2147483647) (see --help)\n", 2),
    Case("unknown encoding", ["--encoding", "cp999", "cust.cpy", "in.dat"], BASE, b"",
         re.compile(re.escape(P.encode()) + rb"--encoding takes cp037, .*ascii, not 'cp999' \(see --help\)\n"), 2),
    Case("--rdw with F", ["--rdw", "little", "cust.cpy"], {"cust.cpy": CUST}, b"",
         P.encode() + b"--rdw applies to --record-format V, VB, VS and VBS (see --help)\n", 2),
    Case("--record-length-field with V", ["--record-format=V", "--record-length-field=VISITS", "cust.cpy"],
         {"cust.cpy": CUST}, b"", P.encode() + b"--record-length-field applies to --record-format F (see --help)\n", 2),
    Case("--record-length-field not in the layout", ["--record-length-field=NOPE", "cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"--record-length-field NOPE: the layout has no such field (see --help)\n", 2),
    Case("--record-length-field of a packed field", ["--record-length-field=BALANCE", "cust.cpy", "in.dat"], BASE,
         b"", P.encode() + b"--record-length-field BALANCE is packed; the length must be a binary or zoned whole"
         b" number at a fixed place (see --help)\n", 2),
    *[Case("--record-length-field of %s" % name, ["--record-length-field=" + name, "lf.cpy", "in.dat"],
           {"lf.cpy": b"""\
       01  R.
           05  N-LEAD         PIC S9(2) SIGN LEADING.
           05  N-DEC          PIC 9(2)V9.
           05  N-CNT          PIC 9.
           05  T              OCCURS 2.
               10  N-TAB      PIC 9(2).
           05  D              PIC X OCCURS 1 TO 3 DEPENDING ON N-CNT.
           05  N-AFTER        PIC 9(2) COMP.
           05  DUP            PIC 9.
           05  G2.
               10  DUP        PIC 9.
""", "in.dat": b""}, b"", P.encode() + b"--record-length-field " + name.encode() + why + b" (see --help)\n", 2)
      for name, why in (
          ("N-LEAD", b" is signed in a leading or separate sign; " + WHOLE),
          ("N-DEC", b" is not a whole number; " + WHOLE),
          ("N-TAB", b" is in a table; " + WHOLE),
          ("T", b" is a group; " + WHOLE),
          ("N-AFTER", b" is after an OCCURS DEPENDING ON table; " + WHOLE),
          ("DUP", b": 2 fields of the layout have that name"))],
    Case("--record-length-adjust alone", ["--record-length-adjust=4", "cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"--record-length-adjust needs --record-length-field (see --help)\n", 2),
    Case("--record-length with V", ["--record-format=V", "--record-length=5", "cust.cpy"], {"cust.cpy": CUST},
         b"", P.encode() + b"--record-length applies to --record-format F and L (see --help)\n", 2),
    # Numbers past 2^64 are out of range, not wrapped.
    *[Case("%s past 2^64" % opt, [opt + "=" + v, "cust.cpy", "in.dat"], BASE, b"",
           P.encode() + b"%s %s is out of range (%s) (see --help)\n" % (opt.encode(), v.encode(), r), 2)
      for opt, v, r in (("--record-length", "18446744073709551620", b"1 to 2147483647"),
                        ("--skip-header", "18446744073709551643", b"0 to 2305843009213693951"),
                        ("--threads", "18446744073709551617", b"1 to 256"),
                        ("--threads", "99999999999999999999999999", b"1 to 256"))],
    Case("standard input twice", ["cust.cpy", "-", "a", "-"], {"cust.cpy": CUST}, b"",
         P.encode() + b"standard input (-) is given more than once (see --help)\n", 2),
    Case("--file-column needs a name", ["--file-column=", "cust.cpy"], {"cust.cpy": CUST}, b"",
         P.encode() + b"--file-column needs a name (see --help)\n", 2),
    Case("bad --compression", ["--compression=zip", "cust.cpy"], {"cust.cpy": CUST}, b"",
         P.encode() + b"--compression takes auto, none, not 'zip' (see --help)\n", 2),

    # Copybook errors: status 2 before any output.
    Case("copybook error", ["-o", "out.csv", "bad.cpy", "in.dat"], {"bad.cpy": BAD, "in.dat": b"abcdef"}, b"",
         re.compile(rb"bad\.cpy:3:\d+: .+\n"), 2, tags=PORTABLE),
    Case("copybook missing", ["nope.cpy", "in.dat"], {"in.dat": b""}, b"",
         P.encode() + b"cannot read copybook nope.cpy\n", 2, tags=PORTABLE),
    Case("--record not in the copybook", ["--record=NOPE", "two.cpy", "in.dat"], {"two.cpy": TWO, "in.dat": b""},
         b"", re.compile(rb"two\.cpy: .+\n"), 2),

    # I/O failures: status 1, no output left.
    Case("input missing", ["-o", "out.csv", "cust.cpy", "nope.dat"], {"cust.cpy": CUST}, b"",
         P.encode() + b"cannot open nope.dat\n", 1, tags=PORTABLE),
    Case("input a folder", ["cust.cpy", "in.d"], {"cust.cpy": CUST, "in.d": None}, b"",
         P.encode() + b"cannot read in.d: it is a folder\n", 1),
    Case("output onto the input", ["-o", "in.dat", "cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"output in.dat is the input file\n", 1, tags=PORTABLE),
    # An output is never a file the run reads, whatever names it; the inputs stay as they were.
    Case("output onto the input read from standard input", ["-o", "in.dat", "cust.cpy"], BASE, b"",
         P.encode() + b"output in.dat is the input file\n", 1, stdin_file="in.dat"),
    Case("output onto standard input by its name", ["-o", "/dev/stdin", "cust.cpy"], BASE, b"",
         P.encode() + b"output /dev/stdin is the input file\n", 1, stdin_file="in.dat"),
    Case("output onto standard input, folder not writable", ["-o", "in.dat", "cust.cpy"], BASE, b"",
         P.encode() + b"output in.dat is the input file\n", 1, stdin_file="in.dat", locked=True),
    Case("--guess output onto the input read from standard input", ["--guess", "-o", "in.dat", "-"],
         {"in.dat": R1 * 40}, b"", P.encode() + b"output in.dat is the input file\n", 1, stdin_file="in.dat"),
    Case("output onto the copybook", ["-o", "cust.cpy", "cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"output cust.cpy is the copybook cust.cpy\n", 1, tags=PORTABLE),
    Case("output onto the copybook through a hard link", ["-o", "hard.cpy", "cust.cpy", "in.dat"],
         dict(BASE, **{"hard.cpy": Link("cust.cpy")}), b"",
         P.encode() + b"output hard.cpy is the copybook cust.cpy\n", 1),
    Case("output onto the copybook through a symbolic link", ["-o", "soft.cpy", "cust.cpy", "in.dat"],
         dict(BASE, **{"soft.cpy": Symlink("cust.cpy")}), b"",
         P.encode() + b"output soft.cpy is the copybook cust.cpy\n", 1),
    # Standard output closed: nothing meant for it is lost unseen.
    Case("standard output closed", ["cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"cannot write standard output\n", 1, stdout_closed=True),
    Case("standard output closed, --layout", ["--layout", "cust.cpy"], BASE, b"",
         P.encode() + b"cannot write standard output\n", 1, stdout_closed=True),
    Case("standard output closed, --guess", ["--guess", "in.dat"], {"in.dat": R1 * 40}, b"",
         P.encode() + b"cannot write standard output\n", 1, stdout_closed=True),
    Case("standard output closed, --help", ["--help"], {}, b"",
         P.encode() + b"cannot write standard output\n", 1, stdout_closed=True),
    Case("standard output closed, --version", ["--version"], {}, b"",
         P.encode() + b"cannot write standard output\n", 1, stdout_closed=True),
    Case("standard output closed, -o /dev/stdout", ["-o", "/dev/stdout", "cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"cannot write /dev/stdout: standard output was closed\n", 1, stdout_closed=True),
    Case("output in a missing folder", ["-o", "no/out.csv", "cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"cannot create no/out.csv\n", 1),
    Case("output device full", ["-o", "/dev/full", "cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"cannot write /dev/full\n", 1),
    Case("size limit in mid-run: no output left", ["-o", "out.csv", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": BIG}, b"", P.encode() + b"cannot write out.csv\n", 1, fsize_limit=1 << 20),
    Case("size limit in mid-run: an older output stays", ["--threads=4", "-o", "out.csv", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": BIG, "out.csv": b"old"}, b"", P.encode() + b"cannot write out.csv\n", 1,
         fsize_limit=1 << 20),
    Case("interrupted: no output left", ["-o", "out.csv", "cust.cpy", "in.fifo"],
         {"cust.cpy": CUST, "in.fifo": Fifo()}, b"", b"", -signal.SIGINT, feed=("in.fifo", R1 * 50000),
         signal=signal.SIGINT),
    Case("terminated: an older output stays", ["-o", "out.csv", "cust.cpy", "in.fifo"],
         {"cust.cpy": CUST, "in.fifo": Fifo(), "out.csv": b"old"}, b"", b"", -signal.SIGTERM,
         feed=("in.fifo", R1 * 50000), signal=signal.SIGTERM),

    # Memory follows the records there, not the layout's largest: a wide
    # table over empty records, and huge fields over a few bytes, run in
    # 256 MiB of address space (threads and their stacks included).
    *[Case("wide table over empty records, %d threads" % t,
           ["--threads=%d" % t, "--record-format=V", "-o", "/dev/null", "wide.cpy", "in.dat"],
           {"wide.cpy": WIDE, "in.dat": rdw(0) * (1 << 18)}, memory_limit=256 << 20) for t in (1, 6)],
    Case("huge fields over six bytes", ["huge.cpy", "in.dat"], {"huge.cpy": HUGE, "in.dat": e("ABCDEF")},
         b"F0,F1,F2,F3,F4,F5,F6,F7,F8,F9\n,,,,,,,,,\n",
         P.encode() + b"in.dat: record 1 at byte 0: the input ends inside the record (6 of 1000000000 bytes)\n" +
         P.encode() + b"1 field holds invalid data (empty in CSV, null in JSON): record 1 F0\n", 1,
         memory_limit=256 << 20),
    Case("out of memory: status 1 and a message, no output", ["-o", "out.csv", "long.cpy", "in.dat"],
         {"long.cpy": b"       01 R.\n           05 T PIC X(60000000).\n", "in.dat": e("A") * 60000000},
         b"", P.encode() + b"out of memory\n", 1, memory_limit=192 << 20),

    # Threads: the same bytes as one thread, from a file and from a pipe.
    Case("one thread", ["--threads=1", "-o", "out.csv", "cust.cpy", "in.dat"], {"cust.cpy": CUST, "in.dat": BIG},
         created={"out.csv": BIG_CSV}),
    Case("four threads", ["--threads=4", "-o", "out.csv", "cust.cpy", "in.dat"], {"cust.cpy": CUST, "in.dat": BIG},
         created={"out.csv": BIG_CSV}, tags=PORTABLE),
    Case("default threads", ["-o", "out.csv", "cust.cpy", "in.dat"], {"cust.cpy": CUST, "in.dat": BIG},
         created={"out.csv": BIG_CSV}),
    Case("four threads from standard input", ["--threads=4", "cust.cpy"], {"cust.cpy": CUST}, BIG_CSV, stdin=BIG),
    Case("four threads, V records", ["--threads=4", "--record-format=V", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": BIG_V}, BIG_CSV),
    Case("four threads, short last record", ["--threads=4", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": BIG_TAIL}, BIG_TAIL_CSV, BIG_TAIL_ERR, 1),
]
