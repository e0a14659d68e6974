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
# What the system says of a missing file. A case that shows it, and runs on
# Windows too, is compared there with the system's text left out
# (.ci/checks/50-windows.sh).
ENOENT = b"No such file or directory"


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
    unreadable: str = None     # a file of the folder made unreadable (the run is then as user nobody when root)
    read_stdout: int = None    # standard output read this far, then closed (`| head -c N`)
    drain: tuple = None        # (fifo name, n): a reader takes n bytes from the FIFO, then closes it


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

TWO_ODO = b"""\
       01  W-REC.
           05  N1             PIC 9.
           05  N2             PIC S9 COMP-3.
           05  T1             OCCURS 0 TO 2 DEPENDING ON N1 PIC X.
           05  MID            PIC X.
           05  T2             OCCURS 1 TO 3 DEPENDING ON N2 PIC 99.
           05  ENDF           PIC X.
"""

KINDS = b"""\
       01  M-REC.
           05  KIND           PIC X(2).
           05  ITEMS          OCCURS 0 TO 3 DEPENDING ON KIND
                              PIC X(2).
           05  LAST-F         PIC X.
"""

OWN_COUNTS = b"""\
       01  N-REC.
           05  LINE-N         OCCURS 2.
               10  CNT        PIC 9.
               10  PART       PIC X OCCURS 0 TO 3 DEPENDING ON CNT.
           05  LAST-F         PIC X.
"""

ODD_BINS = b"""\
       01  O-REC.
           05  O1             PIC S9(5) COMP.
           05  O2             PIC 9(11) COMP.
           05  O3             PIC S9(13)V9 COMP.
           05  O4             PIC S9(16) COMP.
"""

SYNCS = b"""\
       01  S-REC.
           05  S1             PIC X.
           05  S2             PIC S9(4) COMP SYNC.
           05  S3             PIC X(6).
           05  S4             COMP-2 SYNC.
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
HX_ERR = (P.encode() + b"bank.dat: record 7 at byte 140: a record of TXN-REC with no ACCT-REC record before it (left out)\n"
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

PC_CPY = (b"      * from a PC\r\n       01  PC-REC.\r\n           05  AMOUNT PIC S9(3).99.\r\n"
          b"           05  CODE   PIC 9(2) COMP-0.\r\n\x1a\x00\x00 what the PC left\r\n")
PC_LAYOUT = b"""\
  OFFSET  LENGTH  TYPE      PICTURE           NAME
       0       8  group                       PC-REC
       0       6  zoned     S9(3).99            AMOUNT
       6       2  binary    9(2)                CODE
record length 8
"""

# A name with a backslash and a tab (cp037 0xE0 and 0x05) for TSV's escapes.
R4 = zoned(1, 5) + e("A\\B") + bytes([0x05]) + e("C     ") + packed(0, 4) + binary(0, 2)

WIDE_NUMBERS = b"""\
       01  W-REC.
           05  Z15            PIC 9(15).
           05  Z16            PIC S9(16).
           05  P17            PIC S9(17) COMP-3.
           05  B8             PIC S9(18) COMP.
           05  F8             COMP-2.
"""
W1 = (zoned(123, 15) + e("000000000000000") + e("1") + packed(-12345678901234567, 9) +
      binary(-9000000000000000001, 8) + bytes.fromhex("4110000000000000"))
W_JSON_NUMBERS = (b'{"W-REC":{"Z15":123,"Z16":1,"P17":-12345678901234567,"B8":-9000000000000000001,'
                  b'"F8":1}}\n')
W_JSON_STRINGS = (b'{"W-REC":{"Z15":123,"Z16":"1","P17":"-12345678901234567","B8":"-9000000000000000001",'
                  b'"F8":"1"}}\n')
NOT_DIVISIBLE = P.encode() + b"in.dat: record 3 at byte 42: the input ends inside the record (8 of 21 bytes)\n"
MOSTLY_INVALID = (b"warning: 2 of 2 records hold invalid data: check the record length, the code page "
                  b"(--encoding) and that the copybook is the file's\n")
ALL_INVALID_1 = MOSTLY_INVALID.replace(b"2 of 2", b"1 of 1")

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
HIER_ORPHANS = (P.encode() + b"in.dat: record 1 at byte 0: a record of TXN-BODY with no ACCT-BODY record before it"
                b" (left out)\n"
                + P.encode() + b"in.dat: record 8 at byte 63: a record of TXN-BODY with no ACCT-BODY record before it"
                b" (left out)\n"
                + P.encode() + b"2 records with no parent record before them left out (--segment-parent)\n")

TXN_X = P.encode() + b"1 record of segment 'X' with no --segment (the shared fields read)\n"
TXN_INVALID_ID = (P.encode() + b"1 field holds invalid data (empty in CSV, null in JSON): record 3 TXN-ID\n"
                  + P.encode() + b"1 of them would read under --numbers=lenient\n")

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

# What real writers store: edited fields, hand-filled numbers, controls in
# text, COMP-5 from a PC, a code page of one's own (examples/cp037.txt).
EDIT_CPY = b"""\
       01 PAY.
           05 AMOUNT   PIC Z(4)9.99-.
           05 TOTAL    PIC $$,$$9.99.
           05 CODE-B   PIC 9(3)B9(3).
           05 NIL      PIC ZZ9.99 BLANK WHEN ZERO.
"""
EDIT = {"edit.cpy": EDIT_CPY, "in.dat": e("   12.50-$1,234.00123 456      ") + e("    0.00 $9,999.99000 000  1.00")}
EDIT_COMMA = {"edit.cpy": b"       01 PAY.\n           05 AMOUNT PIC Z.ZZ9,99-.\n", "in.dat": e("1.234,50-")}
NUM_CPY = b"       01 R.\n           05 A PIC 9(3).\n           05 B PIC S9(3)V99.\n           05 T PIC X(4).\n"
NUM = {"num.cpy": NUM_CPY, "in.dat": bytes.fromhex("f3f300") + e(" 1.5 ") + bytes.fromhex("c125c205") +
       e("  1") + bytes.fromhex("f0f0f0f0d1") + e("ABCD")}
COMP5 = {"c5.cpy": b"       01 R.\n           05 N5 PIC S9(4) COMP-5.\n           05 NB PIC S9(4) COMP.\n",
         "in.dat": bytes.fromhex("feff feff".replace(" ", ""))}
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "cp037.txt"), "rb") as f:
    CP037_FILE = f.read()
PAGE_CPY = b"       01 R.\n           05 T PIC X(8).\n           05 Z PIC S9(3).\n"
PAGE = {"page.cpy": PAGE_CPY, "cp037.txt": CP037_FILE,
        "in.dat": e("[A]{\u00e9}ab") + bytes.fromhex("f1f2d3") + e("  x     ") + bytes.fromhex("f0f4c5")}
PAGE_CSV = "T,Z\n[A]{\u00e9}ab,-123\n  x,45\n".encode()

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
         P.encode() + b"warning: the layout is 14 bytes; --record-length=20 pads each record by 6 bytes (not decoded)\n"
         + P.encode() + b"in.txt: record 1 at byte 0: the line is longer than the record (20 bytes)\n", 1),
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
         {"cust.cpy": CUST, "a.dat": R1}, b"", P.encode() + b"cannot open nope.dat: " + ENOENT + b"\n", 1),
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
         + P.encode() + b"1 of them would read under --numbers=lenient\n"
         + P.encode() + b"warning: 1 of 1 records hold invalid data: check the record length, the code page"
         b" (--encoding) and that the copybook is the file's\n"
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
          + P.encode() + b"40000 of them would read under --numbers=lenient\n"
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
    Case("--segment by 01 records: --as-text refused (its fields are one record's)", ["--segment-field=HDR-TYPE",
         "--segment=H:HDR-REC", "--segment=D:DTL-REC", "--as-text=HDR-DATE", "two.cpy", "in.dat"],
         {"two.cpy": TWO, "in.dat": b""}, b"",
         P.encode() + b"--as-text names the fields of one 01 record, not of the several that --segment reads by"
         b" (see --help)\n", 2),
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
    Case("--segment-parent: invalid data told as without it, the records that hold it counted",
         ["--record-format=V", "--format=jsonl", "--segment-field=HDR-TYPE", "--segment=H:HDR-REC", "--segment=D:DTL-REC",
          "--segment-parent=DTL-REC:HDR-REC", "two.cpy", "in.dat"],
         {"two.cpy": TWO, "in.dat": rdw(9) + e("H2026X221") + rdw(4) + e("D") + packed(-125, 3)
                                    + rdw(4) + e("D") + bytes.fromhex("00 12 FF")},
         b'{"HDR-REC":{"HDR-TYPE":"H","HDR-DATE":null,"DTL-REC":[{"DTL-TYPE":"D","DTL-AMT":-12.5},'
         b'{"DTL-TYPE":"D","DTL-AMT":null}]}}\n',
         P.encode() + b"2 fields hold invalid data (empty in CSV, null in JSON): record 1 HDR-DATE, record 3 DTL-AMT\n"
         + P.encode() + b"warning: 2 of 3 records hold invalid data: check the record length, the code page (--encoding)"
         b" and that the copybook is the file's\n"),
    Case("--segment-parent with --names=snake: the arrays inside the ITEMs' objects, named after the ITEMs",
         ["--names=snake"] + HIER_ARGS + ["hier.cpy", "in.dat"],
         {"hier.cpy": HIER, "in.dat": b"".join(r.ljust(9, b"\x40") for r in [e("C001ADA"), e("A1000CH"),
                                                                             e("T") + packed(1250, 4)])},
         b'{"h_rec":{"h_type":"C","h_body":{"cust_id":1,"cust_name":"ADA","ACCT-BODY":[{"h_type":"A","acct_body":'
         b'{"acct_no":1000,"acct_kind":"CH","TXN-BODY":[{"h_type":"T","txn_body":{"txn_amt":12.50}}]}}]}}}\n'),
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
    Case("record length longer than the layout: decoded, and said", ["--record-length=23", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": R1 + b"xx" + R2 + b"yy"}, HEAD + CSV1 + CSV2,
         P.encode() + b"warning: the layout is 21 bytes; --record-length=23 pads each record by 2 bytes "
         b"(not decoded)\n", tags=PORTABLE),
    Case("record length shorter than the layout: decoded, and said", ["--record-length=20", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": R1[:20] + R2[:20]}, HEAD + b"123,ADA,123.45,\n" + b'7,"O\'NEIL, J",-5.00,\n',
         P.encode() + b"warning: the layout is 21 bytes; --record-length=20 cuts each record by 1 byte\n"
         + P.encode() + b"2 fields hold invalid data (empty in CSV, null in JSON): record 1 VISITS, record 2 VISITS\n"
         + P.encode() + b"warning: 2 of 2 records hold invalid data: check the record length, the code page "
         b"(--encoding) and that the copybook is the file's\n"),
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
    Case("--binary-size 1-2-3-4-5-6-7-8: 3, 5, 6 and 7 bytes", ["--binary-size=1-2-3-4-5-6-7-8", "odd.cpy", "in.dat"],
         {"odd.cpy": ODD_BINS, "in.dat": bytes.fromhex("ffcfc7" "174876e7ff" "f4c58c31d00e" "2386f26fc0ffff"
                                                     "000001" "0000000000" "ffffffffffff" "ffffffffffffff")},
         b"O1,O2,O3,O4\n-12345,99999999999,-1234567890123.4,9999999999999999\n1,0,-0.1,-1\n", tags=PORTABLE),
    Case("SYNC on the item's own size by default", ["sync.cpy", "in.dat"],
         {"sync.cpy": SYNCS, "in.dat": e("A") + b"\xee\x00\x07" + e("BCDEFG") + b"\xee" * 6 + bytes.fromhex("4080000000000000")},
         b"S1,S2,S3,S4\nA,7,BCDEFG,0.5\n"),
    Case("--sync-align=4", ["--sync-align=4", "sync.cpy", "in.dat"],
         {"sync.cpy": SYNCS, "in.dat": e("A") + b"\xee\x00\x07" + e("BCDEFG") + b"\xee" * 2 + bytes.fromhex("4080000000000000")},
         b"S1,S2,S3,S4\nA,7,BCDEFG,0.5\n", tags=PORTABLE),
    Case("--sync-align=none", ["--sync-align=none", "sync.cpy", "in.dat"],
         {"sync.cpy": SYNCS, "in.dat": e("A") + b"\x00\x07" + e("BCDEFG") + bytes.fromhex("4080000000000000")},
         b"S1,S2,S3,S4\nA,7,BCDEFG,0.5\n", tags=PORTABLE),
    Case("--occurs-map: a text counter's values give the counts; one not in the map is invalid",
         ["--occurs-map=ITEMS:A=1,CC=3,N=0", "--format=jsonl", "kinds.cpy", "in.dat"],
         {"kinds.cpy": KINDS, "in.dat": e("A aaZ    " "CCbbccddY" "N Q      " "X       W")},
         b'{"M-REC":{"KIND":"A","ITEMS":["aa"],"LAST-F":"Z"}}\n'
         b'{"M-REC":{"KIND":"CC","ITEMS":["bb","cc","dd"],"LAST-F":"Y"}}\n'
         b'{"M-REC":{"KIND":"N","ITEMS":[],"LAST-F":"Q"}}\n'
         b'{"M-REC":{"KIND":"X","ITEMS":null,"LAST-F":null}}\n',
         P.encode() + b"2 fields hold invalid data (empty in CSV, null in JSON): record 4 ITEMS_1, record 4 LAST-F\n",
         tags=PORTABLE),
    Case("--variable-occurs: each record ends after its counted elements",
         ["--variable-occurs", "two.cpy", "in.dat"],
         {"two.cpy": TWO_ODO, "in.dat": e("2") + b"\x1c" + e("abm07e") + e("0") + b"\x3c" + e("m010203f")
          + e("1") + b"\x2c" + e("xm05")},
         b"N1,N2,T1_1,T1_2,MID,T2_1,T2_2,T2_3,ENDF\n2,1,a,b,m,7,,,e\n0,3,,,m,1,2,3,f\n1,2,x,,m,5,,,\n",
         P.encode() + b"in.dat: record 3 at byte 18: the input ends inside the record (6 of 9 bytes)\n", 1),
    Case("--variable-occurs with a text counter; a bad count takes the layout's length",
         ["--variable-occurs", "--occurs-map=ITEMS:A=1,CC=3,N=0", "--threads=3", "kinds.cpy", "in.dat"],
         {"kinds.cpy": KINDS, "in.dat": e("A aaZ" "CCbbccddY" "N Q" "X       W" "N R")},
         b"KIND,ITEMS_1,ITEMS_2,ITEMS_3,LAST-F\nA,aa,,,Z\nCC,bb,cc,dd,Y\nN,,,,Q\nX,,,,\nN,,,,R\n",
         P.encode() + b"2 fields hold invalid data (empty in CSV, null in JSON): record 4 ITEMS_1, record 4 LAST-F\n"),
    # A counter in each element: each as long as its count; a count out of
    # range is counted under its table, what follows it under each field,
    # and the record takes the layout's length.
    Case("--variable-occurs with a counter in each element; a bad count",
         ["--variable-occurs", "own.cpy", "in.dat"],
         {"own.cpy": OWN_COUNTS, "in.dat": e("2AB1CZ" "00Y" "5ABCD0XYZ" "1Q0X")},
         b"CNT_1,PART_1_1,PART_1_2,PART_1_3,CNT_2,PART_2_1,PART_2_2,PART_2_3,LAST-F\n"
         b"2,A,B,,1,C,,,Z\n0,,,,0,,,,Y\n5,,,,,,,,\n1,Q,,,0,,,,X\n",
         P.encode() + b"4 fields hold invalid data (empty in CSV, null in JSON): record 3 PART_1_1, record 3 CNT_2, "
         b"record 3 PART_2_1, record 3 LAST-F\n", tags=PORTABLE),
    Case("--variable-occurs and --record-length", ["--variable-occurs", "--record-length=9", "kinds.cpy"],
         {"kinds.cpy": KINDS}, b"",
         P.encode() + b"--variable-occurs takes each record's length from its counts, not --record-length "
         b"(see --help)\n", 2),
    Case("--variable-occurs and V records", ["--variable-occurs", "--record-format=V", "kinds.cpy"],
         {"kinds.cpy": KINDS}, b"", P.encode() + b"--variable-occurs applies to --record-format F (see --help)\n", 2),
    Case("--occurs-map of a table that is not there", ["--occurs-map=OTHER:A=1", "--occurs-map=ITEMS:A=1",
                                                       "kinds.cpy", "in.dat"],
         {"kinds.cpy": KINDS, "in.dat": b""}, b"",
         b"kinds.cpy: counts are mapped for 'OTHER', which is no OCCURS DEPENDING ON table of the record\n", 2),
    Case("malformed --occurs-map", ["--occurs-map=ITEMS:A", "kinds.cpy"], {"kinds.cpy": KINDS}, b"",
         P.encode() + b"--occurs-map takes TABLE:VALUE=COUNT[,VALUE=COUNT...], not 'ITEMS:A' (see --help)\n", 2),
    Case("--occurs-map with a count that is no number", ["--occurs-map=ITEMS:A=x", "kinds.cpy"],
         {"kinds.cpy": KINDS}, b"", P.encode() + b"--occurs-map needs a number, not 'x' (see --help)\n", 2),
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
    Case("edited fields as the numbers they print", ["edit.cpy", "in.dat"], EDIT,
         b"AMOUNT,TOTAL,CODE-B,NIL\n-12.50,1234.00,123456,0.00\n0.00,9999.99,0,1.00\n", tags=PORTABLE),
    Case("edited fields as numbers in JSON", ["--format=jsonl", "edit.cpy", "in.dat"], EDIT,
         b'{"PAY":{"AMOUNT":-12.50,"TOTAL":1234.00,"CODE-B":123456,"NIL":0.00}}\n'
         b'{"PAY":{"AMOUNT":0.00,"TOTAL":9999.99,"CODE-B":0,"NIL":1.00}}\n'),
    Case("--edited=text: the prints", ["--edited=text", "edit.cpy", "in.dat"], EDIT,
         b'AMOUNT,TOTAL,CODE-B,NIL\n   12.50-,"$1,234.00",123 456,\n    0.00,"$9,999.99",000 000,  1.00\n'),
    Case("an edited field that no value prints is invalid", ["edit.cpy", "in.dat"],
         {"edit.cpy": EDIT_CPY, "in.dat": e("  012.50-$1,234.00123 456      ")},
         b"AMOUNT,TOTAL,CODE-B,NIL\n,1234.00,123456,0.00\n",
         P.encode() + b"1 field holds invalid data (empty in CSV, null in JSON): record 1 AMOUNT\n" +
         P.encode() + ALL_INVALID_1),
    Case("--decimal-point=comma", ["--decimal-point=comma", "edit.cpy", "in.dat"], EDIT_COMMA,
         b"AMOUNT\n-1234.50\n"),
    Case("strict numbers: the summary says lenient would read them", ["num.cpy", "in.dat"], NUM,
         b'A,B,T\n,,"A\nB\t"\n,-0.01,ABCD\n',
         P.encode() + b"3 fields hold invalid data (empty in CSV, null in JSON): record 1 A, record 1 B, record 2 A\n" +
         P.encode() + b"3 of them would read under --numbers=lenient\n" + P.encode() + MOSTLY_INVALID),
    Case("--numbers=lenient, --controls=blank", ["--numbers=lenient", "--controls=blank", "num.cpy", "in.dat"], NUM,
         b"A,B,T\n33,1.50,A B\n1,-0.01,ABCD\n"),
    Case("--controls=drop", ["--controls=drop", "--format=jsonl", "num.cpy", "in.dat"], NUM,
         b'{"R":{"A":null,"B":null,"T":"AB"}}\n{"R":{"A":null,"B":-0.01,"T":"ABCD"}}\n',
         P.encode() + b"3 fields hold invalid data (empty in CSV, null in JSON): record 1 A, record 1 B, record 2 A\n" +
         P.encode() + b"3 of them would read under --numbers=lenient\n" + P.encode() + MOSTLY_INVALID),
    Case("--comp5=little", ["--comp5=little", "c5.cpy", "in.dat"], COMP5, b"N5,NB\n-2,-257\n"),
    Case("COMP-5 big-endian by default", ["c5.cpy", "in.dat"], COMP5, b"N5,NB\n-257,-257\n"),
    Case("--encoding=cp037", ["--encoding=cp037", "page.cpy", "in.dat"], PAGE, PAGE_CSV, tags=PORTABLE),
    Case("--code-page=examples/cp037.txt: the same", ["--code-page=cp037.txt", "page.cpy", "in.dat"], PAGE,
         PAGE_CSV, tags=PORTABLE),
    Case("--code-page reads zoned signs through its characters", ["--code-page=cp037.txt", "page.cpy", "in.dat"],
         dict(PAGE, **{"in.dat": e("ABCDEFGH") + bytes.fromhex("f1f2a3")}), b"T,Z\nABCDEFGH,\n",
         P.encode() + b"1 field holds invalid data (empty in CSV, null in JSON): record 1 Z\n" +
         P.encode() + ALL_INVALID_1),
    Case("--code-page: a malformed file", ["--code-page=bad.txt", "page.cpy", "in.dat"],
         dict(PAGE, **{"bad.txt": CP037_FILE.replace(b"0041  # C1 A", b"41")}), b"",
         P.encode() + b"bad.txt:197: an entry is 4 hex digits (a code point such as 0020)\n", 2),
    Case("--code-page: too few entries", ["--code-page=bad.txt", "page.cpy", "in.dat"],
         dict(PAGE, **{"bad.txt": b"0020\n"}), b"", P.encode() + b"bad.txt: fewer than 256 entries\n", 2),
    Case("--code-page missing", ["--code-page=nope.txt", "page.cpy", "in.dat"], PAGE, b"",
         P.encode() + b"cannot read code page nope.txt: " + ENOENT + b"\n", 2),
    Case("--code-page and --encoding", ["--code-page=cp037.txt", "--encoding=cp037", "page.cpy", "in.dat"], PAGE,
         b"", P.encode() + b"--code-page and --encoding both name the code page: give one (see --help)\n", 2),
    Case("--code-page and --guess", ["--guess", "--code-page=cp037.txt", "in.dat"], PAGE, b"",
         P.encode() + b"--guess takes --encoding, not --code-page (see --help)\n", 2),
    Case("output onto the code page", ["--code-page=cp037.txt", "-o", "cp037.txt", "page.cpy", "in.dat"], PAGE,
         b"", P.encode() + b"output cp037.txt is the code page cp037.txt\n", 1, tags=PORTABLE),
    Case("--group-text", ["--group-text=cust-rec", "--format=jsonl", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": cust(1, "BO", 0, 0)},
         b'{"CUST-REC":{"CUST-ID":1,"CUST-NAME":"BO","BALANCE":0.00,"VISITS":0,'
         b'"CUST-REC-TEXT":"00001BO        \\u0000\\u0000\\u0000\\f\\u0000\\u0000"}}\n'),
    Case("--group-text with --controls=drop", ["--group-text=cust-rec", "--controls=drop", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": cust(1, "BO", 0, 0)},
         b"CUST-ID,CUST-NAME,BALANCE,VISITS,CUST-REC-TEXT\n1,BO,0.00,0,00001BO\n"),
    Case("--group-text twice and in CSV", ["--group-text=G1", "--group-text", "G2,G1", "grp.cpy", "in.dat"],
         {"grp.cpy": b"       01 R.\n           05 G1.\n             10 A PIC X(2).\n"
                     b"           05 G2 OCCURS 2.\n             10 B PIC X.\n", "in.dat": e("ABCD")},
         b"A,G1-TEXT,B_1,G2-TEXT_1,B_2,G2-TEXT_2\nAB,AB,C,C,D,D\n"),
    Case("--group-text of no group", ["--group-text=CUST-ID", "cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"--group-text: 'CUST-ID' is not a group (see --help)\n", 2),
    Case("--group-text empty name", ["--group-text=CUST-REC,", "cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"--group-text takes NAME[,NAME...], not 'CUST-REC,' (see --help)\n", 2),
    Case("bad choice of --numbers", ["--numbers=loose", "cust.cpy"], {"cust.cpy": CUST}, b"",
         P.encode() + b"--numbers takes strict, lenient, not 'loose' (see --help)\n", 2),
    Case("bad choice", ["--format", "xml", "cust.cpy"], {"cust.cpy": CUST}, b"",
         P.encode() + b"--format takes csv, jsonl, tsv, not 'xml' (see --help)\n", 2, tags=PORTABLE),
    Case("bad --sync-align", ["--sync-align=8", "cust.cpy"], {"cust.cpy": CUST}, b"",
         P.encode() + b"--sync-align takes natural, 4, none, not '8' (see --help)\n", 2),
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
    Case("a picture past the record's limit (wrapped in 32 bits before)", ["--layout", "big.cpy"],
         {"big.cpy": b"01 R.\n 05 A PIC " + b"N(100000000)" * 22 + b".\n 05 B PIC X.\n"}, b"",
         b"big.cpy:2:2: the record grows past 1 GiB at 'A'\n", 2, tags=PORTABLE),
    Case("a picture past the record's limit (clamped before)", ["big.cpy", "in.dat"],
         {"big.cpy": b"01 R.\n 05 A PIC " + b"X(100000000)" * 11 + b".\n", "in.dat": b""}, b"",
         b"big.cpy:2:2: the record grows past 1 GiB at 'A'\n", 2),
    Case("a name past 63 characters", ["--layout", "long.cpy"],
         {"long.cpy": b"01 R.\n 05 T OCCURS 30000.\n  10 " + b"A" * 30000 + b" PIC X.\n"}, b"",
         b"long.cpy:3:6: a name has at most 63 characters, this one 30000\n", 2),
    Case("bytes that are not printable ASCII in a message", ["--layout", "bad.cpy"],
         {"bad.cpy": b"01 R.\n 05 A PIC X \xc3\x84.\n"}, b"",
         b"bad.cpy:2:13: unknown clause near X'C384'\n", 2, tags=PORTABLE),
    Case("--layout: columns apart past 8 digits", ["--layout", "wide.cpy"],
         {"wide.cpy": b"01 W.\n 05 A PIC X(100000000).\n 05 B PIC X(5032712).\n 05 C PIC X.\n"},
         b"  OFFSET  LENGTH  TYPE      PICTURE           NAME\n"
         b"       0 105032713  group                       W\n"
         b"       0 100000000  text      X(100000000)        A\n"
         b"100000000 5032712  text      X(5032712)          B\n"
         b"105032712       1  text      X                   C\n"
         b"record length 105032713\n", tags=PORTABLE),
    # Copybooks as they arrive from other systems; the library's warnings
    # on standard error, each at its place.
    Case("--layout of a copybook from a PC: CR LF, 0x1A and bytes after it", ["--layout", "pc.cpy"],
         {"pc.cpy": PC_CPY}, PC_LAYOUT, tags=PORTABLE),
    Case("an explicit point and COMP-0 decoded", ["pc.cpy", "in.dat"],
         {"pc.cpy": PC_CPY, "in.dat": bytes.fromhex("f1f2f34bf4d5002a") + e("000.00") + b"\xff\xfe"},
         b"AMOUNT,CODE\n-123.45,42\n0.00,65534\n", tags=PORTABLE),
    Case("SIGN SEPARATE without S: its byte counted and its sign read", ["sep.cpy", "in.dat"],
         {"sep.cpy": b"01 S-REC.\n 05 QTY PIC 9(3) SIGN TRAILING SEPARATE.\n 05 NEXT PIC X(2).\n",
          "in.dat": e("123-AB007+CD")},
         b"QTY,NEXT\n-123,AB\n7,CD\n",
         b"sep.cpy:2:18: warning: 'QTY' has SIGN SEPARATE but no S in its picture: its sign byte is counted "
         b"and read\n"),
    Case("a copybook that reads only in the other format", ["--layout", "seq.cpy"],
         {"seq.cpy": b"    10 01  R.\n    20     05  A PIC X(2).\n"},
         b"  OFFSET  LENGTH  TYPE      PICTURE           NAME\n"
         b"       0       2  group                       R\n"
         b"       0       2  text      X(2)                A\n"
         b"record length 2\n",
         b"seq.cpy: warning: the copybook cannot be read in free format (1:8: bad data name near '01'), so it is "
         b"read in fixed format\n"),
    Case("a copybook without end is refused past 16 MiB", ["--layout", "/dev/zero"], {}, b"",
         P.encode() + b"/dev/zero: the copybook is larger than 16 MiB; real ones are far smaller\n", 2),
    Case("copybook missing", ["nope.cpy", "in.dat"], {"in.dat": b""}, b"",
         P.encode() + b"cannot read copybook nope.cpy: " + ENOENT + b"\n", 2, tags=PORTABLE),
    Case("copybook a folder", ["cpy.d", "in.dat"], {"cpy.d": None, "in.dat": b""}, b"",
         P.encode() + b"cannot read copybook cpy.d: it is a folder\n", 2),
    Case("copybook from standard input", ["-"], {}, b"",
         P.encode() + b"cannot read copybook -: the copybook is a file, standard input holds the records\n", 2,
         stdin=b""),
    Case("--record not in the copybook", ["--record=NOPE", "two.cpy", "in.dat"], {"two.cpy": TWO, "in.dat": b""},
         b"", re.compile(rb"two\.cpy: .+\n"), 2),

    # I/O failures: status 1, no output left.
    Case("input missing", ["-o", "out.csv", "cust.cpy", "nope.dat"], {"cust.cpy": CUST}, b"",
         P.encode() + b"cannot open nope.dat: " + ENOENT + b"\n", 1, tags=PORTABLE),
    Case("input not readable", ["cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"cannot open in.dat: Permission denied\n", 1, unreadable="in.dat"),
    Case("copybook not readable", ["cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"cannot read copybook cust.cpy: Permission denied\n", 2, unreadable="cust.cpy"),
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
         P.encode() + b"cannot write standard output: it was closed\n", 1, stdout_closed=True),
    Case("standard output closed, --layout", ["--layout", "cust.cpy"], BASE, b"",
         P.encode() + b"cannot write standard output: it was closed\n", 1, stdout_closed=True),
    Case("standard output closed, --guess", ["--guess", "in.dat"], {"in.dat": R1 * 40}, b"",
         P.encode() + b"cannot write standard output: it was closed\n", 1, stdout_closed=True),
    Case("standard output closed, --help", ["--help"], {}, b"",
         P.encode() + b"cannot write standard output: it was closed\n", 1, stdout_closed=True),
    Case("standard output closed, --version", ["--version"], {}, b"",
         P.encode() + b"cannot write standard output: it was closed\n", 1, stdout_closed=True),
    Case("standard output closed, -o /dev/stdout", ["-o", "/dev/stdout", "cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"cannot write /dev/stdout: standard output was closed\n", 1, stdout_closed=True),
    Case("output in a missing folder", ["-o", "no/out.csv", "cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"cannot create no/out.csv: No such file or directory\n", 1),
    Case("output is a folder", ["-o", "out.d", "cust.cpy", "in.dat"], dict(BASE, **{"out.d": None}), b"",
         P.encode() + b"cannot create out.d: Is a directory\n", 1),
    Case("output device full", ["-o", "/dev/full", "cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"cannot write /dev/full: No space left on device\n", 1),
    Case("size limit in mid-run: no output left", ["-o", "out.csv", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": BIG}, b"", P.encode() + b"cannot write out.csv: File too large\n", 1, fsize_limit=1 << 20),
    Case("size limit in mid-run: an older output stays", ["--threads=4", "-o", "out.csv", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": BIG, "out.csv": b"old"}, b"", P.encode() + b"cannot write out.csv: File too large\n", 1,
         fsize_limit=1 << 20),
    # A reader that goes away (`| head -1`): the run ends quietly by SIGPIPE,
    # as other tools in a pipeline do, whatever thread was writing.
    *[Case("standard output a closed pipe, %d threads: SIGPIPE, no message" % t,
           ["--threads=%d" % t, "cust.cpy", "in.dat"], {"cust.cpy": CUST, "in.dat": BIG}, HEAD, b"",
           -signal.SIGPIPE, read_stdout=len(HEAD)) for t in (1, 4)],
    Case("-o a FIFO whose reader goes: SIGPIPE, no message", ["-o", "out.fifo", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": BIG, "out.fifo": Fifo()}, b"", b"", -signal.SIGPIPE,
         drain=("out.fifo", 1000)),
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
         P.encode() + b"1 field holds invalid data (empty in CSV, null in JSON): record 1 F0\n" +
         P.encode() + b"warning: 1 of 1 records hold invalid data: check the record length, the code page "
         b"(--encoding) and that the copybook is the file's\n", 1,
         memory_limit=256 << 20),
    Case("out of memory: status 1 and a message, no output", ["-o", "out.csv", "long.cpy", "in.dat"],
         {"long.cpy": b"       01 R.\n           05 T PIC X(60000000).\n", "in.dat": e("A") * 60000000},
         b"", P.encode() + b"out of memory\n", 1, memory_limit=192 << 20),

    # A FILLER OCCURS DEPENDING ON table is decoded all the same: its count
    # places what follows it (left out, LAST-F was read at the table's end).
    Case("a FILLER table with a count places the fields after it",
         ["--record-format=V", "fodo.cpy", "in.dat"],
         {"fodo.cpy": b"       01 R.\n           05 N PIC 9.\n"
                      b"           05 FILLER OCCURS 0 TO 3 DEPENDING ON N PIC X.\n           05 LAST-F PIC X.\n",
          "in.dat": rdw(4) + e("2ABC") + rdw(2) + e("0Z")},
         b"N,FILLER_1_1,FILLER_1_2,FILLER_1_3,LAST-F\n2,A,B,,C\n0,,,,Z\n"),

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

    # Output controls: TSV, the delimiter, the header, null text, names,
    # numbers as strings, digits as text.
    Case("--format=tsv: tabs, escapes, no quotes", ["--format=tsv", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": R1 + R2 + R3 + R4},
         b"CUST-ID\tCUST-NAME\tBALANCE\tVISITS\n123\tADA\t123.45\t42\n7\tO'NEIL, J\t-5.00\t-1\n"
         b'0\tSAY "HI"\t\t0\n1\tA\\\\B\\tC\t0.00\t0\n', INVALID3, tags=PORTABLE),
    Case("a tab in CSV needs no quotes", ["cust.cpy", "in.dat"], {"cust.cpy": CUST, "in.dat": R4},
         HEAD + b"1,A\\B\tC,0.00,0\n"),
    Case("--delimiter=;", ["--delimiter=;", "cust.cpy", "in.dat"], {"cust.cpy": CUST, "in.dat": R1 + R2 + R3},
         b"CUST-ID;CUST-NAME;BALANCE;VISITS\n123;ADA;123.45;42\n7;O'NEIL, J;-5.00;-1\n"
         b'0;"SAY ""HI""";;0\n', INVALID3, tags=PORTABLE),
    Case("--delimiter with a comma in the value: quoted for the delimiter only", ["--delimiter", "\\t", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": R2 + R4},
         b"CUST-ID\tCUST-NAME\tBALANCE\tVISITS\n7\tO'NEIL, J\t-5.00\t-1\n1\t\"A\\B\tC\"\t0.00\t0\n"),
    *[Case("--delimiter %r refused" % d, ["--delimiter=" + d, "cust.cpy", "in.dat"], BASE, b"",
           P.encode() + why + b" (see --help)\n", 2)
      for d, why in (('"', b"--delimiter cannot be a quote, CR or LF"),
                     ("\n", b"--delimiter cannot be a quote, CR or LF"),
                     ("5", b"--delimiter cannot be '5': numbers are written unquoted and may hold it"),
                     ("-", b"--delimiter cannot be '-': numbers are written unquoted and may hold it"),
                     ("ab", b"--delimiter takes one ASCII character (or \\t), not 'ab'"))],
    Case("--delimiter with JSON refused", ["--format=jsonl", "--delimiter=;", "cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"--delimiter applies to --format=csv (see --help)\n", 2),
    Case("--no-header", ["--no-header", "cust.cpy", "in.dat"], BASE, CSV1 + CSV2, tags=PORTABLE),
    Case("--no-header, TSV", ["--no-header", "--format=tsv", "cust.cpy", "in.dat"], BASE,
         b"123\tADA\t123.45\t42\n7\tO'NEIL, J\t-5.00\t-1\n"),
    Case("--null=NULL: invalid, cut and past the end", ["--null=NULL", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": R1 + R3 + R1 + R2[:8]},
         HEAD + CSV1 + b'0,"SAY ""HI""",NULL,0\n' + CSV1 + b"7,NULL,NULL,NULL\n",
         P.encode() + b"in.dat: record 4 at byte 63: the input ends inside the record (8 of 21 bytes)\n"
         + P.encode() + b"2 fields hold invalid data (empty in CSV, null in JSON): record 2 BALANCE, record 4 CUST-NAME\n",
         1, tags=PORTABLE),
    Case("--null with TSV: written as given", ["--format=tsv", "--null=\\N", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": R1 + R3}, b"CUST-ID\tCUST-NAME\tBALANCE\tVISITS\n123\tADA\t123.45\t42\n"
         b'0\tSAY "HI"\t\\N\t0\n',
         P.encode() + b"1 field holds invalid data (empty in CSV, null in JSON): record 2 BALANCE\n"),
    Case("--null holding the delimiter refused", ["--null=a,b", "cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"--null cannot hold a line break, the separator or a quote (see --help)\n", 2),
    Case("--null with JSON refused", ["--format=jsonl", "--null=x", "cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"--null applies to --format=csv and tsv (see --help)\n", 2),
    Case("--names=snake, CSV", ["--names=snake", "cust.cpy", "in.dat"], BASE,
         b"cust_id,cust_name,balance,visits\n" + CSV1 + CSV2, tags=PORTABLE),
    Case("--names=snake, JSON", ["--names=snake", "--format=jsonl", "cust.cpy", "in.dat"], BASE,
         b'{"cust_rec":{"cust_id":123,"cust_name":"ADA","balance":123.45,"visits":42}}\n'
         b'{"cust_rec":{"cust_id":7,"cust_name":"O\'NEIL, J","balance":-5.00,"visits":-1}}\n'),
    Case("--json-decimals=number by default: every digit", ["--format=jsonl", "w.cpy", "in.dat"],
         {"w.cpy": WIDE_NUMBERS, "in.dat": W1}, W_JSON_NUMBERS),
    Case("--json-decimals=string: by capacity", ["--format=jsonl", "--json-decimals=string", "w.cpy", "in.dat"],
         {"w.cpy": WIDE_NUMBERS, "in.dat": W1 + W1[:15] + e("X") + W1[16:]},
         W_JSON_STRINGS + W_JSON_STRINGS.replace(b'"Z16":"1"', b'"Z16":null'),
         P.encode() + b"1 field holds invalid data (empty in CSV, null in JSON): record 2 Z16\n", tags=PORTABLE),
    Case("--json-decimals with CSV refused", ["--json-decimals=string", "w.cpy", "in.dat"],
         {"w.cpy": WIDE_NUMBERS, "in.dat": W1}, b"",
         P.encode() + b"--json-decimals applies to --format=jsonl (see --help)\n", 2),
    Case("--as-text keeps the digits, CSV", ["--as-text=CUST-ID,balance", "cust.cpy", "in.dat"], BASE,
         HEAD + b"00123,ADA,00123.45,42\n" + b'00007,"O\'NEIL, J",-00005.00,-1\n', tags=PORTABLE),
    Case("--as-text, JSON strings; invalid stays null", ["--as-text", "CUST-ID", "--as-text=BALANCE", "--format=jsonl",
                                                         "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": R1 + R3},
         b'{"CUST-REC":{"CUST-ID":"00123","CUST-NAME":"ADA","BALANCE":"00123.45","VISITS":42}}\n'
         b'{"CUST-REC":{"CUST-ID":"00000","CUST-NAME":"SAY \\"HI\\"","BALANCE":null,"VISITS":0}}\n',
         P.encode() + b"1 field holds invalid data (empty in CSV, null in JSON): record 2 BALANCE\n"),
    Case("--as-text of a binary field refused", ["--as-text=VISITS", "cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"--as-text: VISITS is not a zoned or packed decimal field without P scaling (see --help)\n", 2),
    Case("--as-text of a field not there refused", ["--as-text=NOPE", "cust.cpy", "in.dat"], BASE, b"",
         P.encode() + b"--as-text: the layout has no field NOPE (see --help)\n", 2),
    Case("-V", ["-V"], {}, b"trolvane-copybook %s\n" % VERSION.encode(), tags=PORTABLE),

    # A wrong setup is said.
    Case("--strict: invalid data is status 1", ["--strict", "cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": R1 + R2 + R3}, HEAD + CSV1 + CSV2 + CSV3, INVALID3, 1, tags=PORTABLE),
    Case("--strict: clean data is status 0", ["--strict", "cust.cpy", "in.dat"], BASE, HEAD + CSV1 + CSV2),
    Case("--strict: records with no parent are status 1", ["--strict"] + HIER_ARGS + ["hier.cpy", "in.dat"],
         {"hier.cpy": HIER, "in.dat": HIER_DATA}, HIER_JSON, HIER_ORPHANS, 1, tags=PORTABLE),
    Case("--strict: a segment with no --segment is status 1", ["--strict", "--segment-field=TXN-ID",
         "--segment=1:TXN-BODY", "--segment=+02:TXN-REFUND", "--segment-only=1,2,4", "--format=jsonl", "txn.cpy",
         "in.dat"], {"txn.cpy": TXN, "in.dat": TXN_DATA},
         TXN_JSON.split(b"\n")[0] + b"\n" + TXN_JSON.split(b"\n")[1] + b"\n" + TXN_JSON.split(b"\n")[3] + b"\n",
         P.encode() + b"1 record of segment '4' with no --segment (the shared fields read)\n"
         + P.encode() + b"2 records of other segments left out (--segment-only)\n", 1),
    Case("most records invalid: the likely causes said", ["--encoding=ascii", "cust.cpy", "in.dat"], BASE,
         HEAD + b",\xc3\x81\xc3\x84\xc3\x81@@@@@@@,123.45,42\n"
         b",\xc3\x96}\xc3\x95\xc3\x85\xc3\x89\xc3\x93k@\xc3\x91@,-5.00,-1\n",
         P.encode() + b"2 fields hold invalid data (empty in CSV, null in JSON): record 1 CUST-ID, record 2 CUST-ID\n"
         + P.encode() + MOSTLY_INVALID),
    Case("V records read as F: a hint", ["cust.cpy", "in.dat"], {"cust.cpy": CUST, "in.dat": rdw(21) + R1 + rdw(21) + R2},
         re.compile(rb"CUST-ID,CUST-NAME,BALANCE,VISITS\n.*", re.S),
         re.compile(re.escape(P.encode() + b"hint: in.dat looks like variable-length records: try --record-format=V\n")
                    + rb".*", re.S), 1),
    Case("little-endian RDWs read as F: a hint", ["cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": (rdw(21, "little") + R1) * 3}, re.compile(rb"CUST-ID,.*", re.S),
         re.compile(re.escape(P.encode() + b"hint: in.dat looks like variable-length records: try --record-format=V "
                              b"--rdw=little\n") + rb".*", re.S), 1),
    Case("VB blocks read as F: a hint", ["cust.cpy", "in.dat"],
         {"cust.cpy": CUST, "in.dat": b"\0\x36\0\0" + rdw(21) + R1 + rdw(21) + R2 + b"\0\x1d\0\0" + rdw(21) + R1},
         re.compile(rb"CUST-ID,.*", re.S),
         re.compile(re.escape(P.encode() + b"hint: in.dat looks like variable blocked records: try "
                              b"--record-format=VB\n") + rb".*", re.S), 1),
    Case("F records read as V: a hint after the first RDW", ["--record-format=V", "cust.cpy", "in.dat"], BASE,
         re.compile(rb"CUST-ID,.*", re.S),
         re.compile(re.escape(P.encode() + b"in.dat: record 1 at byte 0: the RDW's length runs past the end of the "
                              b"input (38 of 61676 bytes)\n"
                              + P.encode() + b"hint: in.dat looks like fixed-length records of 21 bytes: try "
                              b"--record-format=F\n") + rb".*", re.S), 1),
    Case("F records: no hint", ["cust.cpy", "in.dat"], {"cust.cpy": CUST, "in.dat": R1 * 5}, HEAD + CSV1 * 5),
    Case("arguments swapped: said, status 2", ["in.dat", "cust.cpy"], BASE, b"",
         P.encode() + b"in.dat looks like record data, not a copybook (are the arguments in the right order?)\n", 2,
         tags=PORTABLE),
]
