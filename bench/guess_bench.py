#!/usr/bin/env python3
"""Accuracy of the layout guesser over random layouts (see guessgen.py for
the generator and the fixed scoring rule).

    bench/guess_bench.py --tool build/bench/guess_tool [--files 100] [--seed 1] [--jobs 4]

For each seed: a random layout, a file of 1,000-100,000 records, the draft
of guess_tool --fields, its score. Prints the totals against the goals and
the misses by kind of field.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guessgen  # noqa: E402


def one(args):
    tool, seed, workdir, records = args
    path = os.path.join(workdir, "g%d.dat" % seed)
    layout = guessgen.make_file(seed, path, records)
    out = subprocess.run([tool, "--fields", path], capture_output=True, text=True)
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    if out.returncode != 0:
        reclen, draft = 0, []
    else:
        reclen, draft = guessgen.read_draft_fields(out.stdout)
    res = guessgen.score(layout, data, reclen, draft)
    del res["miss_list"]
    res["seed"] = seed
    res["records"] = layout["records"]
    res["reclen"] = layout["length"]
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--files", type=int, default=100)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--records", type=int, default=None, help="records a file (default: random 1,000-100,000)")
    ap.add_argument("--json", help="write every file's score here")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as wd:
        jobs = [(a.tool, s, wd, a.records) for s in range(a.seed, a.seed + a.files)]
        with ProcessPoolExecutor(a.jobs) as ex:
            results = list(ex.map(one, jobs))
    tot = {k: sum(r[k] for r in results) for k in ("fields", "exact", "joined", "joins", "values", "values_ok")}
    found = sum(r["length_ok"] for r in results)
    misses, kinds = {}, {}
    for r in results:
        for k, v in r["misses"].items():
            misses[k] = misses.get(k, 0) + v
        for k, v in r["kinds"].items():
            kinds[k] = kinds.get(k, 0) + v
    print("files %d, records %d-%d" % (len(results), min(r["records"] for r in results),
                                       max(r["records"] for r in results)))
    print("record length found: %d of %d files (%.1f %%; goal 99 %%)" % (found, len(results), 100 * found / len(results)))
    print("fields exact: %d of %d (%.1f %%; goal 95 %%)" % (tot["exact"], tot["fields"], 100 * tot["exact"] / tot["fields"]))
    print("  joined by the draft: %d groups holding %d layout fields" % (tot["joins"], tot["joined"]))
    print("values exact: %d of %d (%.2f %%; goal 98 %%)" % (tot["values_ok"], tot["values"], 100 * tot["values_ok"] / tot["values"]))
    print("  layout fields in all: %d" % sum(kinds.values()))
    print("by kind (layout's kind: fields, missed, exact share):")
    for k, v in sorted(kinds.items(), key=lambda kv: -misses.get(kv[0], 0)):
        print("  %-18s %5d %5d  %5.1f %%" % (k, v, misses.get(k, 0), 100 - 100 * misses.get(k, 0) / v))
    bad = [r["seed"] for r in results if not r["length_ok"]]
    if bad:
        print("length not found for seeds:", " ".join(map(str, bad)))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f)


if __name__ == "__main__":
    main()
