#!/usr/bin/env python3
"""Writes the seeds of the guess fuzz target (fuzz/corpus/guess/): small
files of random layouts from bench/guessgen.py, RDW records, ASCII records,
a cut last record, and bytes with no structure. Input layout: see
guess_fuzz.cpp ([0] flags, [1] record length given, then the file)."""
import os
import random
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "bench"))
import guessgen  # noqa: E402

out = os.path.join(here, "corpus", "guess")
os.makedirs(out, exist_ok=True)


def write(name, flags, reclen, body):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([flags, reclen]) + body)


for seed in (1, 2, 3, 4):
    r = random.Random(seed)
    lay = guessgen.random_layout(r)
    recs = b"".join(guessgen.record(r, lay, i) for i in range(max(4, 3500 // lay["length"])))
    write("layout%d" % seed, 0, 0, recs)
    if seed == 1:
        write("layout1_cut", 0, 0, recs[:-5])
        write("layout1_pieces", 8, 0, recs)
        write("layout1_given", 0, 60, recs)
        v = b""
        for i in range(0, len(recs) - 50, 50):
            rec = recs[i:i + 30 + (i // 50) % 20]
            v += (len(rec) + 4).to_bytes(2, "big") + b"\0\0" + rec
        write("layout1_rdw", 1, 0, v[:3800])
        write("layout1_rdw_found", 16, 0, v[:3800])  # the format found from the data
        vb, block = b"", b""  # the same records in blocks of about 400 bytes
        at = 0
        while at + 4 <= len(v) and len(vb) < 3000:
            n = v[at] << 8 | v[at + 1]
            if len(block) + n > 400:
                vb, block = vb + (len(block) + 4).to_bytes(2, "big") + b"\0\0" + block, b""
            block += v[at:at + n]
            at += n
        write("layout1_vb", 17, 0, vb)
        write("layout1_vb_found", 16, 0, vb)
ascii_recs = b"".join(b"%-12s%07d%s\x00\x00" % (b"NAME%d" % i, i * 37 % 9999999, b"ABC"[i % 3:i % 3 + 1])
                      for i in range(150))
write("ascii", 2, 0, ascii_recs)
write("junk", 0, 0, bytes(random.Random(9).randrange(256) for _ in range(3000)))
write("blanks", 0, 0, b"\x40" * 2000)
write("tiny", 0, 0, b"\xf1\xc2\x0c")
write("rdw_bad", 1, 0, b"\x00\x02\x00\x00abcdef")
