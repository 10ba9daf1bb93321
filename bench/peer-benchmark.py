#!/usr/bin/env python3
"""Runs the compression job (through kestrano-driver and the engine library) and the peer tools
over the same PDF files, one process a file and tool, and prints per file and in total: output
bytes, ratio to the input, wall seconds, peak memory, and whether each output is valid (qpdf
--check passes and the page count is the input's).

usage: bench/peer-benchmark.py [--driver PATH] [--work DIR] [--csv FILE] [--tools LIST]
                               [--timeout SECONDS] PDF-or-folder...

Peers: Ghostscript's pdfwrite at settings matched to the job (200 DPI, JPEG quality 40, CCITT
for 1-bit), qpdf with --optimize-images, and mutool clean -ggg -z, each where installed. A MANIFEST.csv
beside the files (as the corpus script writes it) gives each file's category."""

import argparse
import csv
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

GS_DISTILLER = ("<< /ColorImageDict << /QFactor 1.25 /Blend 1 /HSamples [2 1 1 2] "
                "/VSamples [2 1 1 2] >> /GrayImageDict << /QFactor 1.25 /Blend 1 "
                "/HSamples [1 1 1 1] /VSamples [1 1 1 1] >> >> setdistillerparams")


def gs_command(src, out):
    args = ["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
            f"-sOutputFile={out}"]
    for kind, method in (("Color", "/Bicubic"), ("Gray", "/Bicubic"), ("Mono", "/Subsample")):
        args += [f"-dDownsample{kind}Images=true", f"-d{kind}ImageDownsampleType={method}",
                 f"-d{kind}ImageResolution=200", f"-d{kind}ImageDownsampleThreshold=1.0"]
    args += ["-dAutoFilterColorImages=false", "-dColorImageFilter=/DCTEncode",
             "-dAutoFilterGrayImages=false", "-dGrayImageFilter=/DCTEncode",
             "-dMonoImageFilter=/CCITTFaxEncode", "-dPassThroughJPEGImages=false",
             "-dPassThroughJPXImages=false", "-c", GS_DISTILLER, "-f", str(src)]
    return args


def tools(driver):
    """name -> (function giving the command and the output path, program that must exist)"""
    return {
        "kestrano": (lambda src, d: ([str(driver), "--out", str(d), str(src)],
                                     d / f"{src.stem}_NEW{src.suffix}"), str(driver)),
        "gs": (lambda src, d: (gs_command(src, d / src.name), d / src.name), "gs"),
        "qpdf": (lambda src, d: (["qpdf", "--object-streams=generate", "--recompress-flate",
                                  "--compression-level=9", "--optimize-images", str(src),
                                  str(d / src.name)], d / src.name), "qpdf"),
        "mutool": (lambda src, d: (["mutool", "clean", "-ggg", "-z", str(src),
                                    str(d / src.name)], d / src.name), "mutool"),
    }


def run(command, timeout):
    """Wall seconds and peak resident memory (MB) of one process."""
    start = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = start + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            proc.kill()
            pid, status, usage = os.wait4(proc.pid, 0)
            break
        time.sleep(0.01)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return time.monotonic() - start, usage.ru_maxrss / 1024.0


def pages(path):
    result = subprocess.run(["qpdf", "--show-npages", str(path)], capture_output=True, text=True)
    if result.returncode in (0, 3) and result.stdout.strip().isdigit():
        return int(result.stdout.strip())
    return None


def valid(path, expected_pages):
    if not path.exists() or path.stat().st_size == 0:
        return "none"
    check = subprocess.run(["qpdf", "--check", str(path)], capture_output=True)
    if check.returncode not in (0, 3):
        return "BAD"
    return "ok" if pages(path) == expected_pages else "PAGES"


def sources(arguments):
    files = []
    for a in map(Path, arguments):
        files += sorted(a.rglob("*.pdf")) if a.is_dir() else [a]
    return files


def manifest(files):
    """file -> its MANIFEST.csv row (category, and pages as counted by the corpus script)."""
    found = {}
    for path in {f.parent / "MANIFEST.csv" for f in files}:
        if path.exists():
            with open(path, newline="") as m:
                for row in csv.DictReader(m):
                    found[str(path.parent / row["file"])] = row
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("inputs", nargs="+")
    here = Path(__file__).resolve().parent.parent
    parser.add_argument("--driver", default=str(here / "build" / "bin" / "kestrano-driver"))
    parser.add_argument("--work", help="folder for the outputs (default: a temporary one)")
    parser.add_argument("--csv", help="also write the rows to this CSV file")
    parser.add_argument("--tools", default="kestrano,gs,qpdf,mutool")
    parser.add_argument("--timeout", type=float, default=900)
    args = parser.parse_args()

    available = tools(Path(args.driver))
    names = [t for t in args.tools.split(",")
             if t in available and shutil.which(available[t][1])]
    skipped = [t for t in args.tools.split(",") if t not in names]
    if "kestrano" not in names:
        sys.exit(f"kestrano-driver not found at {args.driver} (build it or pass --driver)")
    work = Path(args.work or tempfile.mkdtemp(prefix="kestrano-bench-"))
    files = sources(args.inputs)
    listed = manifest(files)

    rows = []
    for src in files:
        # qpdf cannot count the pages of some damaged files that the corpus script counted.
        entry = listed.get(str(src), {})
        counted = entry.get("pages", "")
        expected = pages(src) or (int(counted) if counted.isdigit() and int(counted) else None)
        row = {"file": src.name, "category": entry.get("category", "-"),
               "pages": expected, "bytes_in": src.stat().st_size}
        for name in names:
            out_dir = work / name
            out_dir.mkdir(parents=True, exist_ok=True)
            command, out = available[name][0](src, out_dir)
            if out.exists():
                out.unlink()
            seconds, peak = run(command, args.timeout)
            size = out.stat().st_size if out.exists() else 0
            row[name] = {"bytes": size, "seconds": seconds, "peak_mb": peak,
                         "valid": valid(out, expected) if expected else ("none" if not size else "?")}
        rows.append(row)
        print_row(row, names)
        sys.stdout.flush()

    print_totals(rows, names)
    if skipped:
        print(f"\nnot installed or unknown, left out: {', '.join(skipped)}")
    if args.csv:
        write_csv(args.csv, rows, names)
    print(f"\noutputs in {work}")


def print_row(row, names):
    if not hasattr(print_row, "header"):
        print_row.header = True
        head = f"{'file':42} {'category':11} {'pages':>5} {'in MB':>7}"
        for n in names:
            head += f" | {n + ' MB':>11} {'ratio':>5} {'s':>6} {'peak':>5} {'valid':5}"
        print(head)
    line = (f"{row['file'][:42]:42} {row['category']:11} {row['pages'] or '-':>5} "
            f"{row['bytes_in'] / 1e6:7.2f}")
    for n in names:
        r = row[n]
        ratio = r["bytes"] / row["bytes_in"] if r["bytes"] else 0
        line += (f" | {r['bytes'] / 1e6:11.3f} {ratio:5.2f} {r['seconds']:6.1f} "
                 f"{r['peak_mb']:5.0f} {r['valid']:5}")
    print(line)


def print_totals(rows, names):
    print("\ntotals over the files that every tool wrote (bytes in MB, seconds, largest peak MB):")
    groups = {}
    for row in rows:
        if all(row[n]["bytes"] for n in names):
            groups.setdefault(row["category"], []).append(row)
            groups.setdefault("all", []).append(row)
    for group, members in sorted(groups.items()):
        line = f"{group:12} {len(members):3} files  in {sum(r['bytes_in'] for r in members) / 1e6:8.2f}"
        for n in names:
            out = sum(r[n]["bytes"] for r in members)
            secs = sum(r[n]["seconds"] for r in members)
            peak = max(r[n]["peak_mb"] for r in members)
            line += f" | {n} {out / 1e6:8.3f} {secs:7.1f}s {peak:5.0f}MB"
        print(line)
        ours = sum(r["kestrano"]["bytes"] for r in members)
        ratios = [f"{n} {ours / total:.2f}" for n in names if n != "kestrano"
                  for total in [sum(r[n]["bytes"] for r in members)] if total]
        print(f"{'':12} kestrano's bytes against: {', '.join(ratios)}")
    print("\nkestrano's outputs:")
    written = [r for r in rows if r["kestrano"]["bytes"]]
    print(f"  written {len(written)} of {len(rows)}; invalid: "
          f"{[r['file'] for r in written if r['kestrano']['valid'] != 'ok'] or 'none'}")
    grown = [r["file"] for r in written if r["kestrano"]["bytes"] > 1.01 * r["bytes_in"]]
    print(f"  more than 1% larger than the input: {grown or 'none'}")
    total = {n: sum(r[n]["seconds"] for r in rows) for n in names}
    for n in names:
        if n != "kestrano" and total["kestrano"] > 0:
            print(f"  whole run {total['kestrano']:.1f}s against {n} {total[n]:.1f}s: "
                  f"{total[n] / total['kestrano']:.1f} times as fast")


def write_csv(path, rows, names):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["file", "category", "pages", "bytes_in"] +
                   [f"{n}_{k}" for n in names for k in ("bytes", "seconds", "peak_mb", "valid")])
        for r in rows:
            w.writerow([r["file"], r["category"], r["pages"], r["bytes_in"]] +
                       [r[n][k] for n in names for k in ("bytes", "seconds", "peak_mb", "valid")])


if __name__ == "__main__":
    main()
