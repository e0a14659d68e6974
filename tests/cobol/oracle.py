#!/usr/bin/env python3
"""The copybook decoder against records of known values.

    oracle.py --program PATH [--workdir DIR] [--only SUBSTRING] [--no-gnucobol]
    oracle.py --self-check

--self-check runs no program: it checks the harness itself (the encoder's
known answers, and that GnuCOBOL and the encoder write the same bytes for
every GnuCOBOL case, as building the cases asserts).

Records come from GnuCOBOL (cobc must be installed: without it this fails,
unless --no-gnucobol is given) and from the independent encoder (random
values, seeded). Every run is decoded to CSV and to JSON lines and compared
value for value: numbers and text exactly, floats by reading the printed
text back (exactly, with fractions) to the same stored value, in no more
digits than the shortest such text has.
"""

import argparse
import csv
import io
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases as cases_mod  # noqa: E402
import encoder as enc  # noqa: E402
import gnucobol  # noqa: E402


class Num(str):
    """A JSON number, as the text it was written with."""


def load_json_line(line):
    def pairs(items):
        keys = [k for k, _ in items]
        if len(set(keys)) != len(keys):
            raise ValueError("duplicate keys %s" % keys)
        return dict(items)
    return json.loads(line, parse_float=Num, parse_int=Num, object_pairs_hook=pairs)


def check_cell(want, got, as_json):
    """None when the printed value is right, else why not."""
    if want is None:
        ok = got is None if as_json else got == ""
        return None if ok else "expected null/empty"
    kind, value = want
    if kind == "s":
        if as_json and (not isinstance(got, str) or isinstance(got, Num)):
            return "expected a JSON string"
        return None if got == value else "expected %r" % value
    if as_json and not isinstance(got, Num):
        return "expected a JSON number %s" % (value if kind == "n" else "")
    if kind == "n":
        return None if got == value else "expected %s" % value
    f = value
    if not f.accepts(got):
        return "expected a text reading back as %s (about %.17g; bytes %s)" % (
            f.value, float(f.value), f.data.hex())
    if enc.significant_digits(got) > f.shortest_digits():
        return "not the shortest text (%d digits do; bytes %s)" % (f.shortest_digits(), f.data.hex())
    return None


def compare_json(want, got, path, errors):
    if isinstance(want, dict):
        if not isinstance(got, dict):
            errors.append((path, "expected an object", got))
            return
        if list(got.keys()) != list(want.keys()):
            errors.append((path, "keys %s expected" % list(want.keys()), list(got.keys())))
        for k in want:
            if k in got:
                compare_json(want[k], got[k], path + "." + k if path else k, errors)
        return
    if isinstance(want, list):
        if not isinstance(got, list) or len(got) != len(want):
            errors.append((path, "expected an array of %d" % len(want), got))
            return
        for i, (w, g) in enumerate(zip(want, got)):
            compare_json(w, g, "%s[%d]" % (path, i), errors)
        return
    why = check_cell(want, got, True)
    if why:
        errors.append((path, why, got))


def run_program(program, copybook, data, args, workdir, fmt, via="file"):
    data_path = os.path.join(workdir, "data.bin")
    with open(data_path, "wb") as f:
        f.write(data)
    cmd = [program, "--format", fmt] + args + [copybook]
    if via == "stdin":
        with open(data_path, "rb") as f:
            return cmd + ["< data"], subprocess.run(cmd, stdin=f, capture_output=True)
    if via == "output":
        out_path = os.path.join(workdir, "out.txt")
        if os.path.exists(out_path):
            os.remove(out_path)
        cmd += ["-o", out_path, data_path]
        p = subprocess.run(cmd, capture_output=True)
        if p.stdout:
            p.returncode = -1000  # nothing may go to standard output with -o
        elif os.path.exists(out_path):
            with open(out_path, "rb") as f:
                p.stdout = f.read()
        return cmd, p
    cmd.append(data_path)
    return cmd, subprocess.run(cmd, capture_output=True)


class Report:
    def __init__(self):
        self.failures = []
        self.checked = 0

    def fail(self, where, msg):
        self.failures.append("%s: %s" % (where, msg))


def check_status(where, fmt, cmd, p, run, report):
    """False when the run failed in a way that leaves nothing to compare."""
    err = p.stderr.decode(errors="replace")
    if p.returncode not in run.statuses:
        report.fail(where, "%s: exit %d, expected %s (%s): %s" % (
            fmt, p.returncode, " or ".join(map(str, run.statuses)), " ".join(cmd), err[:300]))
        return False
    for text in run.stderr_has:
        if text not in err:
            report.fail(where, "%s: standard error does not say %r: %r" % (fmt, text, err[:300]))
    err = "".join(line for line in err.splitlines(True) if not any(t in line for t in run.stderr_may))
    if not run.stderr_has and err:
        # valid data, every record whole: nothing to report (a REDEFINES
        # reading that does not fit is no invalid data)
        report.fail(where, "%s: standard error is not empty: %r" % (fmt, err[:300]))
    return True


def check_run(program, case, run, workdir, report):
    copybook = os.path.join(workdir, case.name + ".cpy")
    with open(copybook, "w", newline="") as f:
        f.write(run.copybook or case.copybook)
    where = "%s %s" % (case.name, run.label)
    # JSON lines
    if run.csv_only:
        cmd = p = None
    else:
        cmd, p = run_program(program, copybook, run.data, run.args, workdir, "jsonl", run.via)
    if p is not None and check_status(where, "jsonl", cmd, p, run, report):
        lines = p.stdout.decode("utf-8", errors="replace").split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        else:
            report.fail(where, "jsonl: output does not end in a line feed")
        want = case.expected_json(run)
        if len(lines) != len(want):
            report.fail(where, "jsonl: %d lines for %d records" % (len(lines), len(want)))
        for n, (w, line) in enumerate(zip(want, lines), 1):
            try:
                got = load_json_line(line)
            except ValueError as e:
                report.fail(where, "jsonl record %d: not JSON (%s): %r" % (n, e, line[:200]))
                continue
            errors = []
            compare_json(w, got, "", errors)
            for path, why, g in errors[:5]:
                report.fail(where, "jsonl record %d %s: %s, got %r" % (n, path, why, g))
            report.checked += 1
    cmd, p = run_program(program, copybook, run.data, run.args, workdir, "csv", run.via)
    if not check_status(where, "csv", cmd, p, run, report):
        return
    text = p.stdout.decode("utf-8", errors="replace")
    if "\r\n" in text.replace('"\r\n', ""):
        report.fail(where, "csv: CR LF line ends")
    rows = list(csv.reader(io.StringIO(text, newline="")))
    header, want_rows = case.expected_csv(run)
    if not rows or rows[0] != header:
        report.fail(where, "csv header %s, expected %s" % (rows[0] if rows else None, header))
        return
    rows = rows[1:]
    if len(rows) != len(want_rows):
        report.fail(where, "csv: %d rows for %d records" % (len(rows), len(want_rows)))
    for n, (w, g) in enumerate(zip(want_rows, rows), 1):
        if len(g) != len(w):
            report.fail(where, "csv record %d: %d cells, expected %d" % (n, len(g), len(w)))
            continue
        bad = 0
        for col, (wc, gc) in enumerate(zip(w, g)):
            why = check_cell(wc, gc, False)
            if why and bad < 5:
                report.fail(where, "csv record %d %s: %s, got %r" % (n, header[col], why, gc))
                bad += 1
        report.checked += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program")
    ap.add_argument("--self-check", action="store_true")
    ap.add_argument("--workdir")
    ap.add_argument("--only", default="")
    ap.add_argument("--no-gnucobol", action="store_true",
                    help="run only the encoder's cases (when cobc is not installed)")
    a = ap.parse_args()
    if not a.program and not a.self_check:
        ap.error("--program or --self-check")
    if not a.no_gnucobol and not gnucobol.available():
        print("FAIL: cobc (GnuCOBOL) is not installed: apt-get install gnucobol3", file=sys.stderr)
        return 1
    tmp = tempfile.TemporaryDirectory(prefix="copybook-oracle-")
    workdir = a.workdir or tmp.name
    os.makedirs(workdir, exist_ok=True)
    all_cases = cases_mod.build(workdir, with_gnucobol=not a.no_gnucobol)
    if a.self_check:
        enc._self_check()
        n = sum(len(c.runs) for c in all_cases)
        print("harness self-check passed: %d cases, %d runs built" % (len(all_cases), n))
        return 0
    report = Report()
    runs = 0
    for case in all_cases:
        for run in case.runs + case.program_runs:
            if a.only and a.only not in case.name + " " + run.label:
                continue
            check_run(a.program, case, run, workdir, report)
            runs += 1
    # one line per kind of mismatch (the same field of the same run), with
    # the first record it was seen in and how many records it concerns
    groups = {}
    for f in report.failures:
        m = re.match(r"^(.*?: \w+)(?: record \d+)? (\S+)", f)
        key = re.sub(r"\[\d+\]|_\d+", "", m.group(1) + " " + m.group(2)) if m else f
        if key not in groups:
            groups[key] = [f, 0]
        groups[key][1] += 1
    for first, n in list(groups.values())[:80]:
        print(first + ("   [and %d more like it]" % (n - 1) if n > 1 else ""))
    if len(groups) > 80:
        print("... %d more kinds of mismatch" % (len(groups) - 80))
    print("%d runs, %d records compared, %d mismatches" % (runs, report.checked, len(report.failures)))
    return 1 if report.failures or runs == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
