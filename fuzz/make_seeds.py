#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Converter seeds: a 16-byte header (see converter_fuzz.cpp) and record data.
Naming seeds: start, len, then name, suffix and substring separated by 0xFF.
Values seeds: scale (signed byte), flags (bit 0: binary signed), field bytes.
Copybook seeds: an options byte, then copybook text, or 0xFE, occurs maps
and 0x00 before it (see copybook_fuzz.cpp).
Record seeds: an options byte, a layout byte (or 0x80 and a copybook ended
by 0x00), then the record (see record_fuzz.cpp).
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
