// Damaged and crafted sources: what the engine repairs, what it refuses, and what its log says
// about it. One small fixture per kind of damage.
#include <gtest/gtest.h>
#include <zlib.h>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "EngineFixtures.h"
#include "support/TestSupport.h"

namespace kestrano::test {
namespace {

const std::string kContent = "BT /F1 24 Tf 20 100 Td (Hello) Tj ET";

// Catalog (1), page tree node (2), two pages (3, 4) sharing one content stream (5), then
// `extra` objects from number 6.
std::string TreePdf(const std::string& kids, int count, const std::string& catalogExtra = "",
                    const std::string& firstPageExtra = "", const std::string& trailerExtra = "",
                    const std::vector<std::string>& extra = {}) {
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 5 0 R";
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R " + catalogExtra + " >>",
        "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>",
        page + " " + firstPageExtra + " >>", page + " >>",
        "<< /Length " + std::to_string(kContent.size()) + " >>\nstream\n" + kContent +
            "\nendstream"};
    objects.insert(objects.end(), extra.begin(), extra.end());
    return PdfFromObjects(objects, trailerExtra);
}

// Two pages sharing one Flate content stream of many lines, whose compressed data is cut to
// `keep` bytes and starts with `start` in place of its own first bytes; the cross-reference
// table is off by a few bytes too, so that the file reads as damaged.
std::string BrokenFlatePdf(double keep, const std::string& start = "") {
    std::string content;
    for (int line = 0; line < 300; ++line) {
        content += "BT /F1 12 Tf 20 " + std::to_string(line % 180) + " Td (Line " +
                   std::to_string(line) + " of a page) Tj ET\n";
    }
    Pl_Buffer buffer("compressed");
    Pl_Flate flate("flate", &buffer, Pl_Flate::a_deflate);
    flate.writeString(content);
    flate.finish();
    const std::shared_ptr<Buffer> compressed = buffer.getBufferSharedPointer();
    std::string data(reinterpret_cast<const char*>(compressed->getBuffer()), compressed->getSize());
    data.resize(static_cast<size_t>(static_cast<double>(data.size()) * keep));
    data.replace(0, start.size(), start);
    const std::string page =
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 5 0 R >>";
    return PdfFromObjects({"<< /Type /Catalog /Pages 2 0 R >>",
                           "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>", page, page,
                           "<< /Length " + std::to_string(data.size()) +
                               " /Filter /FlateDecode >>\nstream\n" + data + "\nendstream"},
                          "", 3);
}

// A source written with qpdf, cut to `keep` bytes counted by `cut` from its whole data.
std::string CutSource(const std::string& folder, const SourceSpec& layout,
                      const std::function<size_t(const std::string&)>& cut) {
    const std::string whole = folder + "/whole.pdf";
    WriteSourcePdf(whole, layout);
    const std::string data = ReadFile(whole);
    return data.substr(0, cut(data));
}

// A source with object streams and a cross-reference stream whose startxref is `shift` bytes
// off, so that qpdf cannot read it on its own.
std::string ShiftedXrefStream(const std::string& folder, SourceSpec layout, int shift) {
    layout.objectStreams = true;
    const std::string whole = folder + "/whole.pdf";
    WriteSourcePdf(whole, layout);
    std::string data = ReadFile(whole);
    const size_t at = data.rfind("startxref\n") + 10;
    const size_t end = data.find('\n', at);
    const long offset = std::stol(data.substr(at, end - at));
    return data.replace(at, end - at, std::to_string(offset + shift));
}

// Every page of `path` is a page dictionary whose contents decode; returns their number.
size_t ReadablePages(const std::string& path) {
    QPDF out;
    out.processFile(path.c_str());
    std::vector<QPDFObjectHandle> pages = out.getAllPages();
    for (QPDFObjectHandle& page : pages) {
        EXPECT_TRUE(page.isDictionary() && page.getKey("/Type").isNameAndEquals("/Page"));
        for (QPDFObjectHandle& contents : QPDFPageObjectHelper(page).getPageContents()) {
            EXPECT_NO_THROW(contents.getStreamData());
        }
    }
    return pages.size();
}

struct LogLine {
    std::string text;
    int32_t type = 0;
    int32_t offset = -1;
};

std::vector<LogLine> LogLines(Engine& engine) {
    std::vector<LogLine> lines;
    TPDFError err{};
    err.StructSize = sizeof err;
    for (int32_t i = 0; i < pdfGetErrLogMessageCount(engine.pdf); ++i) {
        if (pdfGetErrLogMessage(engine.pdf, i, &err) != 0) {
            lines.push_back({err.Msg, err.ErrType, err.Offset});
        }
    }
    return lines;
}

// The engine's log is exactly one warning, and it holds `word`.
void ExpectOneWarningWith(Engine& engine, const std::string& word) {
    const std::vector<LogLine> log = LogLines(engine);
    std::string texts;
    for (const LogLine& line : log) {
        texts += line.text + "\n";
    }
    ASSERT_EQ(log.size(), 1u) << texts;
    EXPECT_EQ(log[0].type, KPDF_ERRTYPE_WARNING);
    EXPECT_NE(log[0].text.find(word), std::string::npos) << log[0].text;
}

// True when the last `count` bytes of a rendered gray page hold a pixel darker than `below`.
bool HasDarkPixels(const std::string& page, size_t count, unsigned char below) {
    const std::string pixels = page.substr(page.size() - std::min(page.size(), count));
    return std::any_of(pixels.begin(), pixels.end(),
                       [below](char p) { return static_cast<unsigned char>(p) < below; });
}

constexpr size_t kSomeOf8 = ~size_t{0};

struct RepairCase {
    const char* name;
    std::function<std::string(const std::string& folder)> source;
    size_t pages;             // pages written; 0: refused as not readable; kSomeOf8: 1 to 7
    const char* logWord;      // a text some log line holds, or nullptr
    size_t droppedPages = 0;  // error lines about pages left out
};

TEST(EngineRepair, DamagedSourcesAreRepairedOrRefusedWithOneLineEach) {
    const std::string deep = "/Unused " + std::string(600, '[') + std::string(600, ']');
    const RepairCase cases[] = {
        // Trailer lost, a catalog search that once took time quadratic in the matches.
        {"many catalog names without an object",
         [](const std::string&) {
             std::string data = "%PDF-1.4\n1 0 xobj\n";
             for (int i = 0; i < 50000; ++i) {
                 data += "/Catalog\n";
             }
             return data;
         },
         0, nullptr},
        // No catalog and no trailer: the pages found make a catalog of their own, with what they
        // inherited from their lost tree.
        {"no catalog, two pages in a tree without a root",
         [](const std::string&) {
             const std::string content = "0 0 1 rg 10 10 100 100 re f\n";
             return "%PDF-1.7\n"
                    "1 0 obj\n<< /Type /Pages /Kids [2 0 R 3 0 R] /Count 2 "
                    "/MediaBox [0 0 200 200] >>\nendobj\n"
                    "2 0 obj\n<< /Type /Page /Parent 1 0 R /Contents 4 0 R >>\nendobj\n"
                    "3 0 obj\n<< /Type /Page /Parent 1 0 R /Contents 4 0 R >>\nendobj\n"
                    "4 0 obj\n<< /Length " +
                    std::to_string(content.size()) + " >>\nstream\n" + content +
                    "\nendstream\nendobj\n";
         },
         2, "catalog is lost"},
        // Encrypted files cut short: decrypted when the encryption dictionary is still there,
        // refused when it is lost.
        {"encrypted, cut before the last cross-reference table",
         [](const std::string& folder) {
             return CutSource(folder, {.pages = 3, .encrypt = true, .ownerPassword = "owner"},
                              [](const std::string& d) { return d.rfind("\nxref") + 1; });
         },
         3, "trailer is missing"},
        {"encrypted, cut after its last page",
         [](const std::string& folder) {
             return CutSource(folder, {.pages = 3, .encrypt = true, .ownerPassword = "owner"},
                              [](const std::string& d) {
                                  return d.rfind('\n', d.rfind(" 0 obj", d.find("/Standard")));
                              });
         },
         0, nullptr},
        // Pages that cannot be read.
        {"null and missing pages in /Kids",
         [](const std::string&) { return TreePdf("3 0 R 9 0 R 4 0 R null", 4); }, 2,
         "rebuilt with 2 pages", 2},
        {"cut in the middle",
         [](const std::string& folder) {
             return CutSource(folder, {.pages = 8, .compress = false},
                              [](const std::string& d) { return d.size() / 2; });
         },
         kSomeOf8, "left out"},
        {"a page with deeply nested data in a key drawing does not use",
         [deep](const std::string&) { return TreePdf("3 0 R 4 0 R", 2, "", deep); }, 2,
         "nested too deeply"},
        {"compressed contents that break off",
         [](const std::string&) { return BrokenFlatePdf(0.6); }, 2, "damaged contents"},
        {"compressed contents damaged from their first byte",
         [](const std::string&) { return BrokenFlatePdf(1.0, "\x01\x02\x03\x04"); }, 0, nullptr},
        // Loops in the page tree.
        {"the tree node among its own kids",
         [](const std::string&) { return TreePdf("3 0 R 2 0 R 4 0 R", 2); }, 2, "refers back"},
        {"the catalog among the kids",
         [](const std::string&) { return TreePdf("3 0 R 1 0 R 4 0 R", 2); }, 2, "left out", 1},
        {"a loop through an inner node",
         [](const std::string&) {
             return TreePdf("6 0 R 4 0 R", 2, "", "", "",
                            {"<< /Type /Pages /Parent 2 0 R /Kids [3 0 R 2 0 R] /Count 1 >>"});
         },
         2, "refers back"},
        // Small faults that readers tolerate.
        {"a reference to the highest object number",
         [](const std::string&) { return TreePdf("3 0 R 4 0 R", 2, "/Foo 2147483647 0 R"); }, 2,
         "numbered afresh"},
        {"a file identifier that is not two strings",
         [](const std::string&) { return TreePdf("3 0 R 4 0 R", 2, "", "", "/ID [null (abc)]"); },
         2, "identifier"},
        // Cross-reference streams that qpdf cannot find.
        {"cross-reference stream, startxref 5 bytes late",
         [](const std::string& folder) { return ShiftedXrefStream(folder, {.pages = 4}, 5); }, 4,
         "cross-reference was rebuilt"},
        {"encrypted cross-reference stream, startxref 3 bytes early",
         [](const std::string& folder) {
             return ShiftedXrefStream(folder,
                                      {.pages = 4, .encrypt = true, .ownerPassword = "owner"}, -3);
         },
         4, "cross-reference was rebuilt"},
    };
    for (const RepairCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = NewFolder();
        const std::string source = folder + "/source.pdf";
        const std::string dest = folder + "/source_NEW.pdf";
        const std::string data = c.source(folder);
        WriteFile(source, data);

        Engine engine;
        const bool written = Convert(engine, source, dest);
        const std::vector<LogLine> log = LogLines(engine);
        std::set<std::string> texts;
        size_t dropped = 0;
        for (const LogLine& line : log) {
            EXPECT_TRUE(texts.insert(line.text).second) << "twice: " << line.text;
            EXPECT_EQ(line.text.find(folder), std::string::npos) << line.text;
            EXPECT_LT(line.offset, static_cast<int32_t>(data.size())) << line.text;
            if (line.type == KPDF_ERRTYPE_ERROR &&
                line.text.find("left out") != std::string::npos) {
                ++dropped;
            }
        }
        if (c.logWord != nullptr) {
            EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const LogLine& line) {
                return line.text.find(c.logWord) != std::string::npos;
            })) << c.logWord;
        }
        if (c.droppedPages != 0) {
            EXPECT_EQ(dropped, c.droppedPages);
        }
        if (c.pages == 0) {
            EXPECT_FALSE(written);
            EXPECT_FALSE(FileExists(dest));
            Engine again;
            EXPECT_EQ(OpenAndImport(again, source), KPDF_E_NOT_PDF);
            continue;
        }
        ASSERT_TRUE(written);
        std::string check;
        EXPECT_TRUE(QpdfCheckPasses(dest, &check)) << check;
        const size_t pages = ReadablePages(dest);
        if (c.pages != kSomeOf8) {
            EXPECT_EQ(pages, c.pages);
        } else {
            EXPECT_GT(pages, 0u);
            EXPECT_LT(pages, 8u);
            EXPECT_EQ(dropped, 8u - pages);
        }
    }
}

// Flate data of `data` in two blocks; `middle` is where the second starts, on a byte boundary.
struct TwoBlocks {
    std::string data;
    size_t middle = 0;
};

TwoBlocks Deflated(const std::string& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, Z_DEFAULT_COMPRESSION), Z_OK);
    std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const size_t half = data.size() / 2;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(half);
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    const size_t middle = z.total_out;
    z.avail_in = static_cast<uInt>(data.size() - half);
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return {out, middle};
}

std::string FlateStream(const std::string& dictionary, const std::string& data) {
    return "<< " + dictionary + " /Filter /FlateDecode /Length " + std::to_string(data.size()) +
           " >>\nstream\n" + data + "\nendstream";
}

enum class Damaged { Content, Image, Font, HexContent };

// A clean one-page file drawing many small squares, text in an embedded TrueType font and a
// gray image, each from Flate data; the data of the stream `which` is passed through `damage`.
// With HexContent, the content stream's Flate data is hex-encoded too, which qpdf decodes.
std::string PageWithDamagedStream(Damaged which, const std::function<void(TwoBlocks&)>& damage) {
    std::string content =
        "q 120 0 0 120 60 60 cm /Im1 Do Q\nBT /F1 20 Tf 10 20 Td (Damaged) Tj ET\n";
    for (int i = 0; i < 400; ++i) {
        content += std::to_string(5 + (i * 37) % 180) + " " + std::to_string(5 + (i * 53) % 180) +
                   " 4 4 re f\n";
    }
    std::string pixels;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            pixels += static_cast<char>((x * 4 + y * 2) % 256);
        }
    }
    std::string font = ReadFile(std::string("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    TwoBlocks streams[] = {Deflated(content), Deflated(pixels), Deflated(font)};
    const bool hex = which == Damaged::HexContent;
    damage(streams[hex ? 0 : static_cast<int>(which)]);
    std::string contentStream = FlateStream("", streams[0].data);
    if (hex) {
        std::string digits;
        for (unsigned char c : streams[0].data) {
            digits += "0123456789abcdef"[c >> 4];
            digits += "0123456789abcdef"[c & 15];
        }
        contentStream = "<< /Filter [/ASCIIHexDecode /FlateDecode] /Length " +
                        std::to_string(digits.size() + 1) + " >>\nstream\n" + digits +
                        ">\nendstream";
    }
    return PdfFromObjects(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources "
         "<< /XObject << /Im1 5 0 R >> /Font << /F1 6 0 R >> >> >>",
         contentStream,
         FlateStream("/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace "
                     "/DeviceGray /BitsPerComponent 8",
                     streams[1].data),
         "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FontDescriptor 7 0 R >>",
         "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 /FontBBox [-1021 -463 1793 "
         "1232] /ItalicAngle 0 /Ascent 928 /Descent -236 /CapHeight 729 /StemV 80 /FontFile2 "
         "8 0 R >>",
         FlateStream("/Length1 " + std::to_string(font.size()), streams[2].data)});
}

// The page rendered by pdftoppm in gray at 36 DPI.
std::string Rendered(const std::string& pdf) {
    const QString prefix = QString::fromStdString(pdf + "-page");
    QString output;
    EXPECT_EQ(RunProgram("pdftoppm",
                         {"-r", "36", "-gray", "-singlefile", QString::fromStdString(pdf), prefix},
                         &output),
              0)
        << output.toStdString();
    return ReadFile(prefix.toStdString() + ".pgm");
}

// Streams whose Flate data breaks off or is corrupt in a file that reads cleanly: the output is
// valid, keeps its page, draws what the source draws, and the log has one line for the stream.
TEST(EngineRepair, DamagedFlateDataInACleanFileKeepsWhatDecodes) {
    const auto cut = [](TwoBlocks& flate) { flate.data.resize(flate.data.size() * 6 / 10); };
    // A block header of a type that does not exist.
    const auto corrupt = [](TwoBlocks& flate) { flate.data[flate.middle] = '\x07'; };
    // A stray bracket in the middle of the text, and a checksum that does not match.
    const auto checksum = [](TwoBlocks& flate) {
        std::string text(1 << 20, '\0');
        uLongf size = static_cast<uLongf>(text.size());
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(text.data()), &size,
                             reinterpret_cast<const Bytef*>(flate.data.data()),
                             static_cast<uLong>(flate.data.size())),
                  Z_OK);
        text.resize(size);
        text.insert(text.find('\n', text.size() / 2) + 1, ") ");
        flate = Deflated(text);
        flate.data.back() ^= 1;
    };
    const struct {
        const char* name;
        Damaged which;
        std::function<void(TwoBlocks&)> damage;
        const char* logWord;
    } cases[] = {
        {"content stream cut", Damaged::Content, cut, "whole lines"},
        {"content stream corrupt", Damaged::Content, corrupt, "whole lines"},
        {"content stream failing its checksum", Damaged::Content, checksum, "left out"},
        {"image cut", Damaged::Image, cut, "Stream 5 0"},
        {"image corrupt", Damaged::Image, corrupt, "Stream 5 0"},
        {"font program cut", Damaged::Font, cut, "Stream 8 0"},
        {"font program corrupt", Damaged::Font, corrupt, "Stream 8 0"},
        {"hex-encoded content stream corrupt", Damaged::HexContent, corrupt, "whole lines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = NewFolder();
        const std::string source = folder + "/source.pdf";
        const std::string dest = folder + "/source_NEW.pdf";
        WriteFile(source, PageWithDamagedStream(c.which, c.damage));

        Engine engine;
        ASSERT_TRUE(Convert(engine, source, dest));
        ExpectOneWarningWith(engine, c.logWord);
        std::string check;
        EXPECT_TRUE(QpdfCheckPasses(dest, &check)) << check;
        EXPECT_EQ(ReadablePages(dest), 1u);
        const std::string page = Rendered(dest);
        EXPECT_EQ(page, Rendered(source));
        // 200 pt at 36 DPI: 100 x 100 gray pixels after the header.
        EXPECT_TRUE(HasDarkPixels(page, 10000, 128)) << "a blank page";
    }
}

// JPEG data of a 128 x 128 image, dark at the top and light at the bottom, in gray or colour
// (Qt's own encoder, baseline).
std::string JpegOfGradient(bool colour) {
    QImage image(128, 128, colour ? QImage::Format_RGB888 : QImage::Format_Grayscale8);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const int level = y * 2;
            image.setPixelColor(x, y, QColor(level, colour ? (level + x) / 2 : level, level));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "JPG", 90));
    return bytes.toStdString();
}

// A clean one-page file that draws only the JPEG image `jpeg` (object 5).
std::string PageWithJpeg(const std::string& jpeg, bool colour) {
    const std::string content = "q 120 0 0 120 40 40 cm /Im1 Do Q\n";
    return PdfFromObjects(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources "
         "<< /XObject << /Im1 5 0 R >> >> >>",
         "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
         "<< /Type /XObject /Subtype /Image /Width 128 /Height 128 /ColorSpace " +
             std::string(colour ? "/DeviceRGB" : "/DeviceGray") +
             " /BitsPerComponent 8 /Filter /DCTDecode /Length " + std::to_string(jpeg.size()) +
             " >>\nstream\n" + jpeg + "\nendstream"});
}

// JPEG data cut short or corrupt in the middle of a file that reads cleanly: the image is
// replaced by what decodes, so the output is valid and draws the image, with one log line;
// with the image work on (the image re-encoded anyway) and off (only the damage repaired).
TEST(EngineRepair, DamagedJpegDataInACleanFileKeepsWhatDecodes) {
    const auto cut = [](std::string& jpeg) { jpeg.resize(jpeg.size() * 6 / 10); };
    // A second frame header's marker in the middle of the coded data.
    const auto corrupt = [](std::string& jpeg) { jpeg.replace(jpeg.size() / 2, 2, "\xff\xc0"); };
    constexpr uint32_t kNoImageWork =
        kestrano::JobOptimizeFlags & ~(KPDF_OPT_SCALE_IMAGES | KPDF_OPT_RECOMPRESS_IMAGES);
    const struct {
        const char* name;
        std::function<void(std::string&)> damage;
        bool colour;
        uint32_t flags;
    } cases[] = {
        {"colour image cut, job's image work", cut, true, kestrano::JobOptimizeFlags},
        {"colour image corrupt, job's image work", corrupt, true, kestrano::JobOptimizeFlags},
        {"gray image cut, no image work", cut, false, kNoImageWork},
        {"colour image corrupt, no image work", corrupt, true, kNoImageWork},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = NewFolder();
        const std::string source = folder + "/source.pdf";
        const std::string dest = folder + "/source_NEW.pdf";
        std::string jpeg = JpegOfGradient(c.colour);
        c.damage(jpeg);
        WriteFile(source, PageWithJpeg(jpeg, c.colour));
        std::string check;
        ASSERT_FALSE(QpdfCheckPasses(source, &check)) << "the damage does not show";

        Engine engine;
        ASSERT_TRUE(Convert(engine, source, dest, c.flags));
        ExpectOneWarningWith(engine, "Image 5 0");
        EXPECT_TRUE(QpdfCheckPasses(dest, &check)) << check;
        EXPECT_EQ(ReadablePages(dest), 1u);
        // 200 pt at 36 DPI: 100 x 100 gray pixels after the header; the image's dark top rows
        // are where its data is whole.
        const std::string page = Rendered(dest);
        EXPECT_TRUE(HasDarkPixels(page, 10000, 64)) << "a blank page";
    }
}

// The output's bytes depend on the source only, not on the time of the run.
TEST(EngineRepair, TheSameSourceGivesTheSameBytes) {
    const std::string folder = NewFolder();
    const std::string source = folder + "/source.pdf";
    WriteFile(source, ShiftedXrefStream(folder, {.pages = 2}, 5));
    std::vector<std::string> outputs;
    for (int run = 0; run < 2; ++run) {
        if (run > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        }
        const std::string dest = folder + "/out" + std::to_string(run) + ".pdf";
        Engine engine;
        ASSERT_TRUE(Convert(engine, source, dest));
        outputs.push_back(ReadFile(dest));
    }
    EXPECT_EQ(outputs[0], outputs[1]);
}

}  // namespace
}  // namespace kestrano::test
