#!/usr/bin/env bash
# Builds the tool and runs the compression job through the job driver (bench/Driver.cpp) on
# the PDF files or folders given, or on a sample PDF made here when none is given. The driver
# prints one JSON line per file: the task messages, bytes in and out, and seconds.
#   scripts/run.sh [--out FOLDER] [PDF-or-folder...]
# KESTRANO_BUILD_DIR chooses the build folder (default: build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
dir=${KESTRANO_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" --target kestrano_driver

if (($# == 0)); then
    # One page with a 400 DPI colour photo-like image and a line of text.
    sample="$dir/sample/sample.pdf"
    mkdir -p "$(dirname "$sample")"
    python3 - "$sample" <<'PY'
import math, sys, zlib
w, h = 1600, 1200
pixels = bytearray()
for y in range(h):
    for x in range(w):
        v = math.sin(x / 37.0) * math.cos(y / 23.0)
        pixels += bytes((x * 255 // w, int(127 + 120 * v), (x ^ y) & 255))
image = zlib.compress(bytes(pixels), 6)
content = b"q 288 0 0 216 72 500 cm /Im1 Do Q BT /F1 18 Tf 72 460 Td (Sample page) Tj ET"
objects = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
    b" /Resources << /XObject << /Im1 5 0 R >> /Font << /F1 6 0 R >> >> >>",
    b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
    b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB"
    b" /BitsPerComponent 8 /Filter /FlateDecode /Length %d >>\nstream\n" % (w, h, len(image))
    + image + b"\nendstream",
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
]
out = bytearray(b"%PDF-1.7\n")
offsets = []
for number, body in enumerate(objects, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
open(sys.argv[1], "wb").write(out)
PY
    set -- "$sample"
fi
exec "$dir/bin/kestrano-driver" "$@"
