#!/usr/bin/env python3
"""Runs kestrano-driver once per PDF file of a folder (crafted files: tests/fuzz/make-fixtures.py
writes them) and prints, per file, the peak resident memory, the seconds, whether an output was
written and whether `qpdf --check` accepts it; at the end the largest values.

    crafted-bench.py FOLDER [--driver build/bin/kestrano-driver] [--timeout 60] [--threads N]

Each file runs as its own process, so the peak is that file's alone. Not part of the tests.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


def run_measured(driver, source, out_folder, timeout, env):
    """(seconds, peak MB from wait4, written, timed out, exit code) of one driver run."""
    start = time.monotonic()
    process = subprocess.Popen([driver, "--out", out_folder, source], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=env)
    chunks = []
    timed_out = False
    deadline = start + timeout
    os.set_blocking(process.stdout.fileno(), False)
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        try:
            data = process.stdout.read()
            if data:
                chunks.append(data)
        except BlockingIOError:
            pass
        if pid != 0:
            break
        if time.monotonic() > deadline:
            process.kill()
            timed_out = True
            pid, status, usage = os.wait4(process.pid, 0)
            break
        time.sleep(0.02)
    process.returncode = os.waitstatus_to_exitcode(status)
    rest = process.stdout.read()
    if rest:
        chunks.append(rest)
    seconds = time.monotonic() - start
    written = False
    for line in b"".join(chunks).decode(errors="replace").splitlines():
        try:
            written |= bool(json.loads(line).get("written"))
        except ValueError:
            pass
    return seconds, usage.ru_maxrss / 1024.0, written, timed_out, process.returncode


def qpdf_check(path):
    if shutil.which("qpdf") is None:
        return "-"
    result = subprocess.run(["qpdf", "--check", path], capture_output=True)
    return "ok" if result.returncode == 0 else ("warn" if result.returncode == 3 else "bad")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--driver", default="build/bin/kestrano-driver")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--threads", type=int, default=0,
                        help="KESTRANO_ENGINE_THREADS for the runs (0: all cores)")
    options = parser.parse_args()
    env = dict(os.environ)
    if options.threads > 0:
        env["KESTRANO_ENGINE_THREADS"] = str(options.threads)
    sources = sorted(os.path.join(options.folder, n) for n in os.listdir(options.folder)
                     if n.lower().endswith(".pdf"))
    if not sources:
        sys.exit("no PDF files in " + options.folder)
    worst_mb, worst_s = 0.0, 0.0
    print("%-34s %9s %8s %8s %7s %s" % ("file", "bytes", "peak MB", "seconds", "written", "check"))
    with tempfile.TemporaryDirectory() as out_folder:
        for source in sources:
            seconds, peak, written, timed_out, code = run_measured(
                options.driver, source, out_folder, options.timeout, env)
            name = os.path.basename(source)
            output = os.path.join(out_folder, name[:-4] + "_NEW" + name[-4:])
            check = qpdf_check(output) if written and os.path.exists(output) else "-"
            state = "timeout" if timed_out else ("crash" if code < 0 else ("yes" if written else "no"))
            print("%-34s %9d %8.1f %8.2f %7s %s" % (name[:-4], os.path.getsize(source), peak,
                                                    seconds, state, check), flush=True)
            worst_mb, worst_s = max(worst_mb, peak), max(worst_s, seconds)
            if os.path.exists(output):
                os.remove(output)
    print("largest peak %.1f MB, longest %.2f s over %d files" % (worst_mb, worst_s, len(sources)))


if __name__ == "__main__":
    main()
