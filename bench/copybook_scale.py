#!/usr/bin/env python3
"""How trolvane-copybook scales with threads, against the copy limit.

    bench/copybook_scale.py [--pairs N] [--size 1G] [--base OLD] [--formats csv,jsonl]
                            [--record-format F|V|VB] PROGRAM

Decodes --size bytes of bench/accounts.cpy's records (made by
trolvane_cbgen --layout=accounts; 200 bytes, 24 columns, OCCURS, REDEFINES,
8 % of the records quoted in CSV) to each format, with the input in the page
cache, and reports, as medians of N alternating pairs (each run after a
sync, its output removed first):

  8 cores (taskset --cpus8): --threads=8 to a new file and to /dev/null,
      --threads=1 to /dev/null, against the copy limit
      `cat IN >/dev/null; cat SAME_SIZE_AS_OUTPUT > NEW` (or `> /dev/null`);
  2 cores (taskset --cpus2): --threads=2 against --threads=1, to a new file;
  peak memory (/usr/bin/time -v) with 1, 2, 8 and 64 threads.

With --base, an older build runs beside PROGRAM in every pair (before and
after in the same run), and its outputs are compared with PROGRAM's byte for
byte. Each ratio is taken within its pair, then the median of the pairs.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CPY = os.path.join(HERE, "accounts.cpy")


def run(cmd, out=None):
    """Seconds that cmd takes; out (a path) is removed and synced away first."""
    if out and out != "/dev/null" and os.path.exists(out):
        os.remove(out)
    subprocess.run(["sync"], check=True)
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def peak_kib(cmd):
    r = subprocess.run(["/usr/bin/time", "-v"] + cmd, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    for line in r.stderr.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split(":")[1])
    raise RuntimeError("no peak in /usr/bin/time -v output")


def med(xs):
    return statistics.median(xs)


def spread(xs):
    return "%.2f (%.2f-%.2f)" % (med(xs), min(xs), max(xs))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("program")
    ap.add_argument("--base", help="an older trolvane-copybook to run beside it")
    ap.add_argument("--gen", help="trolvane_cbgen (default: bench/trolvane_cbgen beside the program)")
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--size", default="1G")
    ap.add_argument("--formats", default="csv,jsonl")
    ap.add_argument("--record-format", default="F", choices=["F", "V", "VB"])
    ap.add_argument("--cpus8", default="0-7")
    ap.add_argument("--cpus2", default="0,1")
    ap.add_argument("--data", help="folder for the files (default: a new one in /tmp, removed after)")
    ap.add_argument("--skip", default="", help="parts to leave out: any of 8,2,memory")
    a = ap.parse_args()

    progs = [("new", os.path.realpath(a.program))]
    if a.base:
        progs.insert(0, ("base", os.path.realpath(a.base)))
    gen = a.gen or os.path.join(os.path.dirname(progs[-1][1]), "bench", "trolvane_cbgen")
    data = a.data or tempfile.mkdtemp(prefix="trolvane-scale-")
    os.makedirs(data, exist_ok=True)
    skip = set(filter(None, a.skip.split(",")))
    try:
        src = os.path.join(data, "acct-%s-%s.dat" % (a.record_format, a.size))
        if not os.path.exists(src):
            subprocess.run([gen, "--layout=accounts", "--format=" + a.record_format, a.size, src], check=True)
        size = os.path.getsize(src)
        subprocess.run(["cat", src], check=True, stdout=subprocess.DEVNULL)  # into the page cache
        t8 = ["taskset", "-c", a.cpus8]
        t2 = ["taskset", "-c", a.cpus2]
        print("input %d bytes (%s, %s), %d pairs, 8 cores: CPUs %s, 2 cores: CPUs %s, load %s" %
              (size, a.record_format, a.size, a.pairs, a.cpus8, a.cpus2, open("/proc/loadavg").read().split()[0]))
        one_thread = {}
        for fmt in a.formats.split(","):
            def cmd(prog, threads, out):
                return [prog, "--format=" + fmt, "--record-format=" + a.record_format,
                        "--threads=%d" % threads, "-o", out, CPY, src]

            out = os.path.join(data, "out." + fmt)
            same = os.path.join(data, "same." + fmt)
            copy = os.path.join(data, "copy." + fmt)
            outs = {}
            for name, prog in progs:
                o = os.path.join(data, "%s.%s" % (name, fmt))
                subprocess.run(cmd(prog, 8, o), check=True)
                outs[name] = o
            if a.base and not filecmp(outs["base"], outs["new"]):
                sys.exit("%s: outputs of base and new differ" % fmt)
            os.replace(outs["new"], same)
            for o in outs.values():
                if os.path.exists(o):
                    os.remove(o)
            print("\n%s: output %d bytes%s" % (fmt, os.path.getsize(same),
                                                 ", identical for base and new" if a.base else ""))
            copy_new = "cat '%s' >/dev/null; cat '%s' > '%s'" % (src, same, copy)
            copy_null = "cat '%s' >/dev/null; cat '%s' >/dev/null" % (src, same)
            if "8" not in skip:
                t = {k: [] for k in ("copy_new", "copy_null")}
                for name, _ in progs:
                    for k in ("new8", "null8", "null1"):
                        t[name + k] = []
                for _ in range(a.pairs):
                    for name, prog in progs:
                        t[name + "new8"].append(run(t8 + cmd(prog, 8, out), out))
                        t[name + "null8"].append(run(t8 + cmd(prog, 8, "/dev/null")))
                        t[name + "null1"].append(run(t8 + cmd(prog, 1, "/dev/null")))
                    t["copy_new"].append(run(t8 + ["sh", "-c", copy_new], copy))
                    t["copy_null"].append(run(t8 + ["sh", "-c", copy_null]))
                print("  8 cores: copy limit %.3f s to a new file, %.3f s to /dev/null" %
                      (med(t["copy_new"]), med(t["copy_null"])))
                for name, _ in progs:
                    n8, z8, z1 = t[name + "new8"], t[name + "null8"], t[name + "null1"]
                    rn = [x / c for x, c in zip(n8, t["copy_new"])]
                    rz = [x / c for x, c in zip(z8, t["copy_null"])]
                    up = [o / x for o, x in zip(z1, z8)]
                    one_thread.setdefault(name, {})[fmt] = z1
                    print("  %-4s --threads=8 -o NEW     %.3f s: %s x the copy limit" % (name, med(n8), spread(rn)))
                    print("  %-4s --threads=8 -o /dev/null %.3f s: %s x the copy limit" % (name, med(z8), spread(rz)))
                    print("  %-4s --threads=1 -o /dev/null %.3f s (%.2f GB/s of input); 8 threads %s x as fast" %
                          (name, med(z1), size / med(z1) / 1e9, spread(up)))
            if "2" not in skip:
                t = {}
                for name, _ in progs:
                    t[name + "two"], t[name + "one"] = [], []
                for _ in range(a.pairs):
                    for name, prog in progs:
                        t[name + "two"].append(run(t2 + cmd(prog, 2, out), out))
                        t[name + "one"].append(run(t2 + cmd(prog, 1, out), out))
                for name, _ in progs:
                    r = [x / o for x, o in zip(t[name + "two"], t[name + "one"])]
                    print("  %-4s 2 cores, -o NEW: --threads=2 %.3f s, --threads=1 %.3f s: %s x" %
                          (name, med(t[name + "two"]), med(t[name + "one"]), spread(r)))
            if "memory" not in skip:
                for name, prog in progs:
                    peaks = []
                    for threads in (1, 2, 8, 64):
                        peaks.append("%d: %d KiB" % (threads, peak_kib(t8 + cmd(prog, threads, out))))
                        os.remove(out)
                    print("  %-4s peak memory by threads, -o NEW: %s" % (name, ", ".join(peaks)))
            for f in (same, copy, out):
                if os.path.exists(f):
                    os.remove(f)
        for name, per in one_thread.items():
            if "csv" in per and "jsonl" in per:
                r = [j / c for j, c in zip(per["jsonl"], per["csv"])]
                print("\n%-4s one thread, JSON lines / CSV time per input byte: %s" % (name, spread(r)))
    finally:
        if not a.data:
            shutil.rmtree(data, ignore_errors=True)


def filecmp(x, y):
    return subprocess.run(["cmp", "-s", x, y]).returncode == 0


if __name__ == "__main__":
    main()
