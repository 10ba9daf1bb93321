#!/usr/bin/env python3
"""Writes small crafted PDF files, one or more for each kind of damaged or hostile input that
the engine must survive, into a folder. They seed the fuzz pass and feed bench/crafted-bench.py.

    make-fixtures.py FOLDER [--scale N]

--scale multiplies the sizes that make a file expensive (form depth, declared image sizes stay
as they are, decoded size of the Flate bombs, repeated catalog markers); 1 keeps every file
small enough for a test run, the benchmark uses larger values. Files that need qpdf (encrypted
files, cross-reference streams) are left out with a note when qpdf is not installed.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

# A 16 x 16 gray baseline JPEG.
JPEG16 = bytes.fromhex(
    "ffd8ffe000104a46494600010100000100010000ffdb004300100b0c0e0c0a100e0d0e1211101318281a1816"
    "16183123251d283a333d3c3933383740485c4e404457453738506d51575f626768673e4d71797064785c65"
    "6763ffc0000b080010001001011100ffc400160001010100000000000000000000000000000506ffc40016"
    "1000030000000000000000000000000000001562ffda0008010100003f0088aa42a936caa42a93ffd9")

# The same as a progressive JPEG: decoding holds every block's coefficients.
JPEG16_PROGRESSIVE = bytes.fromhex(
    "ffd8ffe000104a46494600010100000100010000ffdb004300100b0c0e0c0a100e0d0e1211101318281a1816"
    "16183123251d283a333d3c3933383740485c4e404457453738506d51575f626768673e4d71797064785c65"
    "6763ffc2000b080010001001011100ffc400160001010100000000000000000000000000000405ffda0008"
    "01010000000185b6ffc4001510010100000000000000000000000000000013ffda0008010100010502924924"
    "ffc40014100100000000000000000000000000000020ffda0008010100063f021fffc40015100101000000"
    "00000000000000000000000071ffda0008010100013f2184210fffda0008010100000010ff00ffc4001410"
    "0100000000000000000000000000000020ffda0008010100013f10155fffd9")


def jpeg_sized(jpeg, width, height):
    """The JPEG with its frame header claiming `width` x `height`."""
    data = bytearray(jpeg)
    at = max(data.find(b"\xff\xc0"), data.find(b"\xff\xc2"))
    data[at + 5:at + 7] = height.to_bytes(2, "big")
    data[at + 7:at + 9] = width.to_bytes(2, "big")
    return bytes(data)


def stream(dictionary, data):
    return b"<< " + dictionary + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def pdf(objects, root=1, trailer_extra=b"", header=b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"):
    """A file with the objects numbered from 1 and a classic cross-reference table."""
    out = bytearray(header)
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root %d 0 R %s>>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, root, trailer_extra, xref)
    return bytes(out)


def one_page(content, resources=b"<< >>", extra_objects=(), page_extra=b""):
    """Catalog 1, Pages 2, Page 3, contents 4, then `extra_objects` from 5 on."""
    return [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources " + resources +
        b" /Contents 4 0 R " + page_extra + b">>",
        stream(b"", content),
        *extra_objects,
    ]


def flate(data, level=9):
    return zlib.compress(data, level)


def flate_of_blanks(size):
    """zlib data that decodes to `size` spaces, made without holding them."""
    z = zlib.compressobj(9)
    chunk = b" " * (1 << 20)
    parts = []
    left = size
    while left > 0:
        parts.append(z.compress(chunk[:min(left, len(chunk))]))
        left -= len(chunk)
    parts.append(z.flush())
    return b"".join(parts)


def gray_image(width, height, data, parms=b""):
    return stream(b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
                  b"/BitsPerComponent 8 /Filter /FlateDecode %s" % (width, height, parms), data)


# --- 1: deep chains of forms, patterns, appearances and soft masks -----------------------------

def deep_forms(depth):
    """Form k draws form k+1; the last draws an image. Objects: 5 = image, 6.. = forms."""
    image = gray_image(16, 16, flate(bytes(range(256))))
    forms = []
    for k in range(depth):
        number = 6 + k
        if k + 1 < depth:
            res, content = b"<< /XObject << /F %d 0 R >> >>" % (number + 1), b"q 0.9 0 0 0.9 0 0 cm /F Do Q"
        else:
            res, content = b"<< /XObject << /Im 5 0 R >> >>", b"q 100 0 0 100 0 0 cm /Im Do Q"
        forms.append(stream(b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources " + res,
                            content))
    return pdf(one_page(b"q /F Do Q", b"<< /XObject << /F 6 0 R >> >>", [image] + forms))


def deep_patterns(depth):
    """Tiling pattern k paints with pattern k+1; the last draws an image."""
    image = gray_image(16, 16, flate(bytes(range(256))))
    patterns = []
    for k in range(depth):
        number = 6 + k
        if k + 1 < depth:
            res = b"<< /Pattern << /P %d 0 R >> >>" % (number + 1)
            content = b"/Pattern cs /P scn 0 0 10 10 re f"
        else:
            res, content = b"<< /XObject << /Im 5 0 R >> >>", b"10 0 0 10 0 0 cm /Im Do"
        patterns.append(stream(b"/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 "
                               b"/BBox [0 0 10 10] /XStep 10 /YStep 10 /Resources " + res, content))
    return pdf(one_page(b"/Pattern cs /P scn 0 0 612 792 re f",
                        b"<< /Pattern << /P 6 0 R >> >>", [image] + patterns))


def deep_appearance(depth):
    """An annotation whose appearance is the head of a chain of forms."""
    image = gray_image(16, 16, flate(bytes(range(256))))
    forms = []
    for k in range(depth):
        number = 6 + k
        res = (b"<< /XObject << /F %d 0 R >> >>" % (number + 1) if k + 1 < depth
               else b"<< /XObject << /Im 5 0 R >> >>")
        forms.append(stream(b"/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources " + res,
                            b"/F Do" if k + 1 < depth else b"10 0 0 10 0 0 cm /Im Do"))
    annot = b" /Annots [<< /Type /Annot /Subtype /Stamp /Rect [0 0 100 100] /AP << /N 6 0 R >> >>]"
    return pdf(one_page(b"", b"<< >>", [image] + forms, page_extra=annot))


def deep_soft_masks(depth):
    """Image k has image k+1 as its soft mask."""
    images = []
    for k in range(depth):
        parms = b"/SMask %d 0 R" % (6 + k) if k + 1 < depth else b""
        images.append(gray_image(16, 16, flate(bytes(range(256))), parms))
    return pdf(one_page(b"q 100 0 0 100 0 0 cm /Im Do Q", b"<< /XObject << /Im 5 0 R >> >>",
                        images))


def form_cycle():
    """Two forms that draw each other, and a resource dictionary that holds itself."""
    return pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources 7 0 R /Contents 4 0 R >>",
        stream(b"", b"/A Do"),
        stream(b"/Type /XObject /Subtype /Form /BBox [0 0 9 9] /Resources << /XObject << /B 6 0 R >> >>", b"/B Do"),
        stream(b"/Type /XObject /Subtype /Form /BBox [0 0 9 9] /Resources << /XObject << /A 5 0 R >> >>", b"/A Do"),
        b"<< /XObject << /A 5 0 R >> /Self 7 0 R >>",
    ])


# --- 2: images whose declared size their data cannot fill --------------------------------------

def huge_image(width, height, bits=8, colour=b"/DeviceGray", filt=b"/FlateDecode", data=None):
    data = flate(b"\x80" * 64) if data is None else data
    image = stream(b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s "
                   b"/BitsPerComponent %d /Filter %s" % (width, height, colour, bits, filt), data)
    return pdf(one_page(b"q 100 0 0 10 0 0 cm /Im Do Q", b"<< /XObject << /Im 5 0 R >> >>", [image]))


def two_huge_images():
    images = [gray_image(1 << 28, 1, flate(b"\x80" * 64)), gray_image(1, 1 << 30, flate(b"\x80" * 64))]
    return pdf(one_page(b"q 100 0 0 10 0 0 cm /A Do Q q 10 0 0 100 0 0 cm /B Do Q",
                        b"<< /XObject << /A 5 0 R /B 6 0 R >> >>", images))


# --- 3: Flate bombs and predictor rows -----------------------------------------------------------

def content_bomb(size, count=1):
    extra = [stream(b"/Filter /FlateDecode", flate_of_blanks(size)) for _ in range(count)]
    contents = b"[" + b" ".join(b"%d 0 R" % (5 + k) for k in range(count)) + b"]"
    objects = one_page(b"", b"<< >>", extra)
    objects[2] = objects[2].replace(b"/Contents 4 0 R", b"/Contents " + contents)
    return pdf(objects)


def image_bomb(size):
    """A 1000 x 1000 gray image whose data inflates far past its 1,000,000 samples."""
    return huge_image(1000, 1000, data=flate_of_blanks(size))


def form_bomb(size):
    form = stream(b"/Type /XObject /Subtype /Form /BBox [0 0 9 9] /Filter /FlateDecode "
                  b"/Resources << /XObject << /Im 6 0 R >> >>", flate_of_blanks(size))
    image = gray_image(16, 16, flate(bytes(range(256))))
    return pdf(one_page(b"/F Do", b"<< /XObject << /F 5 0 R >> >>", [form, image]))


def predictor_image(columns, predictor=15, width=16):
    parms = b"/DecodeParms << /Predictor %d /Columns %d /Colors 1 /BitsPerComponent 8 >>" % (
        predictor, columns)
    return huge_image(width, 16, data=flate(b"\x00" + b"\x80" * 16), filt=b"/FlateDecode " + parms)


def predictor_stream(columns):
    """A plain (non-image) stream with a huge predictor row."""
    extra = [stream(b"/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns %d >>" % columns,
                    flate(b"\x02" + b"\x20" * 64))]
    objects = one_page(b"", b"<< >>", extra)
    objects[0] = b"<< /Type /Catalog /Pages 2 0 R /Extra 5 0 R >>"
    return pdf(objects)


def xref_stream_predictor(columns):
    """A file whose cross-reference stream declares a huge predictor row."""
    body = one_page(b"BT /F1 12 Tf 72 700 Td (Hello) Tj ET")
    out = bytearray(b"%PDF-1.7\n")
    offsets = []
    for number, obj in enumerate(body, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + obj + b"\nendobj\n"
    xref_at = len(out)
    rows = b"".join(b"\x02" + bytes([1]) + off.to_bytes(4, "big") + b"\x00" for off in [0] + offsets)
    dictionary = (b"/Type /XRef /Size %d /W [1 4 1] /Root 1 0 R /Filter /FlateDecode "
                  b"/DecodeParms << /Predictor 15 /Columns %d >>" % (len(body) + 2, columns))
    out += b"%d 0 obj\n" % (len(body) + 1) + stream(dictionary, flate(rows)) + b"\nendobj\n"
    out += b"startxref\n%d\n%%%%EOF\n" % xref_at
    return bytes(out)


# --- 4-12: damaged structure (the open and write paths) ----------------------------------------

def repeated_catalog(count):
    return b"%PDF-1.4\n1 0 xobj\n" + b"/Catalog\n" * count


def photo_pages(pages):
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None]
    kids = []
    for p in range(pages):
        page, content, image = 3 + 3 * p, 4 + 3 * p, 5 + 3 * p
        kids.append(b"%d 0 R" % page)
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources "
                       b"<< /XObject << /Im %d 0 R >> >> /Contents %d 0 R >>" % (image, content))
        objects.append(stream(b"", b"q 200 0 0 200 0 0 cm /Im Do Q"))
        objects.append(stream(b"/Type /XObject /Subtype /Image /Width 16 /Height 16 "
                              b"/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode",
                              JPEG16 + bytes(p)))
    objects[1] = b"<< /Type /Pages /Kids [" + b" ".join(kids) + b"] /Count %d >>" % pages
    return pdf(objects)


def nested_array_in_page(depth):
    objects = one_page(b"BT /F1 12 Tf 72 700 Td (Kept) Tj ET")
    objects[2] = objects[2].replace(b"/Contents", b"/Unused " + b"[" * depth + b"]" * depth +
                                    b" /Contents")
    return pdf(objects)


def page_tree_loops():
    self_kid = one_page(b"BT ET")
    self_kid[1] = b"<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 2 >>"
    root_kid = one_page(b"BT ET")
    root_kid[1] = b"<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>"
    root_kid.append(b"<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1 >>")
    not_a_page = one_page(b"BT ET")
    not_a_page[1] = b"<< /Type /Pages /Kids [3 0 R 4 0 R 99 0 R (text)] /Count 4 >>"
    return {"page-tree-self-kid": pdf(self_kid), "page-tree-root-kid": pdf(root_kid),
            "page-tree-not-pages": pdf(not_a_page)}


def small_faults():
    big_ref = one_page(b"BT ET")
    big_ref[0] = b"<< /Type /Catalog /Pages 2 0 R /Foo 2147483647 0 R >>"
    return {"object-number-max": pdf(big_ref),
            "id-null": pdf(one_page(b"BT ET"), trailer_extra=b"/ID [null (abc)] "),
            "id-one-string": pdf(one_page(b"BT ET"), trailer_extra=b"/ID [(abc)] "),
            "id-numbers": pdf(one_page(b"BT ET"), trailer_extra=b"/ID [1 2] ")}


def with_qpdf(source, *args):
    """`source` rewritten by qpdf with `args`; None without qpdf."""
    if shutil.which("qpdf") is None:
        return None
    with tempfile.TemporaryDirectory() as folder:
        src, dst = os.path.join(folder, "in.pdf"), os.path.join(folder, "out.pdf")
        with open(src, "wb") as f:
            f.write(source)
        result = subprocess.run(["qpdf", *args, src, dst], capture_output=True)
        if result.returncode not in (0, 3):
            return None
        with open(dst, "rb") as f:
            return f.read()


def shifted_startxref(data, shift):
    at = data.rindex(b"startxref")
    number_start = at + len(b"startxref\n")
    number_end = data.index(b"\n", number_start)
    value = int(data[number_start:number_end]) + shift
    return data[:number_start] + b"%d" % value + data[number_end:]


def two_blocks(data):
    """Flate data of `data` in two blocks, and the offset where the second starts."""
    z = zlib.compressobj(6)
    first = z.compress(data[:len(data) // 2]) + z.flush(zlib.Z_FULL_FLUSH)
    return first + z.compress(data[len(data) // 2:]) + z.flush(), len(first)


def damaged_flate_streams():
    """Files that read cleanly, one of whose Flate streams (page contents, a form's contents,
    an image) breaks off or has a block of a type that does not exist half-way."""
    lines = b"".join(b"%d %d 4 4 re f\n" % (5 + i * 37 % 600, 5 + i * 53 % 780)
                     for i in range(2000))
    pixels = bytes((x * 4 + y * 2) % 256 for y in range(128) for x in range(128))
    files = {}
    for kind, damage in (("cut", lambda d, m: d[:len(d) * 6 // 10]),
                         ("corrupt", lambda d, m: d[:m] + b"\x07" + d[m + 1:])):
        def damaged(data):
            return damage(*two_blocks(data))
        image = lambda data: gray_image(128, 128, data)
        form = lambda data: stream(b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] "
                                   b"/Filter /FlateDecode", data)
        resources = b"<< /XObject << /Im1 5 0 R /Fm1 6 0 R >> >>"
        draw = b"q 200 0 0 200 100 400 cm /Im1 Do Q /Fm1 Do\n"
        whole = lambda data: two_blocks(data)[0]
        for name, content, picture, drawing in (
                ("contents", damaged(draw + lines), whole(pixels), whole(lines)),
                ("image", whole(draw + lines), damaged(pixels), whole(lines)),
                ("form", whole(draw + lines), whole(pixels), damaged(lines))):
            page = one_page(content, resources, (image(picture), form(drawing)))
            page[3] = stream(b"/Filter /FlateDecode", content)
            files["damaged-flate-%s-%s" % (name, kind)] = pdf(page)
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--scale", type=int, default=1)
    options = parser.parse_args()
    s = max(1, options.scale)
    os.makedirs(options.folder, exist_ok=True)
    files = {
        "deep-forms": deep_forms(2000 * s),
        "deep-patterns": deep_patterns(2000 * s),
        "deep-appearance": deep_appearance(2000 * s),
        "deep-soft-masks": deep_soft_masks(500 * s),
        "form-cycle": form_cycle(),
        "huge-image-wide": huge_image(1 << 28, 1),
        "huge-image-wider": huge_image(1 << 29, 1),
        "huge-image-tall": huge_image(1, 1 << 30),
        "huge-image-rgb16": huge_image(1 << 26, 1, bits=16, colour=b"/DeviceRGB"),
        "huge-image-plain": huge_image(1 << 28, 1, filt=b"/ASCIIHexDecode", data=b"80808080>"),
        "huge-image-bilevel": huge_image(1 << 30, 1, bits=1, data=flate(b"\xff" * 64)),
        "huge-image-ccitt": huge_image(1 << 29, 2, bits=1, filt=b"/CCITTFaxDecode /DecodeParms "
                                       b"<< /K -1 /Columns 536870912 /Rows 2 >>", data=b"\x00" * 8),
        "huge-images-two": two_huge_images(),
        "huge-jpeg-progressive": huge_image(32000, 32000, filt=b"/DCTDecode",
                                            data=jpeg_sized(JPEG16_PROGRESSIVE, 32000, 32000)),
        "huge-jpeg-baseline": huge_image(65000, 16000, filt=b"/DCTDecode",
                                         data=jpeg_sized(JPEG16, 65000, 16000)),
        "flate-bomb-content": content_bomb(16 * s << 20),
        "flate-bomb-content-four": content_bomb(16 * s << 20, 4),
        "flate-bomb-image": image_bomb(16 * s << 20),
        "flate-bomb-form": form_bomb(16 * s << 20),
        "predictor-columns-image": predictor_image(2147483647),
        "predictor-columns-wide-image": predictor_image(2147483647, width=1 << 28),
        "predictor-columns-stream": predictor_stream(2147483647),
        "predictor-columns-xref": xref_stream_predictor(2147483647),
        "repeated-catalog": repeated_catalog(5000 * s),
        "nested-array-in-page": nested_array_in_page(600),
        **page_tree_loops(),
        **small_faults(),
        **damaged_flate_streams(),
    }
    photos = photo_pages(10)
    files["photo-cut-half"] = photos[:len(photos) // 2]
    files["photo-cut-most"] = photos[:len(photos) * 9 // 10]
    text = pdf(one_page(b"BT /F1 12 Tf 72 700 Td (Encrypted page) Tj ET"))
    encrypted = with_qpdf(text, "--object-streams=disable", "--encrypt", "", "owner", "256", "--")
    if encrypted is not None:
        files["encrypted-cut-95"] = encrypted[:len(encrypted) * 95 // 100]
        files["encrypted-cut-before-xref"] = encrypted[:encrypted.rindex(b"xref")]
    generated = with_qpdf(photos, "--object-streams=generate")
    if generated is not None:
        files["xref-stream-startxref-off"] = shifted_startxref(generated, 5)
        files["xref-stream-cut"] = generated[:len(generated) * 3 // 4]
    if encrypted is None or generated is None:
        print("qpdf is not installed: encrypted and cross-reference stream files left out",
              file=sys.stderr)
    for name, data in files.items():
        with open(os.path.join(options.folder, name + ".pdf"), "wb") as f:
            f.write(data)
    print("%d files in %s" % (len(files), options.folder))


if __name__ == "__main__":
    main()
