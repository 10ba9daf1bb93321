// Crafted files against the image and stream work: nesting deep enough to overflow a stack
// that recursion would use, images whose declared size their data cannot fill, Flate data that
// inflates far past its stream, predictor rows of absurd width. Each must come out written and
// valid, with the hostile object as it was.
#include <gtest/gtest.h>
#include <zlib.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <string>
#include <vector>

#include "EngineFixtures.h"

namespace kestrano::test {
namespace {

QPDFObjectHandle Parse(const std::string& text) {
    return QPDFObjectHandle::parse(text);
}

// Compresses in one call at zlib's highest level. The buffer is sized by compressBound so
// compress2 always has room, and compress2 writes the real length back into `size`, which the
// resize keeps.
std::string Deflated(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 9);
    out.resize(size);
    return out;
}

// zlib data of `size` blanks, made a megabyte at a time.
std::string DeflatedBlanks(size_t size) {
    // Zero-initialising leaves zalloc, zfree and opaque null, so deflateInit uses zlib's default
    // allocators.
    z_stream z{};
    deflateInit(&z, 9);
    // One megabyte of blanks is fed again on every round, so memory stays at one chunk however
    // large `size` is. For 300 MiB that makes 300 rounds.
    const std::string chunk(size_t(1) << 20, ' ');
    std::string out;
    // Output is drained through this 64 KiB buffer after each deflate call and appended to `out`.
    unsigned char buffer[65536];
    // Each pass hands deflate the next piece of at most one chunk. When `size` is 0 the loop never
    // runs and the result is an empty string with no zlib stream in it.
    for (size_t left = size; left > 0 || z.avail_in > 0;) {
        const size_t n = std::min(left, chunk.size());
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        z.avail_in = static_cast<uInt>(n);
        left -= n;
        // Only the last piece is sent with Z_FINISH, so the stream gets its end marker exactly
        // once. Earlier pieces use Z_NO_FLUSH and let zlib buffer freely.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A buffer filled to the brim means deflate may have more output pending, so the loop
        // calls it again. A partly filled buffer means this piece, or the finish, is fully
        // written.
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(reinterpret_cast<char*>(buffer), sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
        // After Z_FINISH has been drained there is nothing left to feed, so the outer loop ends
        // here rather than testing `left` again.
        if (flush == Z_FINISH) {
            break;
        }
    }
    deflateEnd(&z);
    return out;
}

// A stream object whose data is stored as given, already encoded.
QPDFObjectHandle RawStream(QPDF& pdf, const std::string& dictionary, const std::string& data) {
    // The stream is stored with a null filter and null parameters, so qpdf writes the bytes
    // verbatim. The dictionary keys are copied only after that, so a /Filter given in `dictionary`
    // is not replaced by the null one and describes data that is already encoded.
    QPDFObjectHandle s = QPDFObjectHandle::newStream(&pdf);
    s.replaceStreamData(data, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    QPDFObjectHandle dict = Parse(dictionary);
    for (const std::string& key : dict.getKeys()) {
        s.getDict().replaceKey(key, dict.getKey(key));
    }
    return s;
}

// `extra` holds more dictionary entries; without a /Filter among them the data is Flate data.
QPDFObjectHandle GrayImage(QPDF& pdf, long long width, long long height, const std::string& data,
                           const std::string& extra = "") {
    // A /Filter in `extra`, as in the DCTDecode case, suppresses the default one. Width and height
    // are long long so sizes such as 2^30 print exactly.
    const std::string filter =
        extra.find("/Filter") == std::string::npos ? "/Filter /FlateDecode " : "";
    return RawStream(pdf,
                     "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) +
                         " /Height " + std::to_string(height) +
                         " /ColorSpace /DeviceGray /BitsPerComponent 8 " + filter + extra + " >>",
                     data);
}

// A 16 x 16 gray progressive JPEG whose frame header claims `width` x `height`.
std::string ProgressiveJpeg(int width, int height) {
    static const char hex[] =
        "ffd8ffe000104a46494600010100000100010000ffdb004300100b0c0e0c0a100e0d0e1211101318281a1816"
        "16183123251d283a333d3c3933383740485c4e404457453738506d51575f626768673e4d71797064785c65"
        "6763ffc2000b080010001001011100ffc400160001010100000000000000000000000000000405ffda0008"
        "01010000000185b6ffc4001510010100000000000000000000000000000013ffda0008010100010502924924"
        "ffc40014100100000000000000000000000000000020ffda0008010100063f021fffc40015100101000000"
        "00000000000000000000000071ffda0008010100013f2184210fffda0008010100000010ff00ffc4001410"
        "0100000000000000000000000000000020ffda0008010100013f10155fffd9";
    // The hex text is turned into bytes two digits at a time below.
    std::string jpeg;
    // Stops at the array's terminating null, so the hex text must hold an even number of digits.
    for (size_t i = 0; hex[i] != 0; i += 2) {
        jpeg += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    }
    // In a JPEG frame header the marker is followed by a two-byte length, a one-byte precision,
    // then height and width as big-endian 16-bit values. Those sit at offsets 5-6 and 7-8 from the
    // marker. Only the first progressive frame marker is rewritten.
    const size_t frame = jpeg.find("\xff\xc2");
    // For example, 32000 is 0x7D00, so the bytes become 0x7D and 0x00. The scan data still encodes
    // 16 x 16, so the declared size cannot be filled.
    jpeg[frame + 5] = char(height >> 8), jpeg[frame + 6] = char(height);
    jpeg[frame + 7] = char(width >> 8), jpeg[frame + 8] = char(width);
    return jpeg;
}

// Builds a form XObject that draws `content` with a single XObject resource, `name` mapped to
// `xobject`. The forms are chained by passing each new form the previous one.
QPDFObjectHandle Form(QPDF& pdf, const std::string& content, const std::string& name,
                      QPDFObjectHandle xobject) {
    QPDFObjectHandle form = QPDFObjectHandle::newStream(&pdf, content);
    form.getDict().replaceKey("/Type", Parse("/XObject"));
    form.getDict().replaceKey("/Subtype", Parse("/Form"));
    form.getDict().replaceKey("/BBox", Parse("[0 0 612 792]"));
    QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary({{name, xobject}});
    form.getDict().replaceKey("/Resources",
                              QPDFObjectHandle::newDictionary({{"/XObject", xobjects}}));
    return form;
}

// Appends a page after any existing ones. The second argument of addPage, false, means the page is
// not put first. Its content stream and XObject resources are the given ones.
void AddPage(QPDF& pdf, const std::string& content,
             const std::map<std::string, QPDFObjectHandle>& xobjects) {
    QPDFObjectHandle page =
        pdf.makeIndirectObject(Parse("<< /Type /Page /MediaBox [0 0 612 792] /Resources << >> >>"));
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
    page.getKey("/Resources").replaceKey("/XObject", QPDFObjectHandle::newDictionary(xobjects));
    QPDFPageDocumentHelper(pdf).addPage(page, false);
}

// qpdf_s_preserve writes the stream data as stored, so the crafted encoded bytes reach the source
// file unchanged instead of being decoded or recompressed.
void Write(QPDF& pdf, const std::string& path) {
    QPDFWriter w(pdf, path.c_str());
    w.setStreamDataMode(qpdf_s_preserve);
    w.write();
}

// The stream data and size entries of the output's first image XObject on page `page`.
struct ImageState {
    // Width and height are kept as their unparsed text so very large integers compare exactly.
    // `raw` holds the stored, still encoded bytes.
    std::string width, height, raw;
};

// Reopens the written file, takes the zero-based page `page`, and looks the image up by `name` in
// that page's XObject resources. An out-of-range page makes .at throw.
ImageState ImageOn(const std::string& path, int page, const std::string& name) {
    QPDF pdf;
    pdf.processFile(path.c_str());
    QPDFObjectHandle image = QPDFPageDocumentHelper(pdf)
                                 .getAllPages()
                                 .at(size_t(page))
                                 .getObjectHandle()
                                 .getKey("/Resources")
                                 .getKey("/XObject")
                                 .getKey(name);
    // Raw data is not decoded, so the comparisons below check the stored encoding byte for byte.
    auto raw = image.getRawStreamData();
    return {image.getDict().getKey("/Width").unparse(), image.getDict().getKey("/Height").unparse(),
            std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize())};
}

// Converts `source` through the engine's exports and checks the output.
void ConvertAndCheck(const std::string& source, const std::string& dest) {
    Engine engine;
    // An ASSERT inside a void helper only returns from the helper; the calling test goes on and
    // compares the images anyway.
    ASSERT_TRUE(Convert(engine, source, dest));
    std::string check;
    // `check` collects qpdf's report, which is printed only when the check fails.
    EXPECT_TRUE(QpdfCheckPasses(dest, &check)) << check;
}

TEST(EngineHostileInput, DeepChainsOfFormsAreLeftAsTheyAre) {
    // Form k draws form k+1, 20,000 deep; the last draws an image that the first page also
    // draws small. The image drawn past the walk's depth limit stays as it is.
    const std::string folder = NewFolder();
    QPDF pdf;
    pdf.emptyPDF();
    // 400 x 400 samples of one mid-level byte: 160,000 bytes at 8 bits per sample, exactly what
    // the image declares.
    const std::string samples(400 * 400, '\x80');
    QPDFObjectHandle image = pdf.makeIndirectObject(GrayImage(pdf, 400, 400, Deflated(samples)));
    // The innermost form scales the image to 500 units and draws it.
    QPDFObjectHandle next =
        pdf.makeIndirectObject(Form(pdf, "q 500 0 0 500 0 0 cm /Im Do Q", "/Im", image));
    // Each pass wraps the previous form in a new one that draws it as /F. After the loop `next` is
    // the outermost of 20,001 forms.
    for (int k = 0; k < 20000; ++k) {
        next = pdf.makeIndirectObject(Form(pdf, "/F Do", "/F", next));
    }
    // Page 0 draws the same image object directly at 10 units, so it is reachable both shallowly
    // and at the bottom of the chain.
    AddPage(pdf, "q 10 0 0 10 0 0 cm /Im Do Q", {{"/Im", image}});
    // The second page draws only the deep chain.
    AddPage(pdf, "/F Do", {{"/F", next}});
    const std::string source = folder + "/deep.pdf", dest = folder + "/deep_NEW.pdf";
    Write(pdf, source);
    ConvertAndCheck(source, dest);
    // Both reads look at page 0. The image is one shared object, so this also shows what was done
    // to the copy reached through the chain.
    const ImageState before = ImageOn(source, 0, "/Im"), after = ImageOn(dest, 0, "/Im");
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.raw, before.raw);
}

TEST(EngineHostileInput, ImagesWhoseDataCannotFillTheirSizeAreLeftAsTheyAre) {
    // In every case the declared size far exceeds what the data yields. 2^28 x 1 gray at 8 bits
    // needs 268,435,456 bytes, but the data inflates to 64. The predictor cases declare rows of
    // 2^26 and 2^31 - 1 columns over 64 zero bytes.
    const struct {
        const char* name;
        long long width, height;
        std::string extra;  // more dictionary entries
        std::string data;
    } cases[] = {
        {"2^28 x 1", 1LL << 28, 1, "", Deflated(std::string(64, '\x80'))},
        {"2^29 x 1", 1LL << 29, 1, "", Deflated(std::string(64, '\x80'))},
        {"1 x 2^30", 1, 1LL << 30, "", Deflated(std::string(64, '\x80'))},
        {"rows of PNG predictor 15", 1LL << 26, 4,
         "/DecodeParms << /Predictor 15 /Columns 67108864 >>", Deflated(std::string(64, '\0'))},
        {"predictor rows of 2^31 columns", 64, 64,
         "/DecodeParms << /Predictor 15 /Columns 2147483647 >>", Deflated(std::string(64, '\0'))},
        {"progressive JPEG of 32000 x 32000", 32000, 32000, "/Filter /DCTDecode",
         ProgressiveJpeg(32000, 32000)},
    };
    // Every case writes the same two file names in this folder, each overwriting the previous
    // case's files.
    const std::string folder = NewFolder();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QPDF pdf;
        pdf.emptyPDF();
        QPDFObjectHandle image =
            pdf.makeIndirectObject(GrayImage(pdf, c.width, c.height, c.data, c.extra));
        // The page draws the image into a 100 x 10 unit rectangle.
        AddPage(pdf, "q 100 0 0 10 0 0 cm /Im Do Q", {{"/Im", image}});
        const std::string source = folder + "/image.pdf", dest = folder + "/image_NEW.pdf";
        Write(pdf, source);
        ConvertAndCheck(source, dest);
        const ImageState before = ImageOn(source, 0, "/Im"), after = ImageOn(dest, 0, "/Im");
        EXPECT_EQ(after.width, before.width);
        EXPECT_EQ(after.height, before.height);
        EXPECT_EQ(after.raw, before.raw);
    }
}

TEST(EngineHostileInput, StreamsThatInflatePastTheCapKeepTheirBytes) {
    // Four content streams of 300 MB of blanks each; a small content stream beside them is
    // still recompressed.
    const std::string folder = NewFolder();
    QPDF pdf;
    pdf.emptyPDF();
    // The 300 MiB of blanks are compressed once and the same encoded bytes are reused for all four
    // streams.
    const std::string bomb = DeflatedBlanks(size_t(300) << 20);
    std::vector<QPDFObjectHandle> parts;
    // Four separate indirect streams share identical data, and each claims Flate.
    for (int k = 0; k < 4; ++k) {
        parts.push_back(pdf.makeIndirectObject(RawStream(pdf, "<< /Filter /FlateDecode >>", bomb)));
    }
    // 200 text lines make a content stream large enough that Flate shrinks it.
    std::string text = "BT /F1 12 Tf 72 700 Td ";
    for (int k = 0; k < 200; ++k) {
        text += "(line " + std::to_string(k) + ") Tj 0 -14 Td ";
    }
    // Created without a filter and written with qpdf_s_preserve, this stream stays uncompressed in
    // the source. A /FlateDecode filter in the output therefore comes from the engine.
    QPDFObjectHandle plain = pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, text + "ET"));
    parts.push_back(plain);
    // The page starts with an empty content stream, which is then replaced by the array of all
    // five parts in `parts` order.
    AddPage(pdf, "", {});
    QPDFPageDocumentHelper(pdf).getAllPages()[0].getObjectHandle().replaceKey(
        "/Contents", QPDFObjectHandle::newArray(parts));
    const std::string source = folder + "/bombs.pdf", dest = folder + "/bombs_NEW.pdf";
    Write(pdf, source);
    ConvertAndCheck(source, dest);

    QPDF out;
    out.processFile(dest.c_str());
    QPDFObjectHandle contents =
        QPDFPageDocumentHelper(out).getAllPages()[0].getObjectHandle().getKey("/Contents");
    // The parts keep their order, so indices 0-3 are the large streams and index 4 is the text
    // stream.
    ASSERT_EQ(contents.getArrayNItems(), 5);
    for (int k = 0; k < 4; ++k) {
        auto raw = contents.getArrayItem(k).getRawStreamData();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()),
                  bomb)
            << "part " << k;
    }
    // The small stream beside them was recompressed to Flate.
    EXPECT_TRUE(
        contents.getArrayItem(4).getDict().getKey("/Filter").isNameAndEquals("/FlateDecode"));
}

TEST(EngineHostileInput, CrossReferenceStreamsWithRowsLargerThanTheirDataAreReadWithoutThem) {
    // The cross-reference stream's predictor declares rows of 2^31 columns; qpdf would
    // allocate two such rows before reading a byte. The file's objects are found without it,
    // with a warning; a sound stream with 6 columns opens quietly.
    const std::string folder = NewFolder();
    // The first run declares 2^31 - 1 columns. The second declares 6, which matches the W array's
    // 1 + 4 + 1 bytes per entry.
    for (const long long columns : {2147483647LL, 6LL}) {
        SCOPED_TRACE(columns);
        std::string file = "%PDF-1.7\n";
        std::vector<size_t> offsets;
        for (const std::string& body :
             {std::string("<< /Type /Catalog /Pages 2 0 R >>"),
              std::string("<< /Type /Pages /Kids [3 0 R] /Count 1 >>"),
              std::string("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>")}) {
            // The offset is taken before "N 0 obj" is appended, so it points at the object's
            // start. Objects are numbered 1 to 3 by the count of offsets pushed so far.
            offsets.push_back(file.size());
            file += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
        }
        // The cross-reference stream is object 4, and its own offset becomes the fourth entry.
        const size_t xref = file.size();
        offsets.push_back(xref);
        // Rows of PNG "Up" predictor bytes: type 2, then the row's difference to the one above,
        // which for the first row is the row itself. W [1 4 1]: 6 bytes a row.
        std::string rows;
        // Starting from an all-zero row makes the first row's differences equal to the row itself.
        std::string previous(6, '\0');
        // offsets holds 4 entries, so this makes 5 rows, matching /Size 5. Row 0 stays all zero
        // for free object 0. Rows 1 to 4 are type 1 entries holding a 4-byte big-endian offset and
        // generation 0.
        for (size_t i = 0; i <= offsets.size(); ++i) {
            std::string row(6, '\0');
            if (i > 0) {
                const size_t offset = offsets[i - 1];
                row = {
                    '\x01', char(offset >> 24), char(offset >> 16), char(offset >> 8), char(offset),
                    '\0'};
            }
            // Tag byte 2 selects the PNG Up filter for this row.
            rows += '\x02';
            for (size_t k = 0; k < 6; ++k) {
                // The byte-wise difference wraps modulo 256 through the char conversion. For
                // example, offsets 9 and 60 in the low byte give 51.
                rows += char(row[k] - previous[k]);
            }
            previous = row;
        }
        const std::string data = Deflated(rows);
        // Predictor 12 is the PNG Up predictor. /Length is the real deflated size, and startxref
        // points at object 4.
        file +=
            "4 0 obj\n<< /Type /XRef /Size 5 /W [1 4 1] /Root 1 0 R /Filter /FlateDecode "
            "/DecodeParms << /Predictor 12 /Columns " +
            std::to_string(columns) + " >> /Length " + std::to_string(data.size()) +
            " >>\nstream\n" + data + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) +
            "\n%%EOF\n";
        const std::string source = folder + "/xref.pdf";
        WriteFile(source, file);
        Engine engine;
        const std::string dest = folder + "/xref_NEW.pdf";
        ASSERT_TRUE(Convert(engine, source, dest));
        EXPECT_TRUE(QpdfCheckPasses(dest));
        const std::vector<std::string> log = engine.Log();
        // The stream whose columns fit its data must open without any log entry.
        if (columns == 6) {
            EXPECT_TRUE(log.empty());
            continue;
        }
        ASSERT_FALSE(log.empty());
        // The oversized stream is skipped with a warning, and the first entry must mention the
        // cross-reference stream.
        EXPECT_NE(log.front().find("cross-reference stream"), std::string::npos) << log.front();
    }
}

}  // namespace
}  // namespace kestrano::test
