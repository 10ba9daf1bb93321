// Optimising and writing: recompressed streams, object streams, compression levels, dropped
// objects, and the output written through a temporary file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_DCT.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>

#include <csignal>
#include <random>

#include "EngineFixtures.h"

namespace kestrano::test {
namespace {

// The last startxref points at a cross-reference stream rather than a table.
bool HasXrefStream(const std::string& path) {
    // Reads the offset after the last "startxref", skipping the 9-character keyword; stoul skips
    // the whitespace before the digits. A table starts with "xref" at that offset, while a stream
    // starts with an object number.
    const std::string data = ReadFile(path);
    const size_t at = data.rfind("startxref");
    if (at == std::string::npos) {
        return false;
    }
    const size_t offset = std::stoul(data.substr(at + 9));
    // An offset past the end counts as no stream.
    return offset < data.size() && data.compare(offset, 4, "xref") != 0;
}

// Entries of type 2 are objects stored inside object streams.
bool HasObjectStreams(QPDF& pdf) {
    for (const auto& [og, entry] : pdf.getXRefTable()) {
        if (entry.getType() == 2) {
            return true;
        }
    }
    return false;
}

TEST(EngineOutput, TextDocumentsAreRecompressedWithObjectStreams) {
    const struct {
        const char* name;
        SourceSpec layout;
        // Each source is its own baseline: an uncompressed one must at least halve, while already
        // compressed ones may barely grow.
        double maxRatio;  // output size / source size
    } cases[] = {
        {"uncompressed", {.pages = 12, .compress = false}, 0.5},
        {"flate level 1", {.pages = 12, .flateLevel = 1}, 1.0},
        {"flate level 9 with object streams",
         {.pages = 12, .objectStreams = true, .flateLevel = 9},
         1.01},
        {"one short page", {.pages = 1, .linesPerPage = 1, .objectStreams = true}, 1.01},
    };
    const std::string folder = NewFolder();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = folder + "/source.pdf";
        const std::string dest = folder + "/source_NEW.pdf";
        WriteSourcePdf(source, c.layout);
        Engine engine;
        ASSERT_TRUE(Convert(engine, source, dest));
        std::string check;
        EXPECT_TRUE(QpdfCheckPasses(dest, &check)) << check;

        const auto sourceSize = static_cast<double>(ReadFile(source).size());
        const auto destSize = static_cast<double>(ReadFile(dest).size());
        // The job's Producer entry comes on top.
        EXPECT_LE(destSize, sourceSize * c.maxRatio + 64) << sourceSize << " -> " << destSize;
        QPDF out;
        out.processFile(dest.c_str());
        EXPECT_EQ(out.getAllPages().size(), static_cast<size_t>(c.layout.pages));
        // Object streams need a cross-reference stream, so both must be present in every case.
        EXPECT_TRUE(HasObjectStreams(out));
        EXPECT_TRUE(HasXrefStream(dest));
        for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(out).getAllPages()) {
            QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
            // Each page's /Contents is expected to be a single stream that now carries Flate with
            // non-empty data.
            EXPECT_TRUE(contents.getDict().getKey("/Filter").isNameAndEquals("/FlateDecode"));
            EXPECT_NE(contents.getStreamData()->getSize(), 0u);
        }
    }
}

std::string RandomBytes(size_t size) {
    // The fixed seed gives the same bytes on every run, and truncating to char keeps the low 8
    // bits. Random bytes do not compress, which the noisy Flate stream depends on.
    std::mt19937 random(42);
    std::string data(size, '\0');
    for (char& c : data) {
        c = static_cast<char>(random());
    }
    return data;
}

std::string Deflated(const std::string& data) {
    Pl_Buffer buffer("deflated");
    // finish flushes the deflater so the buffer receives the complete zlib stream.
    Pl_Flate flate("deflate", &buffer, Pl_Flate::a_deflate);
    flate.writeString(data);
    flate.finish();
    auto result = buffer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(result->getBuffer()), result->getSize());
}

// A small grey JPEG.
std::string Jpeg() {
    Pl_Buffer buffer("jpeg");
    // 8 x 8 pixels, one grayscale component; the 64 mid-level samples fill it exactly.
    Pl_DCT dct("dct", &buffer, 8, 8, 1, JCS_GRAYSCALE);
    dct.writeString(std::string(64, '\x80'));
    dct.finish();
    auto result = buffer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(result->getBuffer()), result->getSize());
}

// A source whose catalog lists streams under a private key, each with its data and filter.
void WriteStreamsPdf(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& streams) {
    QPDF pdf;
    pdf.emptyPDF();
    // One page makes the file a complete document beside the streams listed in the catalog.
    QPDFPageDocumentHelper(pdf).addPage(
        pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 99 99] >>")),
        false);
    QPDFObjectHandle list = QPDFObjectHandle::newArray();
    for (const auto& [data, dictionary] : streams) {
        QPDFObjectHandle stream = QPDFObjectHandle::newStream(&pdf, data);
        // The dictionary's entries are copied onto the stream, so /Filter names the encoding the
        // data already has.
        for (auto [key, value] : QPDFObjectHandle::parse(dictionary).ditems()) {
            stream.getDict().replaceKey(key, value);
        }
        list.appendItem(stream);
    }
    pdf.getRoot().replaceKey("/TestStreams", list);
    QPDFWriter writer(pdf, path.c_str());
    // No compression and no decoding on writing, so the source holds each stream's bytes and
    // filter exactly as given.
    writer.setCompressStreams(false);
    writer.setDecodeLevel(qpdf_dl_none);
    writer.write();
}

TEST(EngineOutput, StreamsTakeFlateOnlyWhereItIsSmaller) {
    const std::string text(4000, 'a');
    const std::string noise = RandomBytes(3000);
    const std::vector<std::pair<std::string, std::string>> streams = {
        {Jpeg(), "<< /Filter /DCTDecode >>"},
        {"jpx data", "<< /Filter /JPXDecode >>"},
        {"ccitt data", "<< /Filter /CCITTFaxDecode >>"},
        {"<x:xmpmeta " + text + "/>", "<< /Type /Metadata /Subtype /XML >>"},
        {Deflated(noise), "<< /Filter /FlateDecode >>"},  // recompressing gains nothing
        {"x", "<< >>"},                                   // too small to gain
        {text, "<< >>"},
        {QUtil::hex_encode(text) + ">", "<< /Filter /ASCIIHexDecode >>"},
    };
    const std::string folder = NewFolder();
    const std::string source = folder + "/streams.pdf";
    const std::string dest = folder + "/streams_NEW.pdf";
    WriteStreamsPdf(source, streams);
    Engine engine;
    ASSERT_TRUE(Convert(engine, source, dest, kStructuralFlags));
    std::string check;
    EXPECT_TRUE(QpdfCheckPasses(dest, &check)) << check;

    QPDF in;
    in.processFile(source.c_str());
    QPDF out;
    out.processFile(dest.c_str());
    std::vector<QPDFObjectHandle> before = in.getRoot().getKey("/TestStreams").getArrayAsVector();
    std::vector<QPDFObjectHandle> after = out.getRoot().getKey("/TestStreams").getArrayAsVector();
    ASSERT_EQ(after.size(), streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE(streams[i].second);
        // The first six streams must come through untouched: image codecs, XML metadata, noise
        // Flate cannot shrink, and a single byte. The last two, plain text and ASCIIHex of the
        // same text, gain from Flate.
        const bool kept = i < 6;
        // An empty raw stream is turned into an empty string without reading its buffer.
        const std::string raw =
            after[i].getRawStreamData()->getSize() == 0
                ? std::string()
                : std::string(
                      reinterpret_cast<const char*>(after[i].getRawStreamData()->getBuffer()),
                      after[i].getRawStreamData()->getSize());
        if (kept) {
            EXPECT_EQ(raw, streams[i].first);
            EXPECT_EQ(after[i].getDict().getKey("/Filter").unparse(),
                      before[i].getDict().getKey("/Filter").unparse());
        } else {
            EXPECT_TRUE(after[i].getDict().getKey("/Filter").isNameAndEquals("/FlateDecode"));
            // 4000 repeated letters deflate to well under 100 bytes. Decoding gives back the text,
            // so the ASCIIHex layer was removed rather than kept under Flate.
            EXPECT_LT(raw.size(), 100u);
            EXPECT_EQ(after[i].getStreamData()->getSize(), text.size());
        }
    }
}

TEST(EngineOutput, CompressionLevels) {
    const std::string folder = NewFolder();
    const std::string source = folder + "/plain.pdf";
    WriteSourcePdf(source, {.pages = 6, .compress = false});
    std::map<int32_t, size_t> sizes;
    // Each level writes its own file from the same uncompressed six-page source.
    for (int32_t level : {clNone, clFastest, clDefault, clMax}) {
        SCOPED_TRACE(level);
        const std::string dest = folder + "/level" + std::to_string(level) + ".pdf";
        Engine engine;
        ASSERT_EQ(pdfSetCompressionLevel(engine.pdf, level), 1);
        ASSERT_TRUE(Convert(engine, source, dest));
        std::string check;
        EXPECT_TRUE(QpdfCheckPasses(dest, &check)) << check;
        QPDF out;
        out.processFile(dest.c_str());
        QPDFObjectHandle page = out.getAllPages()[0];
        QPDFObjectHandle contents = page.getKey("/Contents");
        // clNone writes content streams without a filter; every other level applies one.
        EXPECT_EQ(contents.getDict().hasKey("/Filter"), level != clNone);
        sizes[level] = ReadFile(dest).size();
    }
    // The fastest level must at least halve the size, and the maximum level must be no larger than
    // the fastest.
    EXPECT_LT(sizes[clFastest], sizes[clNone] / 2);
    EXPECT_LE(sizes[clMax], sizes[clFastest]);
    Engine engine;
    // Levels outside the named ones, such as 4 and -1, are refused with 0.
    EXPECT_EQ(pdfSetCompressionLevel(engine.pdf, 4), 0);
    EXPECT_EQ(pdfSetCompressionLevel(engine.pdf, -1), 0);
}

TEST(EngineOutput, UnreferencedObjectsGoOnlyWithTheirFlag) {
    const std::string marker = "UNREFERENCED-OBJECT-MARKER";
    const std::string folder = NewFolder();
    const std::string source = folder + "/unused.pdf";
    // The extra stream holds a recognisable marker and nothing references it.
    WriteFile(source, HandWrittenPdf(0, "",
                                     {"<< /Length " + std::to_string(marker.size()) +
                                      " >>\nstream\n" + marker + "\nendstream"}));
    for (const bool remove : {true, false}) {
        SCOPED_TRACE(remove);
        const std::string dest = folder + "/out.pdf";
        const uint32_t flags = KPDF_OPT_OBJECT_STREAMS | (remove ? KPDF_OPT_REMOVE_UNUSED : 0);
        Engine engine;
        ASSERT_TRUE(Convert(engine, source, dest, flags));
        // The marker disappears exactly when KPDF_OPT_REMOVE_UNUSED is set; object streams alone
        // keep it.
        EXPECT_EQ(ReadFile(dest).find(marker) == std::string::npos, remove);
    }
}

TEST(EngineOutput, ExistingFileIsReplacedWhole) {
    const std::string folder = NewFolder();
    const std::string source = folder + "/a.pdf";
    const std::string dest = folder + "/a_NEW.pdf";
    WriteSourcePdf(source, {.pages = 4});
    WriteFile(dest, "the previous output");
    Engine engine;
    ASSERT_TRUE(Convert(engine, source, dest));
    EXPECT_TRUE(QpdfCheckPasses(dest));
    // Only the source and the replaced output remain, so no temporary file is left beside them.
    EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"a.pdf", "a_NEW.pdf"}));
    // Closing the file also ends the document.
    EXPECT_EQ(pdfHaveOpenDoc(engine.pdf), 0);
}

TEST(EngineOutput, OutputOverItsOwnSource) {
    const std::string folder = NewFolder();
    const std::string source = folder + "/same.pdf";
    WriteSourcePdf(source, {.pages = 5, .compress = false, .extras = true});
    const size_t before = ReadFile(source).size();
    Engine engine;
    // Source and destination are the same path; the file is overwritten only after the source has
    // been read.
    ASSERT_TRUE(Convert(engine, source, source));
    std::string check;
    EXPECT_TRUE(QpdfCheckPasses(source, &check)) << check;
    // The uncompressed source shrinks, which shows the new file replaced the old one.
    EXPECT_LT(ReadFile(source).size(), before);
    QPDF out;
    out.processFile(source.c_str());
    EXPECT_EQ(out.getAllPages().size(), 5u);
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"same.pdf"});
}

TEST(EngineOutput, UnwritableOutputsAreRefusedAndLeftAlone) {
    const std::string folder = NewFolder();
    const std::string source = folder + "/a.pdf";
    WriteSourcePdf(source, {.pages = 2});
    // A directory with the output's name, holding a file whose contents must survive.
    mkdir((folder + "/taken.pdf").c_str(), 0755);
    WriteFile(folder + "/taken.pdf/inside", "kept");
    // Refused: a missing parent folder, an existing directory, an empty path and a path ending in
    // a slash.
    std::vector<std::string> refused = {folder + "/missing/out.pdf", folder + "/taken.pdf", "",
                                        folder + "/"};
    // The read-only folder is tried only without root, since root can write there anyway.
    if (geteuid() != 0) {  // permissions do not stop root
        mkdir((folder + "/readonly").c_str(), 0555);
        refused.push_back(folder + "/readonly/out.pdf");
    }
    // A snapshot of the folder, so any stray file left by a refused output would show up below.
    const auto entries = FolderEntries(folder);
    for (const std::string& dest : refused) {
        SCOPED_TRACE(dest);
        Engine engine;
        ASSERT_GE(OpenAndImport(engine, source), 0);
        // Opening the output fails, the following close fails as well, and each attempt logs.
        EXPECT_EQ(pdfOpenOutputFileW(engine.pdf, Text16(dest)), 0);
        EXPECT_EQ(pdfCloseFile(engine.pdf), 0);
        EXPECT_FALSE(engine.Log().empty());
    }
    EXPECT_EQ(FolderEntries(folder), entries);
    EXPECT_EQ(ReadFile(folder + "/taken.pdf/inside"), "kept");
}

TEST(EngineOutput, FailedWriteKeepsThePreviousFile) {
    const std::string folder = NewFolder();
    const std::string source = folder + "/big.pdf";
    const std::string dest = folder + "/big_NEW.pdf";
    WriteSourcePdf(source, {.pages = 30});
    WriteFile(dest, "the previous output");

    Engine engine;
    ASSERT_GE(OpenAndImport(engine, source), 0);
    const TOptimizeParams params = kestrano::JobOptimizeParams();
    ASSERT_EQ(pdfOptimize(engine.pdf, kJobFlags, &params), 1);
    ASSERT_EQ(pdfOpenOutputFileW(engine.pdf, Text16(dest)), 1);
    // Writes past 4 KiB fail with EFBIG while the limit holds.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ makes an oversized write fail with EFBIG instead of ending the process.
    const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const int32_t closed = pdfCloseFile(engine.pdf);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedSignal);

    // The failed write reports 0, leaves the previous file and no temporary beside it, ends the
    // document, and logs an error as its last entry.
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(ReadFile(dest), "the previous output");
    EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"big.pdf", "big_NEW.pdf"}));
    EXPECT_EQ(pdfHaveOpenDoc(engine.pdf), 0);
    TPDFError err{};
    err.StructSize = sizeof err;
    ASSERT_EQ(pdfGetErrLogMessage(engine.pdf, pdfGetErrLogMessageCount(engine.pdf) - 1, &err), 1);
    EXPECT_EQ(err.ErrType, KPDF_ERRTYPE_ERROR);
}

TEST(EngineOutput, NothingIsLeftBehindWithoutCloseFile) {
    const std::string folder = NewFolder();
    const std::string source = folder + "/a.pdf";
    WriteSourcePdf(source, {.pages = 2});
    {
        Engine engine;
        ASSERT_GE(OpenAndImport(engine, source), 0);
        // Opening the output creates nothing visible, so an engine destroyed without pdfCloseFile
        // leaves only the source.
        ASSERT_EQ(pdfOpenOutputFileW(engine.pdf, Text16(folder + "/never.pdf")), 1);
        // The temporary file has no name where the file system allows (this one does).
        EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"a.pdf"});
    }
    {
        Engine engine;
        ASSERT_GE(OpenAndImport(engine, source), 0);
        ASSERT_EQ(pdfOpenOutputFileW(engine.pdf, Text16(folder + "/never.pdf")), 1);
        // pdfFreePDF drops the pending output, so the close after it has nothing to write and
        // returns 0.
        ASSERT_EQ(pdfFreePDF(engine.pdf), 1);
        EXPECT_EQ(pdfCloseFile(engine.pdf), 0);
    }
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"a.pdf"});
}

TEST(EngineOutput, OptimizeNeedsADocumentAndAWholeRecord) {
    Engine engine;
    TOptimizeParams params = kestrano::JobOptimizeParams();
    // Refused without a document, with a null record, and with a StructSize of 48 instead of the
    // full size; only the full record is accepted.
    EXPECT_EQ(pdfOptimize(engine.pdf, kJobFlags, &params), 0);
    ASSERT_EQ(pdfCreateNewPDFW(engine.pdf, Text16("")), 1);
    EXPECT_EQ(pdfOptimize(engine.pdf, kJobFlags, nullptr), 0);
    params.StructSize = 48;
    EXPECT_EQ(pdfOptimize(engine.pdf, kJobFlags, &params), 0);
    params.StructSize = sizeof params;
    EXPECT_EQ(pdfOptimize(engine.pdf, kJobFlags, &params), 1);
}

}  // namespace
}  // namespace kestrano::test
