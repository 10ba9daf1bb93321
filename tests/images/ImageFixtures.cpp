/*
 * Builds test images as PDF samples, encodes them with Qt's JPEG writer or libtiff's Group 4 coder
 * instead of the engine, and wraps them in qpdf image XObjects, forms and pages. A test usually
 * fills Samples with a pattern, optionally swaps its data for encoded bytes, adds it with
 * AddImage, AddForm and AddPage, and saves with WritePdf. It then runs OptimizeFile and compares
 * renders from Render with MeanDifference. AddPage and AddForm share the anonymous Resources
 * helper, and PageImages walks the same /XObject layout back out.
 */
#include "ImageFixtures.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <array>
#include <cmath>
#include <set>

#include "engine/ImageOptimizer.h"
#include "support/TestSupport.h"

namespace kestrano::test {

Samples PhotoPattern(int width, int height, int comps, int bits) {
    Samples s{width, height, comps, bits, {}};
    // Only 8 and 16 bits give whole bytes per sample; 16-bit levels are appended high byte first.
    const int bytes = bits / 8;
    s.data.reserve(size_t(width) * height * comps * bytes);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double fx = double(x) / width, fy = double(y) / height;
            const bool block = fx < 0.3 && fy < 0.25;
            // 6.2832 is about 2π, so the wave runs one cycle along the diagonal: 1.0 where fx+fy
            // is 0, and 0.0 where it is 0.5.
            const double wave = 0.5 + 0.5 * std::cos(6.2832 * (fx + fy));
            // Inside the upper-left block (30% of the width, 25% of the height) each pixel gets
            // the same colour, so a mirrored or turned image moves it; a fourth component is used
            // only when comps is 4.
            const double v[4] = {block ? 0.95 : fx, block ? 0.9 : fy, block ? 0.1 : wave,
                                 block ? 0.0 : 0.3 * fy};
            for (int c = 0; c < comps; ++c) {
                // Gray example: at x = width/2, y = 0 we have fx = 0.5 and wave = 0, so the value
                // is 0.25 and the 8-bit level is round(0.25 × 255) = 64.
                const double value = comps == 1 ? (block ? 0.9 : 0.5 * fx + 0.3 * wave) : v[c];
                const int level = static_cast<int>(std::lround(value * ((1 << bits) - 1)));
                if (bytes == 2) {
                    s.data += static_cast<char>(level >> 8);
                }
                s.data += static_cast<char>(level & 0xff);
            }
        }
    }
    return s;
}

Samples BilevelPattern(int width, int height, int stroke) {
    Samples s{width, height, 1, 1, {}};
    // Rows are padded to whole bytes: width 128 gives 16 bytes, width 100 gives 13.
    const int rowBytes = (width + 7) / 8;
    // All bits start at 0. The loop below sets 1 everywhere except the block, bars and band, and
    // the marks clear bits again, so every feature ends up 0.
    s.data.assign(size_t(rowBytes) * height, '\0');
    // Glyph-like marks scattered over the lower half, as on a scanned text page.
    std::vector<std::array<int, 4>> marks;
    // A fixed seed makes every call scatter the same marks, so the pattern is reproducible.
    uint32_t seed = 7;
    auto next = [&seed](int range) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 8) % uint32_t(range));
    };
    // Marks number width·height/(60·stroke²); for 128×96 with stroke 3 that is 12288/540 = 22.
    // Stroke must be positive.
    for (int i = 0; i < width * height / (stroke * stroke * 60); ++i) {
        // Marks start in the lower half and span 1 to 4 strokes on each side.
        const int x = next(width), y = height / 2 + next(height / 2);
        marks.push_back({x, y, x + stroke * (1 + next(4)), y + stroke * (1 + next(4))});
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool block = x < width / 3 && y < height / 4;
            const bool bar = (y / stroke) % 6 == 0 && x > width / 2 && y < height / 2;
            const bool band = std::abs(x - y) < 2 * stroke;
            if (!(block || bar || band)) {
                // Bits are packed most significant first: x = 0 is 0x80 of its byte, x = 9 is 0x40
                // of the next.
                s.data[size_t(y) * rowBytes + x / 8] |= static_cast<char>(0x80 >> (x % 8));
            }
        }
    }
    for (const auto& m : marks) {
        // The std::min bounds clip marks that would run past the right or bottom edge.
        for (int y = m[1]; y < std::min(m[3], height); ++y) {
            for (int x = m[0]; x < std::min(m[2], width); ++x) {
                s.data[size_t(y) * rowBytes + x / 8] &= static_cast<char>(~(0x80 >> (x % 8)));
            }
        }
    }
    return s;
}

Samples AlphaPattern(int width, int height) {
    Samples s{width, height, 1, 8, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Integer division keeps every level under 255: width 64 gives 0 at x = 0 and 251 at x
            // = 63.
            s.data += static_cast<char>(255 * x / width);
        }
    }
    return s;
}

std::string JpegOf(const Samples& rgb, int quality) {
    // QImage wraps the bytes without copying, with a stride of width×3, so rgb must hold 3
    // components of 8 bits.
    QImage image(reinterpret_cast<const uchar*>(rgb.data.data()), rgb.width, rgb.height,
                 rgb.width * 3, QImage::Format_RGB888);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // A failed save is only reported; the function still returns whatever bytes were written.
    EXPECT_TRUE(image.save(&buffer, "JPG", quality));
    return bytes.toStdString();
}

std::string GroupFourOf(const Samples& bits, bool blackIs1) {
    // libtiff codes 1 bits as black; a decoder without /BlackIs1 gives black as 0.
    std::string samples = bits.data;
    // Inverting each byte turns 0x0F into 0xF0, matching the reading a decoder without /BlackIs1
    // gives.
    if (!blackIs1) {
        for (char& ch : samples) {
            ch = static_cast<char>(~ch);
        }
    }
    QTemporaryDir dir;
    const QString path = dir.filePath("g4.tif");
    TIFF* tiff = TIFFOpen(path.toStdString().c_str(), "w");
    EXPECT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(bits.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(bits.height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    // One strip holds every row, so strip 0 is the entire Group 4 stream.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(bits.height));
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFWriteEncodedStrip(tiff, 0, samples.data(), tmsize_t(samples.size()));
    TIFFClose(tiff);
    // Reading the raw strip back yields only the coded data, without TIFF headers, as
    // /CCITTFaxDecode with /K -1 expects.
    tiff = TIFFOpen(path.toStdString().c_str(), "r");
    uint64_t* counts = nullptr;
    TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts);
    // counts[0] is the byte count of that single strip.
    std::string data(counts[0], '\0');
    TIFFReadRawStrip(tiff, 0, data.data(), tmsize_t(data.size()));
    TIFFClose(tiff);
    return data;
}

QPDFObjectHandle AddImage(QPDF& pdf, const Samples& s, const std::string& colorSpace,
                          const std::string& filter) {
    // When a filter is given, the data is set again with that filter and no /DecodeParms, so qpdf
    // stores the bytes as already encoded.
    QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf, s.data);
    QPDFObjectHandle dict = image.getDict();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(s.width));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(s.height));
    // "/ImageMask" acts as a pseudo colour space: it sets /ImageMask and leaves out
    // /BitsPerComponent and /ColorSpace.
    if (colorSpace == "/ImageMask") {
        dict.replaceKey("/ImageMask", QPDFObjectHandle::newBool(true));
    } else {
        dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(s.bits));
        // Parsing lets colorSpace be a name or a whole array.
        dict.replaceKey("/ColorSpace", QPDFObjectHandle::parse(colorSpace));
    }
    if (!filter.empty()) {
        image.replaceStreamData(s.data, QPDFObjectHandle::newName(filter),
                                QPDFObjectHandle::newNull());
    }
    // The image is made indirect so pages and forms can share it by reference, and PageImages can
    // tell repeats apart by object number.
    return pdf.makeIndirectObject(image);
}

namespace {

// Keys must be PDF names with a leading slash, such as "/Im".
QPDFObjectHandle Resources(const std::map<std::string, QPDFObjectHandle>& xobjects) {
    QPDFObjectHandle x = QPDFObjectHandle::newDictionary();
    for (auto& [name, object] : xobjects) {
        x.replaceKey(name, object);
    }
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/XObject", x);
    return resources;
}

}  // namespace

void AddPage(QPDF& pdf, double width, double height, const std::string& content,
             const std::map<std::string, QPDFObjectHandle>& xobjects) {
    QPDFObjectHandle page = QPDFObjectHandle::newDictionary();
    page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    page.replaceKey("/MediaBox",
                    QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, width, height)));
    page.replaceKey("/Resources", Resources(xobjects));
    page.replaceKey("/Contents",
                    pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, content)));
    // Passing false appends the page after the existing ones.
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
}

QPDFObjectHandle AddForm(QPDF& pdf, const std::string& content,
                         const std::map<std::string, QPDFObjectHandle>& xobjects) {
    QPDFObjectHandle form = QPDFObjectHandle::newStream(&pdf, content);
    QPDFObjectHandle dict = form.getDict();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    // Every form gets the same 0–1000 box; anything its content draws outside that box is clipped.
    dict.replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 1000 1000]"));
    dict.replaceKey("/Resources", Resources(xobjects));
    return pdf.makeIndirectObject(form);
}

void WritePdf(QPDF& pdf, const QString& path) {
    QPDFWriter writer(pdf, path.toStdString().c_str());
    // A static /ID makes repeated writes of the same document byte-identical.
    writer.setStaticID(true);
    writer.write();
}

void OptimizeFile(const QString& in, const QString& out, uint32_t flags) {
    QPDF pdf;
    pdf.processFile(in.toStdString().c_str());
    std::vector<std::string> warnings;
    kpdf::OptimizeImages(pdf, kestrano::JobOptimizeParams(), flags,
                         [&](const std::string& w) { warnings.push_back(w); });
    // gtest builds the message only when the check fails, so front() is read only when warnings is
    // not empty.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    WritePdf(pdf, out);
}

QImage Render(const QString& pdf, int dpi) {
    // The dpi in the prefix keeps renders at different resolutions apart; -singlefile writes
    // exactly prefix.png.
    const QString prefix = pdf + "-" + QString::number(dpi);
    QString output;
    EXPECT_EQ(RunProgram("pdftoppm",
                         {"-r", QString::number(dpi), "-f", "1", "-l", "1", "-png", "-singlefile",
                          pdf, prefix},
                         &output),
              0)
        << output.toStdString();
    // Converting to RGB888 gives MeanDifference three bytes per pixel; a missing PNG yields a null
    // image.
    return QImage(prefix + ".png").convertToFormat(QImage::Format_RGB888);
}

double MeanDifference(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.isNull()) {
        return 255;
    }
    double sum[3] = {0, 0, 0};
    for (int y = 0; y < a.height(); ++y) {
        const uchar* p = a.constScanLine(y);
        const uchar* q = b.constScanLine(y);
        // Only width×3 bytes of each row are read, so scanline padding is skipped.
        for (int x = 0; x < a.width() * 3; ++x) {
            sum[x % 3] += std::abs(int(p[x]) - int(q[x]));
        }
    }
    const double n = double(a.width()) * a.height();
    // Example: with 100 pixels and a red difference sum of 300, the red mean is 3.0, and the
    // largest channel mean is returned.
    return std::max({sum[0], sum[1], sum[2]}) / n;
}

std::vector<QPDFObjectHandle> PageImages(QPDF& pdf) {
    std::vector<QPDFObjectHandle> images;
    std::set<QPDFObjGen> seen;
    std::function<void(QPDFObjectHandle)> visit = [&](QPDFObjectHandle resources) {
        QPDFObjectHandle x =
            resources.isDictionary() ? resources.getKey("/XObject") : QPDFObjectHandle::newNull();
        if (!x.isDictionary()) {
            return;
        }
        for (auto& [name, object] : x.getDictAsMap()) {
            // Objects are visited once per object number, so shared images count once and forms
            // that refer back to themselves do not recurse forever.
            if (!seen.insert(object.getObjGen()).second) {
                continue;
            }
            if (object.getDict().getKey("/Subtype").isNameAndEquals("/Image")) {
                images.push_back(object);
            } else {
                // Any XObject that is not an image is treated as a form, and its own /Resources
                // are searched.
                visit(object.getDict().getKey("/Resources"));
            }
        }
    };
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        visit(page.getAttribute("/Resources", false));
    }
    return images;
}

}  // namespace kestrano::test
