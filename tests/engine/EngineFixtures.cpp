/*
 * Builds source PDFs for the engine tests and drives the engine like the compression job. Sources
 * come either from qpdf, with optional catalog extras, Info entries and encryption, or from raw
 * text whose cross-reference table is computed here and can be deliberately shifted. OpenAndImport
 * replays the job's call order on an Engine, and Convert adds optimizing and writing on top of it.
 * The remaining functions convert std::string to the Qt types expected by the TestSupport helpers,
 * or between UTF-8 and the engine's UTF-16 text.
 */
#include "EngineFixtures.h"

#include <stdlib.h>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>

#include <QString>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "support/TestSupport.h"

namespace kestrano::test {

namespace {

QPDFObjectHandle Parse(const std::string& text) {
    return QPDFObjectHandle::parse(text);
}

// The string ' operator moves down by the 14-point leading before showing each line, so 40 lines
// starting at 760 end with a baseline at 760 − 40·14 = 200; page index 0 prints "Page 1".
std::string PageContent(int page, int lines) {
    std::string content = "BT /F1 11 Tf 14 TL 56 760 Td\n";
    for (int line = 0; line < lines; ++line) {
        content += "(Page " + std::to_string(page + 1) + ", line " + std::to_string(line + 1) +
                   ": the quick brown fox jumps over the lazy dog near the river bank.) '\n";
    }
    return content + "ET\n";
}

// Outline, annotations, a form field and the catalog parts that must survive an import.
void AddExtras(QPDF& pdf, std::vector<QPDFObjectHandle> pages) {
    QPDFObjectHandle root = pdf.getRoot();
    // The /Count of 2 matches the two items chained below through /First, /Next, /Prev and /Last.
    QPDFObjectHandle outlines = pdf.makeIndirectObject(Parse("<< /Type /Outlines /Count 2 >>"));
    QPDFObjectHandle first = pdf.makeIndirectObject(Parse("<< /Title (Chapter one) >>"));
    QPDFObjectHandle second = pdf.makeIndirectObject(Parse("<< /Title (Chapter two) >>"));
    first.replaceKey("/Parent", outlines);
    first.replaceKey("/Next", second);
    first.replaceKey("/Dest", QPDFObjectHandle::newArray({pages[0], Parse("/Fit")}));
    second.replaceKey("/Parent", outlines);
    second.replaceKey("/Prev", first);
    second.replaceKey("/Dest", QPDFObjectHandle::newArray({pages[1], Parse("/Fit")}));
    outlines.replaceKey("/First", first);
    outlines.replaceKey("/Last", second);
    root.replaceKey("/Outlines", outlines);

    QPDFObjectHandle link = pdf.makeIndirectObject(
        Parse("<< /Type /Annot /Subtype /Link /Rect [50 50 150 70] /Border [0 0 0] >>"));
    link.replaceKey("/Dest", QPDFObjectHandle::newArray({pages[1], Parse("/Fit")}));
    // The same indirect widget is listed both in page 1's /Annots and in /AcroForm /Fields, so it
    // is a field and an annotation at once.
    QPDFObjectHandle field =
        pdf.makeIndirectObject(Parse("<< /Type /Annot /Subtype /Widget /FT /Tx /T (customer) "
                                     "/Rect [50 100 250 120] /DA (/Helv 10 Tf 0 g) >>"));
    field.replaceKey("/P", pages[0]);
    // A non-ASCII value makes qpdf store a Unicode text string rather than plain PDFDocEncoding.
    field.replaceKey("/V", QPDFObjectHandle::newUnicodeString("Jürgen"));
    pages[0].replaceKey("/Annots", QPDFObjectHandle::newArray({link, field}));
    QPDFObjectHandle form = Parse("<< /DA (/Helv 0 Tf 0 g) >>");
    form.replaceKey("/Fields", QPDFObjectHandle::newArray({field}));
    root.replaceKey("/AcroForm", form);

    // Page index 0 is labelled in lowercase roman numerals; numbering restarts at index 1 in
    // decimal with the prefix "A-", so pages two and three read A-1 and A-2.
    root.replaceKey("/PageLabels", Parse("<< /Nums [0 << /S /r >> 1 << /S /D /P (A-) >>] >>"));
    QPDFObjectHandle attachment =
        QPDFObjectHandle::newStream(&pdf, "attached data that must come through unchanged");
    attachment.getDict().replaceKey("/Type", Parse("/EmbeddedFile"));
    QPDFObjectHandle fileSpec = Parse("<< /Type /Filespec /F (notes.txt) >>");
    fileSpec.replaceKey("/EF", QPDFObjectHandle::newDictionary({{"/F", attachment}}));
    // A name tree /Names array alternates keys and values, so the destination array appended next
    // is the value for the key "intro".
    QPDFObjectHandle names = Parse("<< /Dests << /Names [(intro)] >> >>");
    names.getKey("/Dests").getKey("/Names").appendItem(
        QPDFObjectHandle::newArray({pages[0], Parse("/Fit")}));
    names.replaceKey("/EmbeddedFiles", Parse("<< /Names [(notes.txt)] >>"));
    // The file specification becomes an indirect object and is added as the value for the key
    // "notes.txt".
    names.getKey("/EmbeddedFiles").getKey("/Names").appendItem(pdf.makeIndirectObject(fileSpec));
    root.replaceKey("/Names", names);
    QPDFObjectHandle xmp = QPDFObjectHandle::newStream(
        &pdf, "<?xpacket begin=''?><x:xmpmeta xmlns:x='adobe:ns:meta/'/><?xpacket end='w'?>");
    xmp.getDict().replaceKey("/Type", Parse("/Metadata"));
    xmp.getDict().replaceKey("/Subtype", Parse("/XML"));
    root.replaceKey("/Metadata", xmp);
    root.replaceKey("/OutputIntents", Parse("[<< /Type /OutputIntent /S /GTS_PDFA1 "
                                            "/OutputConditionIdentifier (sRGB IEC61966-2.1) >>]"));
    // The single layer is referenced both from /OCGs and from the default configuration's /ON
    // list.
    QPDFObjectHandle ocg = pdf.makeIndirectObject(Parse("<< /Type /OCG /Name (Layer) >>"));
    QPDFObjectHandle oc = Parse("<< /D << /Order [] >> >>");
    oc.replaceKey("/OCGs", QPDFObjectHandle::newArray({ocg}));
    oc.getKey("/D").replaceKey("/ON", QPDFObjectHandle::newArray({ocg}));
    root.replaceKey("/OCProperties", oc);
    root.replaceKey("/StructTreeRoot",
                    pdf.makeIndirectObject(Parse("<< /Type /StructTreeRoot /K [] >>")));
    root.replaceKey("/MarkInfo", Parse("<< /Marked true >>"));
}

}  // namespace

void WriteSourcePdf(const std::string& path, const SourceSpec& source) {
    QPDF pdf;
    // Starts from qpdf's empty document, a catalog with an empty page tree.
    pdf.emptyPDF();
    // One font object is shared by the resources of every page.
    QPDFObjectHandle font =
        pdf.makeIndirectObject(Parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
    QPDFPageDocumentHelper helper(pdf);
    std::vector<QPDFObjectHandle> pages;
    for (int i = 0; i < source.pages; ++i) {
        QPDFObjectHandle page = pdf.makeIndirectObject(
            Parse("<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << >> >> >>"));
        page.getKey("/Resources").getKey("/Font").replaceKey("/F1", font);
        page.replaceKey("/Contents",
                        QPDFObjectHandle::newStream(&pdf, PageContent(i, source.linesPerPage)));
        // false appends the page at the end, so pages keeps the document order that AddExtras
        // relies on.
        helper.addPage(page, false);
        pages.push_back(pdf.getAllPages().back());
    }
    if (source.extras) {
        AddExtras(pdf, pages);
    }
    // No /Info dictionary is written when the map is empty; each key gets its leading slash here.
    if (!source.info.empty()) {
        QPDFObjectHandle info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
        for (const auto& [key, value] : source.info) {
            info.replaceKey("/" + key, QPDFObjectHandle::newUnicodeString(value));
        }
        pdf.getTrailer().replaceKey("/Info", info);
    }
    // The qpdf compression level is static, so it stays set for every later Flate write in the
    // process, not only for this writer.
    Pl_Flate::setCompressionLevel(source.flateLevel);
    QPDFWriter writer(pdf, path.c_str());
    writer.setCompressStreams(source.compress);
    writer.setObjectStreamMode(source.objectStreams ? qpdf_o_generate : qpdf_o_disable);
    // R6 means AES-256 encryption with the given passwords; the remaining arguments set the
    // permissions.
    if (source.encrypt) {
        writer.setR6EncryptionParameters(source.userPassword.c_str(), source.ownerPassword.c_str(),
                                         true, false, true, true, true, false, qpdf_r3p_full, true);
    }
    writer.write();
}

std::string HandWrittenPdf(int xrefShift, const std::string& trailerExtra,
                           const std::vector<std::string>& extraObjects) {
    // Both pages reference this one content stream, object 5.
    const std::string content = "BT /F1 12 Tf 20 100 Td (Hello) Tj ET";
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 5 0 R >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 5 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"};
    // Extra objects are numbered from 6 onwards.
    objects.insert(objects.end(), extraObjects.begin(), extraObjects.end());
    return PdfFromObjects(objects, trailerExtra, xrefShift);
}

std::string PdfFromObjects(const std::vector<std::string>& objects, const std::string& trailerExtra,
                           int xrefShift) {
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Each offset is taken before the "N 0 obj" header, which is where a cross-reference entry
        // must point.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    // The subsection starts at object 0 and counts the free head entry, so three objects give "0
    // 4".
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char entry[32];
        // Each entry is exactly 20 bytes. A shift of 3 turns offset 9 into "0000000012", so every
        // in-use entry misses its object by the same amount.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset + xrefShift);
        out += entry;
    }
    // startxref stays unshifted, so the table itself is found while its entries are wrong; /Size
    // matches the subsection count.
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " +
           trailerExtra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

void WriteFile(const std::string& path, const std::string& data) {
    WriteFile(QString::fromStdString(path), QByteArray::fromStdString(data));
}

std::string ReadFile(const std::string& path) {
    return ReadFile(QString::fromStdString(path)).toStdString();
}

bool FileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const QByteArray& name : NamesIn(QByteArray::fromStdString(folder))) {
        names.push_back(name.toStdString());
    }
    return names;
}

std::string NewFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when it is set and non-empty, otherwise /tmp.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/engine-XXXXXX";
    // mkdtemp fills in the XXXXXX inside pattern's own buffer, so pattern is the created folder's
    // name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

Text16::Text16(const std::string& utf8) : text_(QString::fromStdString(utf8).toStdU16String()) {}

// A null pointer gives an empty string; otherwise the text is read up to its zero terminator.
std::string Utf8(const KPDF_WCHAR* text) {
    return text == nullptr
               ? std::string()
               : QString::fromUtf16(reinterpret_cast<const char16_t*>(text)).toStdString();
}

std::vector<std::string> Engine::Log() const {
    std::vector<std::string> messages;
    TPDFError err{};
    err.StructSize = sizeof err;
    for (int32_t i = 0; i < pdfGetErrLogMessageCount(pdf); ++i) {
        // Messages that cannot be fetched are skipped, so the result can hold fewer entries than
        // the reported count; a null Msg becomes an empty string.
        if (pdfGetErrLogMessage(pdf, i, &err) != 0) {
            messages.push_back(err.Msg != nullptr ? err.Msg : "");
        }
    }
    return messages;
}

int32_t OpenAndImport(Engine& engine, const std::string& source) {
    // Same order as the job: new document, Producer, both import flag sets, and only then the
    // open.
    pdfCreateNewPDFW(engine.pdf, Text16(""));
    pdfSetDocInfoW(engine.pdf, diProducer, Text16("Velquist Software"));
    pdfSetImportFlags(engine.pdf, kestrano::JobImportFlags);
    pdfSetImportFlags2(engine.pdf, kestrano::JobImportFlags2);
    const int32_t opened = pdfOpenImportFileW(engine.pdf, Text16(source), 0, "");
    if (opened < 0) {
        return opened;
    }
    // The import file is closed whether or not the import succeeded; the caller only sees the
    // import's result.
    const int32_t imported = pdfImportPDFFile(engine.pdf, 1, 1.0, 1.0);
    pdfCloseImportFile(engine.pdf);
    return imported;
}

bool Convert(Engine& engine, const std::string& source, const std::string& dest, uint32_t flags) {
    if (OpenAndImport(engine, source) < 0) {
        return false;
    }
    const TOptimizeParams params = kestrano::JobOptimizeParams();
    pdfOptimize(engine.pdf, flags, &params);
    // The short-circuit means the output is opened only when a document is open and closed only
    // after it was opened; any false step gives false.
    return pdfHaveOpenDoc(engine.pdf) != 0 && pdfOpenOutputFileW(engine.pdf, Text16(dest)) != 0 &&
           pdfCloseFile(engine.pdf) != 0;
}

bool QpdfCheckPasses(const std::string& path, std::string* output) {
    QString text;
    // Delegates to the QString overload and copies the qpdf output only when the caller asked for
    // it.
    const bool sound = QpdfCheckPasses(QString::fromStdString(path), &text);
    if (output != nullptr) {
        *output = text.toStdString();
    }
    return sound;
}

}  // namespace kestrano::test
