#!/usr/bin/env python3
"""Compares sources with the job's copies as a reader sees them: every page rendered at 72 DPI
by pdftoppm, and the text pdftotext extracts. Prints per file the pages that differ and whether
the text is the same. Pages whose images were resampled are expected to differ.

usage: bench/render-compare.py [--jobs N] [--last-page N] SOURCE_FOLDER COPY_FOLDER

A copy is found as NAME_NEW.pdf for the source NAME.pdf (as kestrano-driver and
bench/peer-benchmark.py write them)."""

import argparse
import hashlib
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path


def page_digests(pdf, work, last_page):
    prefix = Path(work) / "p"
    command = ["pdftoppm", "-r", "72"]
    if last_page:
        command += ["-l", str(last_page)]
    subprocess.run(command + [str(pdf), str(prefix)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pages = sorted(Path(work).glob("p-*.ppm"), key=lambda p: int(p.stem.split("-")[-1]))
    digests = [hashlib.sha256(p.read_bytes()).hexdigest() for p in pages]
    for p in pages:
        p.unlink()
    return digests


def text_of(pdf, last_page):
    command = ["pdftotext"]
    if last_page:
        command += ["-l", str(last_page)]
    return subprocess.run(command + [str(pdf), "-"], check=True, capture_output=True).stdout


def compare(source, copy, last_page):
    with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
        try:
            before = page_digests(source, a, last_page)
            after = page_digests(copy, b, last_page)
            same_text = text_of(source, last_page) == text_of(copy, last_page)
        except subprocess.CalledProcessError as error:
            return source.name, None, None, f"failed: {error}"
    differ = [i + 1 for i, (x, y) in enumerate(zip(before, after)) if x != y]
    if len(before) != len(after):
        differ.append(f"count {len(before)} vs {len(after)}")
    return source.name, len(before), differ, same_text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sources")
    parser.add_argument("copies")
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--last-page", type=int, default=0)
    args = parser.parse_args()
    pairs = []
    for source in sorted(Path(args.sources).glob("*.pdf")):
        copy = Path(args.copies) / f"{source.stem}_NEW{source.suffix}"
        if copy.exists():
            pairs.append((source, copy))
    failures = 0
    with ThreadPoolExecutor(args.jobs) as pool:
        for name, pages, differ, text in pool.map(lambda p: compare(*p, args.last_page), pairs):
            if pages is None:
                print(f"{name:45} {text}")
                failures += 1
                continue
            pages_note = "all pages identical" if not differ else f"differ: {differ[:20]}"
            print(f"{name:45} {pages:5} pages  {pages_note:30}  text {'same' if text else 'DIFFERS'}")
            failures += bool(differ) or not text
    print(f"{len(pairs)} files compared, {failures} with differences")
    return 0


if __name__ == "__main__":
    sys.exit(main())
