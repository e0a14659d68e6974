#!/usr/bin/env python3
"""Writes the seed corpus of the command fuzz target into fuzz/corpus/command/.

A seed is: a flags byte, the number of arguments, a byte per argument (an
index into kMenu, and one more, an index into kPaths, for an argument that
names a file), the copybook text, 0x00, the data (see command_fuzz.cpp, whose
tables this script reads, so that the seeds follow them).
"""
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))


def tables():
    text = open(os.path.join(HERE, 'command_fuzz.cpp'), encoding='utf-8').read()
    menu_src = re.search(r'const Entry kMenu\[\] = \{(.*?)\n\};', text, re.S).group(1)
    menu = re.findall(r'\{"((?:[^"\\]|\\.)*)", Kind::(\w+)\}', menu_src)
    paths_src = re.search(r'const char\* const kPaths\[\] = \{(.*?)\};', text, re.S).group(1)
    paths = re.findall(r'"((?:[^"\\]|\\.)*)"', paths_src)
    return menu, paths


MENU, PATHS = tables()
NAMED = {'Path', 'OutputPair', 'OutputJoined'}


def entry(text, kinds):
    for i, (t, k) in enumerate(MENU):
        if t == text and k in kinds:
            return i
    raise KeyError(text)


def P(name):
    """An operand."""
    return ('', 'Path', name)


def O(name, form='-o'):
    """-o NAME as two arguments (form '-o' or '--output'), or joined
    (form '--output=', '--out=' or '-o=' for -oNAME)."""
    if form.endswith('='):
        return (form.rstrip('=') if form == '-o=' else form, 'OutputJoined', name)
    return (form, 'OutputPair', name)


def seed(args, book, data=b'', stdin='null', older=False, closed=False, large=False):
    flags = ({'null': 0, 'file': 1, 'pipe': 2}[stdin] | (4 if older else 0) | (8 if closed else 0)
             | (0x70 if large else 0))
    out = bytearray([flags, len(args)])
    for a in args:
        if isinstance(a, tuple):
            text, kind, name = a
            out += bytes([entry(text, {kind}), PATHS.index(name)])
        else:
            out.append(entry(a, set(k for _, k in MENU) - NAMED))
    return bytes(out) + book + b'\0' + data


def e(text):
    return text.encode('cp037')


BOOK = b"01 R.\n 05 ID PIC 9(3).\n 05 NAME PIC X(4).\n 05 AMT PIC S9(3)V99 COMP-3.\n 05 N PIC S9(4) COMP.\n"
REC1 = e('012ADA ') + bytes.fromhex('01234C 002A')
REC2 = e('345BOB ') + bytes.fromhex('00500D FFFF')
BAD = e('9X9    ') + bytes.fromhex('0A000C 0000')  # ID and AMT not valid
DATA = REC1 + REC2
TABLE = (b"       01 T.\n           05 C PIC 9.\n           05 E OCCURS 0 TO 3 DEPENDING ON C.\n"
         b"              10 X PIC X(2).\n           05 TAIL PIC X.\n")


def rdw(body):
    return (len(body) + 4).to_bytes(2, 'big') + b'\0\0' + body


SEEDS = {
    # The plain run: CSV on standard output, then JSON lines into out.csv over an older one.
    'csv_stdout': seed([P('book.cpy'), P('data.dat')], BOOK, DATA),
    'jsonl_over_older': seed([P('book.cpy'), P('data.dat'), O('out.csv'), '--format=jsonl', '--threads=2'],
                             BOOK, DATA + BAD, older=True),
    # The data from standard input, a file or a pipe.
    'stdin_file': seed([P('book.cpy'), O('out.csv', '--output=')], BOOK, DATA, stdin='file'),
    'stdin_pipe': seed([P('book.cpy'), P('-'), O('out.csv', '-o=')], BOOK, DATA, stdin='pipe'),
    # Outputs that are an input, refused: the data read from standard input,
    # the data through a link, the copybook through a hard link, /dev/stdin.
    'output_is_stdin': seed([P('book.cpy'), O('data.dat')], BOOK, DATA, stdin='file'),
    'output_is_data_link': seed([P('book.cpy'), P('data.dat'), O('data.lnk', '--output')], BOOK, DATA),
    'output_is_book_link': seed([P('book.cpy'), P('data.dat'), O('book.hard', '--out=')], BOOK, DATA),
    'output_dev_stdin': seed([P('book.cpy'), O('/dev/stdin')], BOOK, DATA, stdin='file'),
    'output_is_stdout': seed([P('book.cpy'), P('data.dat'), O('stdout.txt')], BOOK, DATA),
    'output_no_folder': seed([P('book.cpy'), P('data.dat'), O('nodir/out.csv')], BOOK, DATA, older=True),
    # Usage and copybook errors over an older output: status 2, nothing touched.
    'bad_copybook': seed([P('book.cpy'), P('data.dat'), O('out.csv')], b"01 R.\n 05 A PIC X(3.\n", DATA, older=True),
    'number_wraps': seed(['--record-length=18446744073709551620', P('book.cpy'), P('data.dat'), O('out.csv')],
                         BOOK, DATA, older=True),
    'threads_out_of_range': seed([P('book.cpy'), P('data.dat'), '--threads=257', O('out.csv')], BOOK, DATA,
                                 older=True),
    'output_needs_value': seed([P('book.cpy'), P('data.dat'), '--output'], BOOK, DATA, older=True),
    'bad_encoding': seed([P('book.cpy'), P('data.dat'), '--encoding=utf-8', O('out.csv')], BOOK, DATA, older=True),
    # The other modes: --layout, --guess (a file, a pipe), --help, --version.
    'layout': seed(['--layout', P('book.cpy')], TABLE),
    'guess_file': seed(['--guess', P('data.dat'), O('out.csv')], b'', DATA * 20, older=True),
    'guess_pipe': seed(['--guess', '--record-format=V', P('-')], b'', rdw(DATA) * 10, stdin='pipe'),
    'help_closed': seed(['--help'], b'', closed=True),
    'version': seed(['--version', '--bogus'], b''),
    # Records: V and VB, a table with a count, a short last record, skips.
    'v_records': seed([P('book.cpy'), P('data.dat'), '--record-format=V', '--rdw-adjust=4', O('out.csv')],
                      BOOK, (len(REC1)).to_bytes(2, 'big') + b'\0\0' + REC1),
    'vb_records': seed([P('book.cpy'), P('data.dat'), '--record-format=VB'],
                       BOOK, (len(DATA) + 12).to_bytes(2, 'big') + b'\0\0' + rdw(REC1) + rdw(REC2)),
    'table_short_last': seed([P('book.cpy'), P('data.dat'), '--fillers', '--trim=both'], TABLE,
                             e('2ABCDZ') + e('0Y') + e('3AB')),
    'vb_many_malformed': seed([P('book.cpy'), P('data.dat'), '--record-format=VB', O('out.csv')], BOOK,
                              (b'\0\x0a\0\0' + b'\0\x14\0\0' + e('AB')) * 12),
    'vb_block_past_end': seed([P('book.cpy'), P('data.dat'), '--record-format=VB'], BOOK,
                              b'\0\x40\0\0' + rdw(REC1)),
    'input_is_stdout': seed([P('book.cpy'), P('stdout.txt')], BOOK, DATA),
    'skips': seed([P('book.cpy'), P('data.dat'), '--skip-header=3', '--skip-footer=2', O('out.csv')],
                  BOOK, b'HDR' + DATA + b'FT'),
    # Many records with threads, through blocks of the pipeline; a closed standard output.
    'large_threads': seed([P('book.cpy'), P('data.dat'), '--threads=4', O('out.csv')], BOOK, DATA, large=True),
    'large_closed_stdout': seed([P('book.cpy'), P('-'), '--threads=4'], BOOK, DATA, stdin='pipe', closed=True,
                                large=True),
}


def main():
    folder = os.path.join(HERE, 'corpus', 'command')
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
