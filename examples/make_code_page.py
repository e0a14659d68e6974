#!/usr/bin/env python3
"""Writes a built-in code page as a file for trolvane-copybook --code-page:
the table of layout/codepages.cpp, one entry a line (the Unicode code point
of byte value N on the N-th entry, 4 hex digits), each with its byte value
and character as a comment. Start from it to make a page of your own.

Usage: python3 examples/make_code_page.py [PAGE [OUTPUT]]
       (default cp037, examples/PAGE.txt)
"""
import os
import re
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))


def table(page):
    with open(os.path.join(HERE, "..", "layout", "codepages.cpp")) as f:
        source = f.read()
    m = re.search(r"k_%s\[256\] = \{(.*?)\};" % re.escape(page), source, re.S)
    if not m:
        sys.exit("no built-in code page %s" % page)
    points = [int(x, 16) for x in re.findall(r"0x([0-9A-Fa-f]{4})", m.group(1))]
    assert len(points) == 256
    return points


def shown(cp):
    c = chr(cp)
    if unicodedata.category(c)[0] in "CZ":
        return unicodedata.name(c, "control").lower()
    return c


def main():
    page = sys.argv[1] if len(sys.argv) > 1 else "cp037"
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, page + ".txt")
    lines = ["# Code page %s for trolvane-copybook --code-page: entry N (from 0; comments" % page,
             "# and blank lines do not count) is the Unicode code point of byte value N.",
             "# Written by examples/make_code_page.py from the built-in table."]
    for b, cp in enumerate(table(page)):
        lines.append("%04X  # %02X %s" % (cp, b, shown(cp)))
    with open(out, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
