#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Converter seeds: a 16-byte header (see converter_fuzz.cpp) and record data.
Naming seeds: start, len, then name, suffix and substring separated by 0xFF.
Values seeds: scale (signed byte), flags (bit 0: binary signed), field bytes.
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
