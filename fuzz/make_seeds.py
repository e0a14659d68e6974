#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Converter seeds: a 16-byte header (see converter_fuzz.cpp) and record data.
Naming seeds: start, len, then name, suffix and substring separated by 0xFF.
Values seeds: scale (signed byte), flags (bit 0: binary signed), field bytes.
Copybook seeds: an options byte, then copybook text, or 0xFE, occurs maps
and 0x00 before it (see copybook_fuzz.cpp).
Record seeds: an options byte, a layout byte (or 0x80 and a copybook ended
by 0x00), then the record (see record_fuzz.cpp).
Trees seeds: nine header bytes (options, read size, each kind's parent, the
kind of value 5 and snake case, one more pair), then records (see
trees_fuzz.cpp).
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def header(choice, operand, charnull=0x20, flags=0, fail_at=0, seed=1, run=None, run_byte=0x40, run_at=0):
    """run: None, or the long run's length above 1 MiB - 256, in steps of 2 (0..255)."""
    return (bytes([choice]) + struct.pack('<I', operand) + bytes([charnull, flags, fail_at])
            + struct.pack('<I', seed) + bytes([0xFF if run is not None else 0, run_byte, run or 0, run_at]))


def ebcdic(text):
    return text.encode('cp037')


CONVERTER = {
    # record length 3, plain text
    'text_reclen3': header(1, 2) + ebcdic('ABCDEFG'),
    # fields closing inside and on a record boundary (RECLEN 4)
    'fields_reclen4': header(1, 3) + bytes.fromhex('C1 00 12 3C C2 C3 0D C4'),
    # one-byte fields, a field opened by 0x00, control bytes as text
    'short_fields': header(0, 0) + bytes.fromhex('25 15 0D 0A 00 0C 0F 0B 0E'),
    # a field still open at the end, with 0x00 for CharNULL
    'open_at_end': header(4, 10, charnull=0x2A) + bytes.fromhex('C1 05 C2 00 40 F1'),
    # non-digit nibbles inside a field
    'odd_nibbles': header(4, 5) + bytes.fromhex('05 A2 3C 01 FF 3C 0A'),
    # a record length beyond every input (RECLEN -5)
    'reclen_huge': header(6, 0xFFFFFFFB) + ebcdic('HELLO') + bytes.fromhex('01 2C'),
    # a field longer than what the converter holds, read back (1 MiB + 254 + 3 bytes)
    'long_field_read_back': header(4, 99, run=0xFF, run_byte=0x40, run_at=1) + bytes.fromhex('01 23 4C'),
    # the same field without read_back, cut into blocks
    'long_field_held': header(4, 99, flags=0x40, seed=7, run=0xFF, run_byte=0x40, run_at=1)
                       + bytes.fromhex('01 23 4C'),
    # a long field still open at the end
    'long_field_open': header(1, 1, run=200, run_byte=0x00, run_at=0) + bytes.fromhex('C1'),
    # a field that just fits in memory (1 MiB - 256 + 3 bytes)
    'long_field_fits': header(5, 0, run=0, run_byte=0xC1, run_at=1) + bytes.fromhex('01 23 4C'),
    # a long field read back, the third read_back call failing (bit 7 of fail_at)
    'read_back_fails': header(4, 99, fail_at=0xA0, run=0xFF, run_byte=0x40, run_at=1)
                       + bytes.fromhex('01 23 4C'),
    # the sink fails on its first write
    'sink_fails': header(1, 7, flags=0x80, fail_at=0) + ebcdic('RECORD') + bytes.fromhex('01 2C'),
}

NAMING = {
    'plain': bytes([0, 3]) + b'myfile.dat\xff_ascii\xff.',
    'no_dot': bytes([0, 10]) + b'myfile\xff_ascii\xffle',
    'leading_dot': bytes([0, 2]) + b'.profile\xff_ascii\xff.',
    'many_dots': bytes([2, 1]) + b'a.b.c\xff_x\xff.',
    'trailing_dot': bytes([0xFF, 200]) + b'file.\xff_ascii\xff',
    'dir_path': bytes([1, 5]) + b'..\\x\\f.dat\xff_ascii\xff\\',
    'empty': bytes([0, 0]) + b'\xff\xff',
    'nul_inside': bytes([0, 4]) + b'a\x00b.c\xff\x00\xff\x00b',
}

VALUES = {
    'packed_scale2': bytes([2, 1]) + bytes.fromhex('00 00 50 0D'),
    'packed_38_digits': bytes([0, 0]) + bytes.fromhex('98765432109876543210987654321098765432 1C'.replace(' ', '')),
    'zoned_trailing': bytes([0xFE, 1]) + bytes.fromhex('F1 F2 D3'),
    'zoned_ascii_overpunch': bytes([1, 0]) + b'12}',
    'zoned_separate': bytes([3, 0]) + bytes.fromhex('60 F1 F2 F3'),
    'binary_min16': bytes([0, 1]) + bytes([0x80] + [0] * 15),
    'binary_8': bytes([5, 0]) + bytes.fromhex('FF FF FF FF FF FF FF FF'),
    'float4_one': bytes([0, 0]) + bytes.fromhex('41 10 00 00'),   # HFP 1.0
    'float4_ieee': bytes([0, 0]) + bytes.fromhex('3F C0 00 00'),  # IEEE 1.5
    'float8_pi': bytes([0, 0]) + bytes.fromhex('41 32 43 F6 A8 88 5A 30'),
    'float8_tiny': bytes([0, 0]) + bytes.fromhex('00 00 00 00 00 00 00 01'),
    'float8_huge': bytes([0, 0]) + bytes.fromhex('7F FF FF FF FF FF FF FF'),
    'text_blanks': bytes([0, 0]) + bytes.fromhex('40 C8 89 40 40'),
    'national': bytes([0, 0]) + bytes.fromhex('00 41 D8 3D DE 00 30 00 DC 00'),
    'empty': bytes([0, 0]),
    # edited pictures (flags bits 1-5, see values_fuzz.cpp), their prints in ASCII
    'edited_minus': bytes([0, 0 << 1]) + b'     12.50-',
    'edited_currency': bytes([0, 5 << 1]) + b'$9,999.99',
    'edited_comma_bwz': bytes([0, 8 << 1 | 0x40 | 0x80]) + b'       ',
    'edited_float_sign': bytes([0, 20 << 1]) + b' -1,234.00',
    'zoned_lenient': bytes([2, 0]) + bytes.fromhex('40 F1 4B F5 00'),
}

COPYBOOK = {
    'edited_options': bytes([0xF8]) + b"01 R.\n 05 A PIC Z(4)9.99-.\n 05 B PIC $$,$$9.99 BLANK WHEN ZERO.\n"
                      b" 05 C PIC 9(3)B9(3).\n 05 D PIC S9(4) COMP-5.\n 05 E PIC S9(3)V99.\n 05 F PIC X(4).\n",
    'free_usages': bytes([0]) + b"01 R.\n 05 A PIC X(3).\n 05 B PIC S9(5)V99 COMP-3.\n 05 C PIC 9(4) COMP.\n"
                   b" 05 D COMP-1.\n 05 E PIC S99 SIGN LEADING SEPARATE.\n 05 F PIC N(2).\n 05 G PIC ZZ9.99.\n",
    'fixed_continued': bytes([1]) + b"000100 01  R.\n000200*   comment\n000300     05 A PIC X(2) VALUE 'AB\n"
                       b"000400-    'C'.\n000500     05 B PIC S9(\n000600-    3) COMP-3.           *> note\n",
    'tables': bytes([2]) + b"01 R.\n 05 N PIC 9.\n 05 T OCCURS 1 TO 3 DEPENDING ON N.\n  10 A PIC X OCCURS 2.\n"
              b" 05 K PIC X(4).\n 05 L REDEFINES K PIC 9(4).\n 05 S PIC 9(9) COMP SYNC.\n  88 OK VALUE 1.\n",
    'below_01_tabs': bytes([4]) + b"\t05 CURRENT.\n\t\t10 AMOUNT PIC 9.\n\t05 PREVIOUS.\n\t\t10 AMOUNT PIC 9.\n"
                     b"\t05 FILLER PIC X.\n",
    'bad_level': bytes([0]) + b"01 R.\n 05 A.\n  10 B PIC X.\n 03 C PIC X.\n",
    'from_a_pc': bytes([0]) + b"      * from a PC\r\n       01  R.\r\n           05  A PIC S9(3).99.\r\n"
                 b"           05  B PIC 9(4) COMP-0.\r\n           05  C PIC 9(3) SIGN LEADING SEPARATE.\r\n"
                 b"\x1a\x00 junk after the end\r\n",
    'fixed_habits': bytes([0]) + b"000100 01  R.".ljust(72) + b"ID000001\nV5         05  A PIC S9(5).9(5).\n"
                    b"      05 B PIC X\x01VALUE 'A\x02B'.\n  * a comment\n",
    'other_format': bytes([0]) + b"    10 01  R.\n    20     05  A PIC S99.9 SIGN TRAILING SEPARATE.\n",
    # OCCURS DEPENDING ON inside tables: counters before the outer table, a
    # counter in each element, a fixed table of counted ones
    'nested_odo': bytes([0x08]) + b"01 R.\n 05 N1 PIC 9.\n 05 N2 PIC 9 COMP-3.\n"
                  b" 05 T OCCURS 1 TO 3 DEPENDING ON N1.\n  10 A PIC X.\n  10 U PIC X OCCURS 0 TO 2 DEPENDING ON N2.\n"
                  b"  10 M PIC 9.\n  10 W PIC XX OCCURS 1 TO 3 DEPENDING ON M.\n  10 G OCCURS 2.\n   15 H PIC 9.\n"
                  b"   15 I PIC X OCCURS 0 TO 2 DEPENDING ON H.\n 05 E PIC X(2).\n",
    # tables in REDEFINES alternatives, one of them inside a table
    'odo_in_redefines': bytes([0x30]) + b"01 R.\n 05 K PIC X.\n 05 A.\n  10 N PIC 9.\n"
                        b"  10 T PIC X OCCURS 0 TO 3 DEPENDING ON N.\n 05 B REDEFINES A PIC X(9).\n"
                        b" 05 C REDEFINES A.\n  10 M PIC 9.\n  10 S PIC XX OCCURS 0 TO 2 DEPENDING ON M.\n"
                        b" 05 L OCCURS 2.\n  10 P.\n   15 PN PIC 9.\n   15 PT PIC X OCCURS 0 TO 3 DEPENDING ON PN.\n"
                        b"  10 Q REDEFINES P PIC X(2).\n 05 Z PIC X.\n",
    # --occurs-map: a text counter in each element; the text ends in 0x1A
    'occurs_map_nested': bytes([0x80]) + b"\xfeW:N=0,O=1,T=2;X:A=4\x00"
                         b"01 R.\n 05 V OCCURS 2.\n  10 KIND PIC X.\n  10 W PIC X OCCURS 0 TO 2 DEPENDING ON KIND.\n"
                         b" 05 E PIC X.\n\x1a more after the end\n",
}

RECORD = {
    'usages': bytes([0, 0]) + ebcdic('AB C') + bytes.fromhex('F1 F2 F3 D4 C1 F2 F1 F2 4E 12 34 5D 12 3C'
                                                            ' FF FE 00 00 01 00 80' + ' 00' * 8 + ' 41 10 00 00'
                                                            ' 41 32 43 F6 A8 88 5A 30 00 41 30 00')
             + ebcdic(' 12.50-'),
    'tables': bytes([1, 1]) + ebcdic('2') + bytes.fromhex('12 3C') + ebcdic('AB') + bytes.fromhex('00 1C 99 9D')
              + ebcdic('CD') + bytes.fromhex('00 2C 00 3D') + ebcdic('XYZ') + bytes.fromhex('00 00 00 00 00 01 40'),
    'bad_count': bytes([2, 1]) + ebcdic('9') + bytes(30),
    'two_counts': bytes([0x20, 2]) + bytes.fromhex('00 02 00 3C 00 12 3C') + ebcdic('AB') + bytes.fromhex('00 45 6D')
                  + ebcdic('010203TL'),
    'own_copybook': bytes([3, 0x80]) + b"01 R.\n 05 N PIC 9.\n 05 T PIC X OCCURS 0 TO 2 DEPENDING ON N.\n"
                    b" 05 Z PIC S9.\n" + bytes([0]) + ebcdic('1A') + bytes([0xD5]),
    'short': bytes([0, 0]) + ebcdic('AB'),
    # counters in each element (layout 3): counts 2; 1 and 2, 2 (H 1, 2); 0 and 1, 1 (H 2, 1)
    'nested': bytes([0, 3]) + ebcdic('2') + ebcdic('1A') + bytes.fromhex('1C') + ebcdic('C') + bytes.fromhex('2C')
              + ebcdic('DEZ') + ebcdic('0') + bytes.fromhex('2C') + ebcdic('FG') + bytes.fromhex('1C') + ebcdic('HYXY'),
    # a bad count in an element (layout 3): what follows has no place
    'nested_bad': bytes([0x20, 3]) + ebcdic('19ABC') + bytes(12),
    # tables in REDEFINES alternatives (layout 4)
    'redefined': bytes([1, 4]) + ebcdic('K22PQY') + ebcdic('1A0Z'),
}


def trees(kinds, records=False, fillers=False, column=False, only=False, five=None, pair=None, step=0,
          snake=False, parents=(), data=()):
    """parents: each kind's parent, None for a root; data: (value digit, body) records."""
    flags = (kinds - 2) | records << 2 | fillers << 3 | column << 4 | only << 5 | (five is not None) << 6
    flags |= (pair is not None) << 7
    par = [kinds if p is None else p for p in parents] + [kinds] * (5 - len(parents))
    length = 5 if records else 6
    body = b"".join(bytes([v]) + b.ljust(length - 1, b"\x40")[:length - 1] for v, b in data)
    return (bytes([flags, step] + par + [(five or 0) | snake << 7, 0 if pair is None else pair[0] | pair[1] << 4]) + body)


P = bytes.fromhex
TREES = {
    # K0 > K1 > K2 as alternatives (K0 inside a group): two trees, an orphan
    # K2 after a new K0, a record of no --segment between them.
    'three_levels': trees(3, parents=(None, 0, 1), data=[
        (1, ebcdic('1234')), (0, ebcdic('AB') + P('123C')), (1, ebcdic('0042')), (2, ebcdic('WXYZ')), (2, ebcdic('QQQQ')),
        (1, ebcdic('0001')), (7, ebcdic('ZZZZ')), (0, ebcdic('CD') + P('999D')), (2, ebcdic('1111')), (1, ebcdic('12X4'))]),
    # The same in snake case: the keys k0, k1_a ..., the ITEMs' objects (K0's
    # inside the group g) found under them, the child arrays still K1 and K2.
    'three_levels_snake': trees(3, snake=True, parents=(None, 0, 1), data=[
        (0, ebcdic('AB') + P('123C')), (1, ebcdic('0042')), (2, ebcdic('WXYZ')), (1, ebcdic('0001')),
        (0, ebcdic('CD') + P('999D')), (2, ebcdic('1111'))]),
    # 01 records: K0 with children K1 and K2 (value 5 too), K1 with K3; a file
    # column; K2 after K3 does not close K1, whose K3 comes after it.
    'records_two_children': trees(4, records=True, column=True, five=2, parents=(None, 0, 0, 1), data=[
        (0, ebcdic('AB') + P('001C')), (1, ebcdic('0007')), (3, ebcdic('XYZ')), (2, ebcdic('FFF')), (3, ebcdic('123')),
        (5, ebcdic('GGG')), (1, P('00000000')), (0, ebcdic('CD') + P('002D')), (2, ebcdic('HHH')), (9, ebcdic('QQQQ'))]),
    # Five kinds with fillers, reads of 3 bytes: K4 > K0 > K1 and K4 > K2 > K3,
    # the FILLER-only K2's children inside its object.
    'nested_fillers': trees(5, fillers=True, step=3, parents=(4, 0, 4, 2, None), data=[
        (4, P('0102') + ebcdic('QQ')), (0, ebcdic('AB') + P('123C')), (1, ebcdic('0099')), (2, ebcdic('WXYZ')),
        (3, ebcdic('abcd')), (1, ebcdic('0001')), (3, ebcdic('efgh')), (8, ebcdic('LEFT')), (2, ebcdic('PPPP')),
        (4, P('FFFF') + ebcdic('RR')), (2, ebcdic('PPPP'))]),
    # Without fillers: the elementary K3 (the root) and the FILLER-only K2
    # hold their children in the record's object.
    'elementary_root': trees(5, parents=(3, None, 3, None, 2), data=[
        (3, ebcdic('abcd')), (2, ebcdic('WXYZ')), (4, P('0102') + ebcdic('QQ')), (0, ebcdic('AB') + P('123C')),
        (4, P('0003') + ebcdic('SS')), (1, ebcdic('0001')), (2, ebcdic('MMMM'))]),
    # --segment-only 0, 1, 2 and 6: the K3 records left out, the 6 on a line
    # of its own, K1 given twice (the pair more is the same).
    'only': trees(4, only=True, pair=(1, 0), parents=(None, 0, 1, 2), data=[
        (0, ebcdic('AB') + P('123C')), (1, ebcdic('0001')), (3, ebcdic('XXXX')), (2, ebcdic('WXYZ')),
        (6, ebcdic('SIX!')), (2, ebcdic('WXYZ')), (0, ebcdic('CD') + P('001D')), (3, ebcdic('XXXX'))]),
    # 01 records: K2, of FILLER alone (an empty object), holds K0 and K1.
    'filler_record': trees(3, records=True, parents=(2, 2, None), data=[
        (2, ebcdic('....')), (0, ebcdic('AB') + P('001C')), (1, ebcdic('0012')), (1, ebcdic('0013')), (2, ebcdic('////'))]),
    # Refused: a cycle K0 > K1 > K0; K0 its own parent; K1 given two parents.
    'cycle': trees(2, parents=(1, 0), data=[(0, ebcdic('AB'))]),
    'own_parent': trees(3, parents=(0, None, 1), data=[(0, ebcdic('AB'))]),
    'two_parents': trees(3, parents=(None, 0, 1), pair=(1, 2), data=[(0, ebcdic('AB'))]),
}


def write(target, seeds):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    write('converter', CONVERTER)
    write('naming', NAMING)
    write('values', VALUES)
    write('copybook', COPYBOOK)
    write('record', RECORD)
    write('trees', TREES)
