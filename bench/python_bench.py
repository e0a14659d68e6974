#!/usr/bin/env python3
"""Benchmark of the Python package (run with Debian's /usr/bin/python3, the
package built: PYTHONPATH=build/python).

    python_bench.py frame [--size MiB] [--plain-size MiB] [--csv-program PATH]
    python_bench.py dask  [--files 16] [--file-size MiB] [--workers 1,2,4]

frame: Copybook.to_pandas (decimals "scaled", "float", "decimal") on generated records of bench/bench.cpy's layout
(20 fields in 209 bytes: text, zoned, packed with scale, binary), against the same DataFrame built by
a plain Python decoder (struct + codecs, one record at a time; timed on
--plain-size MiB, its rate is per byte) and against pandas.read_csv of the CSV
trolvane-copybook writes for the same file (--csv-program; the CSV's writing
is not timed). Prints seconds, MB/s of input and the ratios.

dask: trolvane.dask.read_copybook over --files files on a LocalCluster of 1,
2 and 4 worker processes (one thread each), each partition decoded on its
worker and only its length sent back; --repeat rounds of every count one
after the other; prints each time, the medians and the speed-up.

The data are written under a temporary folder (--dir) and removed at the end.
"""
import argparse
import codecs
import os
import random
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from decimal import Decimal

import trolvane

# The layout of the command's own copybook benchmark (bench/bench.cpy).
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench.cpy")) as _f:
    COPYBOOK = _f.read()
RECORD = 209
# (name, kind, length, scale, signed)
FIELDS = [
    ("CUST-ID", "zoned", 10, 0, False), ("CUST-NAME", "text", 30, 0, False),
    ("CUST-CITY", "text", 20, 0, False), ("CUST-STATE", "text", 2, 0, False),
    ("ACCT-TYPE", "text", 1, 0, False), ("OPEN-DATE", "zoned", 8, 0, False),
    ("BALANCE", "packed", 7, 2, True), ("CREDIT-LIMIT", "packed", 6, 2, True),
    ("RATE", "packed", 4, 5, True), ("TXN-COUNT", "binary", 4, 0, True),
    ("BRANCH", "binary", 2, 0, False), ("LAST-AMOUNT", "zoned", 9, 2, True),
    ("FEES", "packed", 4, 2, True), ("POINTS", "binary", 8, 0, True),
    ("PHONE", "text", 15, 0, False), ("EMAIL", "text", 40, 0, False),
    ("STATUS-CODE", "text", 2, 0, False), ("SCORE", "packed", 2, 0, True),
    ("TAX-ID", "zoned", 9, 0, False), ("NOTES", "text", 26, 0, False),
]

WORDS = ["ADA", "GRACE", "ALAN", "JOHN", "BARBARA", "EDSGER", "DONALD", "KEN", "DENNIS",
         "FRANCES", "LONDON", "PARIS", "NEW YORK", "BERLIN", "ROME", "TOKYO", "OSLO"]


def encode_record(rng):
    out = bytearray()
    for name, kind, length, scale, signed in FIELDS:
        if kind == "text":
            s = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4)))[:length]
            out += s.ljust(length).encode("cp037")
        elif kind == "zoned":
            v = rng.randrange(10 ** (length - 1))
            d = str(v).rjust(length, "0").encode("cp037")
            if signed and rng.random() < 0.5:
                d = d[:-1] + bytes([0xD0 | (d[-1] & 0x0F)])
            out += d
        elif kind == "packed":
            digits = 2 * length - 1
            v = rng.randrange(10 ** digits)
            out += bytes.fromhex(str(v).rjust(digits, "0") + ("d" if rng.random() < 0.3 else "c"))
        else:
            bits = 8 * length
            v = rng.randrange(-(1 << (bits - 2)), 1 << (bits - 2)) if signed else rng.randrange(10000)
            out += v.to_bytes(length, "big", signed=signed)
    assert len(out) == RECORD
    return bytes(out)


def write_data(path, size, seed=1):
    rng = random.Random(seed)
    block = b"".join(encode_record(rng) for _ in range(8192))
    n = size // RECORD
    with open(path, "wb") as f:
        full, rest = divmod(n, 8192)
        for _ in range(full):
            f.write(block)
        f.write(block[:rest * RECORD])
    return n


# ---- the plain Python decoder: struct + codecs, one record at a time ----

def plain_decode(path):
    import pandas as pd
    decode = codecs.getdecoder("cp037")
    int16u, int32, int64 = struct.Struct(">H"), struct.Struct(">i"), struct.Struct(">q")
    layout, at = [], 0
    for name, kind, length, scale, signed in FIELDS:
        layout.append((kind, at, at + length, scale, signed))
        at += length
    cols = [[] for _ in FIELDS]

    def scaled(v, scale):
        return Decimal(v).scaleb(-scale) if scale else v

    with open(path, "rb") as f:
        while True:
            rec = f.read(RECORD)
            if len(rec) < RECORD:
                break
            for col, (kind, a, b, scale, signed) in zip(cols, layout):
                raw = rec[a:b]
                if kind == "text":
                    col.append(decode(raw)[0].rstrip(" "))
                elif kind == "packed":
                    h = raw.hex()
                    v = int(h[:-1]) if h[:-1].isdigit() else None
                    if v is not None and h[-1] in "bd":
                        v = -v
                    col.append(None if v is None else scaled(v, scale))
                elif kind == "zoned":
                    last = raw[-1]
                    text = decode(raw[:-1] + bytes([0xF0 | (last & 0x0F)]))[0]
                    v = int(text) if text.isdigit() else None
                    if v is not None and last >> 4 == 0xD:
                        v = -v
                    col.append(None if v is None else scaled(v, scale))
                elif b - a == 2:
                    col.append(int16u.unpack(raw)[0])
                elif b - a == 4:
                    col.append(int32.unpack(raw)[0])
                else:
                    col.append(int64.unpack(raw)[0])
    data = {}
    for (name, kind, length, scale, signed), col in zip(FIELDS, cols):
        data[name] = pd.array(col, dtype="Int64") if kind != "text" and scale == 0 else col
    return pd.DataFrame(data)


def timed(fn, *args, **kwargs):
    t = time.perf_counter()
    r = fn(*args, **kwargs)
    return time.perf_counter() - t, r


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def frame(a, folder):
    import pandas as pd
    book = trolvane.Copybook(COPYBOOK)
    assert book.record_length == RECORD
    path = os.path.join(folder, "bench.dat")
    n = write_data(path, a.size << 20)
    size = n * RECORD
    print(f"data: {n} records of {RECORD} bytes, {size / 1e6:.0f} MB")

    small = os.path.join(folder, "small.dat")
    write_data(small, a.plain_size << 20)
    small_size = os.path.getsize(small)
    t_plain, plain_df = timed(plain_decode, small)
    ours_small = book.to_pandas(small)
    # The plain decoder's DataFrame has the same values as ours.
    pd.testing.assert_frame_equal(plain_df.reset_index(drop=True), ours_small, check_dtype=False)
    del plain_df, ours_small
    plain_rate = small_size / t_plain
    print(f"plain Python decoder (struct + codecs): {small_size / 1e6:.0f} MB in {t_plain:.2f} s, "
          f"{plain_rate / 1e6:.2f} MB/s")

    # From the least memory to the most, so that each peak so far is its own.
    for decimals in ("scaled", "float", "decimal"):
        t, df = timed(book.to_pandas, path, decimals=decimals)
        rate = size / t
        print(f"to_pandas decimals={decimals}: {t:.2f} s, {rate / 1e6:.1f} MB/s, "
              f"{rate / plain_rate:.1f} x the plain decoder; {len(df)} rows; "
              f"peak RSS so far {peak_rss_mib():.0f} MiB, the frame {df.memory_usage(deep=True).sum() / 2**20:.0f} MiB")
        if decimals == "scaled":
            # The floor under the GIL: the frame's text columns alone (their
            # str objects are made one by one with the GIL held), and its
            # number columns alone (no object per value).
            text = [c for c in df.columns if df[c].dtype == object]
            numbers = [c for c in df.columns if c not in text]
            del df
            t_text, df = timed(book.to_pandas, path, decimals=decimals, columns=text)
            print(f"  its {len(text)} text columns alone ({len(text) * len(df)} str objects): {t_text:.2f} s")
            del df
            t_num, df = timed(book.to_pandas, path, decimals=decimals, columns=numbers)
            print(f"  its {len(numbers)} number columns alone: {t_num:.2f} s")
        del df

    if a.csv_program:
        book_path = os.path.join(folder, "bench.cpy")
        with open(book_path, "w") as f:
            f.write(COPYBOOK)
        csv_path = os.path.join(folder, "bench.csv")
        subprocess.run([a.csv_program, "-o", csv_path, book_path, path], check=True)
        t_csv, df = timed(pd.read_csv, csv_path)
        print(f"pandas.read_csv of trolvane-copybook's CSV ({os.path.getsize(csv_path) / 1e6:.0f} MB): "
              f"{t_csv:.2f} s, {size / t_csv / 1e6:.1f} MB/s of records")
        del df
        t, df = timed(book.to_pandas, path, decimals="float")
        print(f"to_pandas decimals=float against read_csv: {t_csv / t:.2f} x")


def scaling(a, folder):
    from distributed import Client, LocalCluster
    import trolvane.dask as tdask
    paths = []
    for i in range(a.files):
        p = os.path.join(folder, f"part{i:02d}.dat")
        write_data(p, a.file_size << 20, seed=i)
        paths.append(p)
    total = sum(os.path.getsize(p) for p in paths)
    print(f"data: {a.files} files, {total / 1e6:.0f} MB")
    # Rounds of 1, 2, 4 workers one after the other, so that the load of a
    # shared machine falls on every count alike; the median of each count.
    counts = [int(w) for w in a.workers.split(",")]
    times = {w: [] for w in counts}
    for _ in range(a.repeat):
        for workers in counts:
            with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                              dashboard_address=":0") as cluster, Client(cluster):
                # Warm up (imports, a first run on every worker) on other files: the
                # same graph again could be answered from results not yet released.
                warm = tdask.read_copybook(paths[-workers:], COPYBOOK, blocksize=None, trim="both")
                warm.map_partitions(len).compute()
                ddf = tdask.read_copybook(paths, COPYBOOK, blocksize=None)
                t, lens = timed(lambda: ddf.map_partitions(len).compute())
                assert int(sum(lens)) == total // RECORD
                times[workers].append(t)
                print(f"  {workers} worker(s): {t:.2f} s", flush=True)
    base = None
    for workers in counts:
        ts = sorted(times[workers])
        t = ts[len(ts) // 2]
        base = base or t
        print(f"{workers} worker(s): median {t:.2f} s of {a.repeat} rounds ({ts[0]:.2f} to {ts[-1]:.2f}), "
              f"{total / t / 1e6:.0f} MB/s, speed-up {base / t:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["frame", "dask"])
    ap.add_argument("--size", type=int, default=1024, help="MiB for to_pandas")
    ap.add_argument("--plain-size", type=int, default=32, help="MiB for the plain decoder")
    ap.add_argument("--csv-program", help="trolvane-copybook, for the read_csv comparison")
    ap.add_argument("--files", type=int, default=16)
    ap.add_argument("--file-size", type=int, default=64, help="MiB per file")
    ap.add_argument("--workers", default="1,2,4")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default=None)
    a = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="trolvane-pybench-", dir=a.dir)
    try:
        (frame if a.what == "frame" else scaling)(a, folder)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    sys.exit(main())
