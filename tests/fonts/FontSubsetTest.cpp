// Re-subset fonts and dropped private data: pages rendered before and after are identical,
// the extracted text is identical, and fonts whose use is not certain stay whole.
#include <hb.h>
#include <zlib.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>

#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/EngineFixtures.h"
#include "support/TestSupport.h"

namespace kestrano::test {
namespace {

// Builds PDF documents with qpdf around real TrueType and CFF font files read through HarfBuzz,
// converts each with the engine, and compares the source with its copy. Font helpers chain as
// Program, then Descriptor, then SimpleFont or CidFont, so every dictionary's widths and codes
// match the embedded program. Resources, Form and AddPage place those fonts on pages, in forms and
// in annotation appearances. ConvertWithJob saves and converts into one folder, then
// ExpectSameLook renders both files with pdftoppm and mutool and compares pixels and pdftotext
// output, while ProgramsByFont reads the embedded programs back to judge subsetting. Other tests
// hand-assemble raw PDF bytes to check that private page data is dropped and that the copy takes
// the smaller file layout.
const std::string kFontFolder = "/usr/share/fonts/truetype/dejavu/";
// An OpenType font with CFF outlines (fonts-urw-base35).
const std::string kCffFont = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";

QPDFObjectHandle Parse(const std::string& text) {
    return QPDFObjectHandle::parse(text);
}

// Copies every byte of the buffer, embedded zeros included, because the length comes from getSize
// rather than from a terminator.
std::string Bytes(const std::shared_ptr<Buffer>& buffer) {
    return {reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize()};
}

// A TrueType font file and its glyphs, for building font dictionaries that match it.
class FontFile {
public:
    // A name without a slash is looked up in kFontFolder, while one with a slash, such as
    // kCffFont, is used as the full path. bytes_ is the first member, so it is filled before the
    // body hands its storage to HarfBuzz.
    explicit FontFile(const std::string& name)
        : bytes_(ReadFile((name.find('/') == std::string::npos ? kFontFolder : "") + name)) {
        // The blob borrows bytes_ in read-only mode with no release callback, so bytes_ must stay
        // unchanged for as long as blob_, face_ and font_ live.
        blob_ = hb_blob_create(bytes_.data(), static_cast<unsigned>(bytes_.size()),
                               HB_MEMORY_MODE_READONLY, nullptr, nullptr);
        // Face index 0, the first face in the file.
        face_ = hb_face_create(blob_, 0);
        font_ = hb_font_create(face_);
        // Units per em, the divisor Width uses to scale advances to the 1000-unit space of PDF
        // widths.
        upem_ = hb_face_get_upem(face_);
    }
    // Releases in reverse order of creation. bytes_ is destroyed only after this body runs, when
    // no HarfBuzz object still points into it.
    ~FontFile() {
        hb_font_destroy(font_);
        hb_face_destroy(face_);
        hb_blob_destroy(blob_);
    }
    // A copy would destroy the same HarfBuzz objects twice and would hold pointers into another
    // object's bytes_.
    FontFile(const FontFile&) = delete;
    FontFile& operator=(const FontFile&) = delete;

    const std::string& bytes() const { return bytes_; }
    // Maps a Unicode code point through the font's cmap to a glyph id. glyph starts at 0 and the
    // call's success flag is not checked.
    uint32_t Glyph(uint32_t unicode) const {
        hb_codepoint_t glyph = 0;
        hb_font_get_nominal_glyph(font_, unicode, &glyph);
        return glyph;
    }
    // Scales the horizontal advance to thousandths of an em with integer division. For example, an
    // advance of 1303 in a 2048-unit em gives 1303*1000/2048 = 636.
    int Width(uint32_t glyph) const {
        return static_cast<int>(hb_font_get_glyph_h_advance(font_, glyph) * 1000 / upem_);
    }

private:
    std::string bytes_;
    hb_blob_t* blob_;
    hb_face_t* face_;
    hb_font_t* font_;
    unsigned upem_;
};

// Wraps the whole font file in a stream. An OpenType program gets /Subtype /OpenType for a
// /FontFile3 stream, and a TrueType program gets /Length1, the unencoded length, for a /FontFile2
// stream. The flag must match the one later passed to Descriptor, which picks the key.
QPDFObjectHandle Program(QPDF& pdf, const FontFile& file, bool openType) {
    QPDFObjectHandle stream = QPDFObjectHandle::newStream(&pdf, file.bytes());
    if (openType) {
        stream.getDict().replaceKey("/Subtype", Parse("/OpenType"));
    } else {
        stream.getDict().replaceKey(
            "/Length1", QPDFObjectHandle::newInteger(static_cast<long long>(file.bytes().size())));
    }
    return stream;
}

// Builds an indirect descriptor with fixed metrics shared by every font here; /Flags 32 marks it
// nonsymbolic. /FontName is the key ProgramsByFont later stores the decoded program under.
QPDFObjectHandle Descriptor(QPDF& pdf, const std::string& name, QPDFObjectHandle program,
                            bool openType) {
    QPDFObjectHandle descriptor = Parse(
        "<< /Type /FontDescriptor /Flags 32 /FontBBox [-1000 -500 2000 1200] /ItalicAngle 0 "
        "/Ascent 900 /Descent -250 /CapHeight 700 /StemV 80 >>");
    descriptor.replaceKey("/FontName", QPDFObjectHandle::newName("/" + name));
    descriptor.replaceKey(openType ? "/FontFile3" : "/FontFile2", program);
    return pdf.makeIndirectObject(descriptor);
}

// A simple TrueType font with WinAnsi encoding over `program`.
QPDFObjectHandle SimpleFont(QPDF& pdf, const FontFile& file, const std::string& name,
                            QPDFObjectHandle program, const std::string& encoding = "") {
    // One width per code from 32 to 255, 224 entries, matching /FirstChar and /LastChar.
    QPDFObjectHandle widths = QPDFObjectHandle::newArray();
    for (int code = 32; code < 256; ++code) {
        // Each code is read as WinAnsi, decoded to UCS-4 and looked up in the font. A code WinAnsi
        // leaves undefined decodes to nothing and gets width 0. Widths are taken this way whatever
        // encoding the caller passes.
        const std::string utf8 = QUtil::win_ansi_to_utf8(std::string(1, static_cast<char>(code)));
        const auto unicode = QString::fromStdString(utf8).toUcs4();
        widths.appendItem(QPDFObjectHandle::newInteger(
            unicode.isEmpty() ? 0 : file.Width(file.Glyph(unicode[0]))));
    }
    // encoding is spliced into the parsed text, so it may be a name or a whole inline encoding
    // dictionary; empty means /WinAnsiEncoding.
    QPDFObjectHandle font = Parse(
        "<< /Type /Font /Subtype /TrueType /FirstChar 32 /LastChar 255 "
        "/Encoding " +
        (encoding.empty() ? std::string("/WinAnsiEncoding") : encoding) + " >>");
    font.replaceKey("/BaseFont", QPDFObjectHandle::newName("/" + name));
    font.replaceKey("/Widths", widths);
    font.replaceKey("/FontDescriptor", Descriptor(pdf, name, program, false));
    // Indirect, so several resource dictionaries can point at the same font object.
    return pdf.makeIndirectObject(font);
}

// A Type0 font with Identity-H over `program` and a ToUnicode map for `text`'s characters;
// `Show` gives the hex string that draws a text with it.
struct CidFont {
    // A reference, so a CidFont must not outlive the FontFile it was built from, because Show
    // looks glyphs up through it.
    const FontFile& file;
    // The indirect Type0 font, ready for a resource dictionary.
    QPDFObjectHandle font;

    CidFont(QPDF& pdf, const FontFile& f, const std::string& name, QPDFObjectHandle program,
            bool openType, const std::u32string& text, bool cffOutlines = false)
        : file(f) {
        std::set<uint32_t> glyphs;
        // The ToUnicode CMap with a two-byte code space, matching the four-digit codes Show
        // writes.
        std::string cmap =
            "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Test def "
            "/CMapType 2 def 1 begincodespacerange <0000> <FFFF> endcodespacerange\n";
        // Keyed by glyph id, so a repeated character, or two characters drawn by one glyph, give a
        // single entry, and the later character wins. The map also keeps entries in ascending
        // glyph order.
        std::map<uint32_t, char32_t> unicodes;
        for (char32_t ch : text) {
            unicodes[file.Glyph(ch)] = ch;
        }
        // The count before beginbfchar must equal the lines that follow, so it comes from the map
        // after duplicates collapsed.
        cmap += std::to_string(unicodes.size()) + " beginbfchar\n";
        QPDFObjectHandle widths = QPDFObjectHandle::newArray();
        // Each glyph adds a bfchar line from its code to its character and a /W entry "glyph
        // [width]". If 'A' were glyph 36 with width 684, the CMap would gain <0024> <0041> and /W
        // would gain 36 [684].
        for (const auto& [glyph, ch] : unicodes) {
            char line[40];
            std::snprintf(line, sizeof line, "<%04X> <%04X>\n", glyph, static_cast<unsigned>(ch));
            cmap += line;
            widths.appendItem(QPDFObjectHandle::newInteger(glyph));
            widths.appendItem(
                QPDFObjectHandle::newArray({QPDFObjectHandle::newInteger(file.Width(glyph))}));
        }
        cmap += "endbfchar endcmap CMapName currentdict /CMap defineresource pop end end\n";
        // With an /Identity CIDToGIDMap and Identity-H encoding, the two-byte code, the CID and
        // the glyph id are one number. That is why the CMap and /W are keyed by glyph id.
        QPDFObjectHandle cid = Parse(
            "<< /Type /Font /Subtype /CIDFontType2 /CIDToGIDMap /Identity /DW 1000 "
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> >>");
        cid.replaceKey("/BaseFont", QPDFObjectHandle::newName("/" + name));
        cid.replaceKey("/W", widths);
        if (cffOutlines) {  // the CID is the glyph id of outlines that are not CID-keyed
            cid.replaceKey("/Subtype", Parse("/CIDFontType0"));
            cid.removeKey("/CIDToGIDMap");
        }
        // openType picks /FontFile3 or /FontFile2, so it must match how program was built.
        cid.replaceKey("/FontDescriptor", Descriptor(pdf, name, program, openType));
        QPDFObjectHandle type0 = Parse("<< /Type /Font /Subtype /Type0 /Encoding /Identity-H >>");
        type0.replaceKey("/BaseFont", QPDFObjectHandle::newName("/" + name));
        type0.replaceKey("/DescendantFonts",
                         QPDFObjectHandle::newArray({pdf.makeIndirectObject(cid)}));
        // The ToUnicode stream is what lets pdftotext turn the glyph codes back into text.
        type0.replaceKey("/ToUnicode", QPDFObjectHandle::newStream(&pdf, cmap));
        font = pdf.makeIndirectObject(type0);
    }

    // Writes each character's glyph id as four hex digits in one hex string. With glyphs 43 and 76
    // for 'H' and 'i', "Hi" becomes <002B004C>. Characters should be among those given to the
    // constructor, or the ToUnicode map lacks them.
    std::string Show(const std::u32string& text) const {
        std::string hex = "<";
        for (char32_t ch : text) {
            char code[16];
            std::snprintf(code, sizeof code, "%04X", file.Glyph(ch));
            hex += code;
        }
        return hex + ">";
    }
};

// /Font is always present, empty when fonts is; /XObject is added only when xobjects has entries.
QPDFObjectHandle Resources(const std::map<std::string, QPDFObjectHandle>& fonts,
                           const std::map<std::string, QPDFObjectHandle>& xobjects = {}) {
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Font", QPDFObjectHandle::newDictionary(fonts));
    if (!xobjects.empty()) {
        resources.replaceKey("/XObject", QPDFObjectHandle::newDictionary(xobjects));
    }
    return resources;
}

// A form XObject with a page-sized /BBox; annotation appearances replace it with their own size.
QPDFObjectHandle Form(QPDF& pdf, const std::string& content, QPDFObjectHandle resources) {
    QPDFObjectHandle form = QPDFObjectHandle::newStream(&pdf, content);
    form.getDict().replaceKey("/Type", Parse("/XObject"));
    form.getDict().replaceKey("/Subtype", Parse("/Form"));
    form.getDict().replaceKey("/BBox", Parse("[0 0 595 842]"));
    form.getDict().replaceKey("/Resources", resources);
    return form;
}

// Appends an indirect page at the end of the page tree (false to addPage) and returns it, so
// callers can add /Annots or refer to the page.
QPDFObjectHandle AddPage(QPDF& pdf, QPDFObjectHandle contents, QPDFObjectHandle resources) {
    QPDFObjectHandle page =
        pdf.makeIndirectObject(Parse("<< /Type /Page /MediaBox [0 0 595 842] >>"));
    page.replaceKey("/Contents", contents);
    page.replaceKey("/Resources", resources);
    pdf.addPage(page, false);
    return page;
}

// Streams stay uncompressed, which the private-data test's final size comparison relies on.
void Save(QPDF& pdf, const std::string& path) {
    QPDFWriter writer(pdf, path.c_str());
    writer.setCompressStreams(false);
    writer.write();
}

// A non-zero exit fails the test with the tool's output attached, but the output is still returned
// and the caller goes on.
std::string Run(const QString& program, const QStringList& arguments) {
    QString output;
    EXPECT_EQ(RunProgram(program, arguments, &output), 0) << output.toStdString();
    return output.toStdString();
}

// Every page at 72 DPI as PPM files, in page order, by poppler and by MuPDF (they find a
// simple font's glyphs in different ways).
std::vector<std::string> RenderPages(const std::string& pdf) {
    // Output names start with the input's file name, so a source and a copy in one folder do not
    // collide: pdftoppm writes <pdf>-poppler-<n>.ppm and mutool writes <pdf>-mupdf-<n>.ppm.
    const std::string folder = pdf.substr(0, pdf.rfind('/'));
    const std::string stem = pdf.substr(pdf.rfind('/') + 1);
    Run("pdftoppm",
        {"-r", "72", QString::fromStdString(pdf), QString::fromStdString(pdf + "-poppler")});
    Run("mutool", {"draw", "-q", "-r", "72", "-o", QString::fromStdString(pdf + "-mupdf-%d.ppm"),
                   QString::fromStdString(pdf)});
    std::vector<std::string> pages;
    // Poppler pages come first, then MuPDF pages, so n pages yield 2n entries.
    for (const char* renderer : {"-poppler-", "-mupdf-"}) {
        std::vector<std::string> names;
        for (const std::string& name : FolderEntries(folder)) {
            // rfind at position 0 works as a starts-with test, keeping only this document's PPM
            // files.
            if (name.rfind(stem + renderer, 0) == 0 && name.size() > 4 &&
                name.substr(name.size() - 4) == ".ppm") {
                names.push_back(name);
            }
        }
        // Sorting by name gives page order while page numbers have a single digit, which holds for
        // the one- and two-page documents here.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            pages.push_back(ReadFile(folder + "/" + name));
        }
    }
    return pages;
}

// The text goes to <pdf>.txt beside the PDF; -layout keeps the spacing, so changed positions
// change the text too.
std::string ExtractText(const std::string& pdf) {
    Run("pdftotext",
        {"-layout", QString::fromStdString(pdf), QString::fromStdString(pdf + ".txt")});
    return ReadFile(pdf + ".txt");
}

// The decoded font programs of the output, by the font's /BaseFont name.
std::map<std::string, std::string> ProgramsByFont(const std::string& path,
                                                  std::set<QPDFObjGen>* streams = nullptr) {
    QPDF pdf;
    pdf.processFile(path.c_str());
    std::map<std::string, std::string> programs;
    // Scans every object rather than following fonts from pages, so programs reached only through
    // forms, annotations or form resources are found too.
    for (QPDFObjectHandle object : pdf.getAllObjects()) {
        if (!object.isDictionary() || !object.getKey("/Type").isNameAndEquals("/FontDescriptor")) {
            continue;
        }
        // A descriptor holds either key. Each program is decoded fully and stored under /FontName,
        // which Descriptor set equal to the font's name. A later descriptor with the same name
        // replaces an earlier one.
        for (const char* key : {"/FontFile2", "/FontFile3"}) {
            QPDFObjectHandle program = object.getKey(key);
            if (program.isStream()) {
                programs[object.getKey("/FontName").getName()] =
                    Bytes(program.getStreamData(qpdf_dl_all));
                // A set of object ids, so a program referenced by several descriptors counts once.
                if (streams != nullptr) {
                    streams->insert(program.getObjGen());
                }
            }
        }
    }
    return programs;
}

// The paths of the built source and of the engine's copy, both in the test's folder.
struct Converted {
    std::string source;
    std::string output;
};

// Builds a source with `build`, converts it with the job's flags; `valid`: the source passes
// qpdf's check, and so must the copy.
Converted ConvertWithJob(const std::string& folder, const std::function<void(QPDF&)>& build,
                         bool valid = true) {
    // emptyPDF gives a catalog and an empty page tree for build to fill.
    QPDF pdf;
    pdf.emptyPDF();
    build(pdf);
    Converted files{folder + "/source.pdf", folder + "/copy.pdf"};
    Save(pdf, files.source);
    Engine engine;
    // EXPECT rather than ASSERT, so a failed conversion is reported and the later checks on the
    // copy still run.
    EXPECT_TRUE(Convert(engine, files.source, files.output));
    // When valid is false the copy is not checked with qpdf; this is for sources that are broken
    // on purpose.
    EXPECT_TRUE(!valid || QpdfCheckPasses(files.output));
    return files;
}

// Compares both renderings page by page, byte for byte, and then the extracted text. The count
// ASSERTs stop before indexing if either renderer produced a different number of pages.
void ExpectSameLook(const Converted& files, size_t pages) {
    const std::vector<std::string> before = RenderPages(files.source);
    const std::vector<std::string> after = RenderPages(files.output);
    ASSERT_EQ(before.size(), 2 * pages);
    ASSERT_EQ(after.size(), 2 * pages);
    // For two pages, i = 3 reports page 3 % 2 + 1 = 2 under MuPDF, since 3 is not below 2.
    for (size_t i = 0; i < 2 * pages; ++i) {
        EXPECT_TRUE(before[i] == after[i]) << "page " << i % pages + 1 << " looks different to "
                                           << (i < pages ? "poppler" : "MuPDF");
    }
    EXPECT_EQ(ExtractText(files.source), ExtractText(files.output));
}

// Each use of a font is a different path the engine must follow: page content, a form the page
// runs, a form nested in it with no fonts of its own, an annotation appearance, and a text field
// with default resources.
TEST(FontSubset, EveryPlaceThatShowsTextKeepsItsGlyphs) {
    const std::string folder = NewFolder();
    // The size checks below compare each output program with these files' bytes.
    const FontFile sans("DejaVuSans.ttf"), serif("DejaVuSerif.ttf"), mono("DejaVuSansMono.ttf"),
        bold("DejaVuSans-Bold.ttf"), serifBold("DejaVuSerif-Bold.ttf"),
        field("DejaVuSansMono-Bold.ttf"), cffFont(kCffFont);
    // Each text is also given to its CidFont, so the ToUnicode map covers exactly the characters
    // drawn.
    const std::u32string cidText = U"CID-keyed: Quarz Ärger 123";
    const std::u32string openTypeText = U"OpenType: fjord Øre";
    const std::u32string cffText = U"CFF outlines: Ångström";
    const Converted files = ConvertWithJob(folder, [&](QPDF& pdf) {
        QPDFObjectHandle sansProgram = Program(pdf, sans, false);
        // sansProgram is passed to two fonts, so both descriptors name one stream, while SansCopy
        // gets its own stream holding the same bytes.
        QPDFObjectHandle simple = SimpleFont(pdf, sans, "Sans", sansProgram);
        // A second font on the same program, and one on an identical copy of it.
        QPDFObjectHandle sharing = SimpleFont(pdf, sans, "SansShared", sansProgram);
        QPDFObjectHandle copy = SimpleFont(pdf, sans, "SansCopy", Program(pdf, sans, false));
        const CidFont cid(pdf, serif, "Serif", Program(pdf, serif, false), false, cidText);
        // A TrueType file embedded as an OpenType /FontFile3 stream.
        const CidFont openType(pdf, mono, "Mono", Program(pdf, mono, true), true, openTypeText);
        // CFF outlines under CIDFontType0; the last argument drops /CIDToGIDMap.
        const CidFont cff(pdf, cffFont, "Nimbus", Program(pdf, cffFont, true), true, cffText, true);
        QPDFObjectHandle inForm = SimpleFont(pdf, bold, "Bold", Program(pdf, bold, false));
        QPDFObjectHandle inAnnot =
            SimpleFont(pdf, serifBold, "SerifBold", Program(pdf, serifBold, false));
        QPDFObjectHandle fieldFont =
            SimpleFont(pdf, field, "FieldFont", Program(pdf, field, false));

        // The nested form shows text with the font it inherits from the form that runs it.
        QPDFObjectHandle nested =
            Form(pdf, "BT 40 610 Td (Nested: inherited font xyz) Tj ET", Resources({}));
        // The outer form sets /B and then runs Fx2. The nested form's resources are empty, so its
        // text can reach a font only through the text state it inherits.
        QPDFObjectHandle outer =
            Form(pdf, "BT /B 18 Tf 40 640 Td (In a form: Wolken) Tj ET /Fx2 Do",
                 Resources({{"/B", inForm}}, {{"/Fx2", nested}}));
        // F5 draws a TJ array with a spacing number and F6 a string with escaped parentheses, so
        // arrays and escapes are both parsed.
        const std::string content =
            "BT /F1 20 Tf 40 780 Td (Simple TrueType: Hamburgefonstiv 0123) Tj ET\n"
            "BT /F2 20 Tf 40 740 Td " +
            cid.Show(cidText) +
            " Tj ET\n"
            "BT /F3 20 Tf 40 700 Td " +
            openType.Show(openTypeText) +
            " Tj ET\n"
            "/Fx1 Do\n"
            "BT /F5 16 Tf 40 560 Td [(Shared ) -200 (program)] TJ ET\n"
            "BT /F6 16 Tf 40 530 Td (Copy: \\(kept\\) once) Tj ET\n"
            "BT /F7 16 Tf 40 430 Td " +
            cff.Show(cffText) + " Tj ET\n";
        QPDFObjectHandle page1 = AddPage(pdf, QPDFObjectHandle::newStream(&pdf, content),
                                         Resources({{"/F1", simple},
                                                    {"/F2", cid.font},
                                                    {"/F3", openType.font},
                                                    {"/F5", sharing},
                                                    {"/F6", copy},
                                                    {"/F7", cff.font}},
                                                   {{"/Fx1", outer}}));
        // The appearance text uses an octal escape for a code above 127.
        QPDFObjectHandle appearance = Form(pdf, "BT /A 16 Tf 5 12 Td (Annotation: V\\366gel) Tj ET",
                                           Resources({{"/A", inAnnot}}));
        // The appearance's /BBox matches the 370 by 40 annotation rectangle.
        appearance.getDict().replaceKey("/BBox", Parse("[0 0 370 40]"));
        QPDFObjectHandle annot = pdf.makeIndirectObject(
            Parse("<< /Type /Annot /Subtype /Square /Rect [30 460 400 500] /F 4 >>"));
        annot.replaceKey("/AP", QPDFObjectHandle::newDictionary({{"/N", appearance}}));
        page1.replaceKey("/Annots", QPDFObjectHandle::newArray({annot}));

        // A text field: a form filler may type any character with its font.
        QPDFObjectHandle widgetLook =
            Form(pdf, "/Tx BMC BT /Helv 12 Tf 2 6 Td (Form text) Tj ET EMC",
                 Resources({{"/Helv", fieldFont}}));
        // The appearance's /BBox matches the 200 by 24 widget rectangle.
        widgetLook.getDict().replaceKey("/BBox", Parse("[0 0 200 24]"));
        QPDFObjectHandle widget = pdf.makeIndirectObject(
            Parse("<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Form text) /F 4 "
                  "/Rect [40 700 240 724] /DA (/Helv 12 Tf 0 g) >>"));
        widget.replaceKey("/AP", QPDFObjectHandle::newDictionary({{"/N", widgetLook}}));
        // Page two also uses the field's font in its own content.
        QPDFObjectHandle page2 = AddPage(
            pdf, QPDFObjectHandle::newStream(&pdf, "BT /Helv 14 Tf 40 780 Td (Page two) Tj ET"),
            Resources({{"/Helv", fieldFont}}));
        page2.replaceKey("/Annots", QPDFObjectHandle::newArray({widget}));
        // /P links the widget back to its page.
        widget.replaceKey("/P", page2);
        // The form's /DR names the field font, so a viewer may draw any typed value with it; the
        // test expects that font left whole.
        QPDFObjectHandle acroForm = Parse("<< /DA (/Helv 0 Tf 0 g) >>");
        acroForm.replaceKey("/Fields", QPDFObjectHandle::newArray({widget}));
        acroForm.replaceKey("/DR", Resources({{"/Helv", fieldFont}}));
        pdf.getRoot().replaceKey("/AcroForm", acroForm);
    });
    ExpectSameLook(files, 2);
    // Guards against both extractions being empty, which would let the equality in ExpectSameLook
    // pass with no text at all.
    EXPECT_NE(ExtractText(files.output).find("Hamburgefonstiv"), std::string::npos);

    std::set<QPDFObjGen> streams;
    const auto programs = ProgramsByFont(files.output, &streams);
    // The fonts expected to be subset; /FieldFont is left out because it must stay whole.
    const struct {
        const char* font;
        const FontFile& file;
    } subset[] = {{"/Sans", sans},           {"/SansShared", sans}, {"/SansCopy", sans},
                  {"/Serif", serif},         {"/Mono", mono},       {"/Bold", bold},
                  {"/SerifBold", serifBold}, {"/Nimbus", cffFont}};
    for (const auto& expected : subset) {
        ASSERT_EQ(programs.count(expected.font), 1u) << expected.font;
        // Subset means below a quarter of the full file's size.
        EXPECT_LT(programs.at(expected.font).size() * 4, expected.file.bytes().size())
            << expected.font << " was not subset";
    }
    // Fonts on one program and on a byte-identical copy of it must end with identical subsets.
    EXPECT_EQ(programs.at("/Sans"), programs.at("/SansShared"));
    EXPECT_EQ(programs.at("/Sans"), programs.at("/SansCopy"));
    // Seven streams: one for the three fonts on the sans program, plus serif, mono, CFF, bold,
    // serif bold and the field font.
    EXPECT_EQ(streams.size(), 7u) << "the three fonts on DejaVu Sans share one program";
    EXPECT_EQ(programs.at("/FieldFont"), field.bytes()) << "a form field's font stays whole";
}

// Every code of a simple font, under each way a viewer may map it to a glyph.
TEST(FontSubset, EveryCodeOfASimpleFontKeepsItsGlyph) {
    const FontFile sans("DejaVuSans.ttf");
    // The cases differ in how a code becomes a glyph; the Differences array renames codes 39 and
    // 96 and a run of codes from 128.
    const struct {
        const char* name;
        const char* encoding;  // "" : no /Encoding, a symbolic font
    } cases[] = {
        {"WinAnsi", "/WinAnsiEncoding"},
        {"MacRoman", "/MacRomanEncoding"},
        {"standard with differences",
         "<< /Differences [39 /quoteright 96 /quoteleft 128 /Euro /bullet /dagger /fi /fl "
         "/uni0416 /u1E9E /Lslash /zcaron /onehalf /minus /H /e] >>"},
        {"symbolic, no encoding", ""},
    };
    // TL 16 sets the leading, so each ' operator moves down 16 points before showing its string.
    std::string content = "BT /F1 14 Tf 16 TL 20 800 Td\n";
    for (int line = 0; line < 7; ++line) {
        content += "(";
        for (int code = 32 + line * 32; code < 64 + line * 32; ++code) {
            char escaped[16];
            // Octal escapes keep every code literal, parentheses and backslash included.
            std::snprintf(escaped, sizeof escaped, "\\%03o", code);
            content += escaped;
        }
        content += ") '\n";
    }
    content += "ET\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, so its files do not collide with other cases.
        const Converted files = ConvertWithJob(NewFolder(), [&](QPDF& pdf) {
            QPDFObjectHandle font =
                SimpleFont(pdf, sans, "Sans", Program(pdf, sans, false), c.encoding);
            // An empty encoding here means no /Encoding at all: the WinAnsi entry SimpleFont wrote
            // is removed and /Flags 4 marks the font symbolic.
            if (*c.encoding == 0) {
                font.removeKey("/Encoding");
                font.getKey("/FontDescriptor")
                    .replaceKey("/Flags", QPDFObjectHandle::newInteger(4));
            }
            AddPage(pdf, QPDFObjectHandle::newStream(&pdf, content), Resources({{"/F1", font}}));
        });
        // Half the full size is the limit here, looser than the quarter elsewhere, since the page
        // shows 224 codes.
        EXPECT_LT(ProgramsByFont(files.output).at("/Sans").size() * 2, sans.bytes().size());
        ExpectSameLook(files, 1);
    }
}

// A font with the one-line document around it; `setup` changes it so that the font's use is
// not certain.
struct WholeCase {
    // Shown by SCOPED_TRACE.
    const char* name;
    // Runs after the font and page exist and changes the document so the font's use is uncertain.
    std::function<void(QPDF&, QPDFObjectHandle page, QPDFObjectHandle font)> setup;
    // Passed to SimpleFont; empty means WinAnsi here, unlike the symbolic case of the previous
    // test.
    const char* encoding;
    // True when the program must shrink below a quarter of the file, false when it must equal the
    // file byte for byte.
    bool subset;
    // False skips the qpdf check of the copy.
    bool valid = true;
};

TEST(FontSubset, FontsWhoseUseIsNotCertainStayWhole) {
    const FontFile sans("DejaVuSans.ttf");
    // The glyph-name case maps code 72, the H of "Hello", to a name with a suffix, so the shown
    // code leads to a glyph name no list resolves.
    const WholeCase cases[] = {
        {"plain use (subset)", [](QPDF&, QPDFObjectHandle, QPDFObjectHandle) {}, "", true},
        {"a content stream that cannot be read",
         [](QPDF& pdf, QPDFObjectHandle page, QPDFObjectHandle) {
             // Declares Flate but holds plain text, so decoding fails. It is appended after the
             // readable content, and its case passes valid false.
             QPDFObjectHandle broken = QPDFObjectHandle::newStream(&pdf, "not flate data");
             broken.getDict().replaceKey("/Filter", Parse("/FlateDecode"));
             page.replaceKey("/Contents",
                             QPDFObjectHandle::newArray({page.getKey("/Contents"), broken}));
         },
         "", false, false},
        {"text shown before any font is set",
         [](QPDF& pdf, QPDFObjectHandle page, QPDFObjectHandle) {
             // Puts a stream with a Tj and no Tf ahead of the original content, so text is shown
             // while no font is set.
             page.replaceKey("/Contents",
                             QPDFObjectHandle::newArray(
                                 {QPDFObjectHandle::newStream(&pdf, "BT 40 700 Td (no font) Tj ET"),
                                  page.getKey("/Contents")}));
         },
         "", false},
        {"a glyph name no list here knows", [](QPDF&, QPDFObjectHandle, QPDFObjectHandle) {},
         "<< /BaseEncoding /WinAnsiEncoding /Differences [72 /H.swash] >>", false},
        {"named by the form's default resources",
         [](QPDF& pdf, QPDFObjectHandle, QPDFObjectHandle font) {
             // Only the form's default resources name the font, and /Fields is empty, so no field
             // shows it.
             pdf.getRoot().replaceKey("/AcroForm", QPDFObjectHandle::newDictionary(
                                                       {{"/Fields", QPDFObjectHandle::newArray()},
                                                        {"/DR", Resources({{"/Helv", font}})}}));
         },
         "", false},
    };
    for (const WholeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = NewFolder();
        const Converted files = ConvertWithJob(
            folder,
            [&](QPDF& pdf) {
                QPDFObjectHandle font =
                    SimpleFont(pdf, sans, "Sans", Program(pdf, sans, false), c.encoding);
                QPDFObjectHandle page = AddPage(
                    pdf, QPDFObjectHandle::newStream(&pdf, "BT /F1 20 Tf 40 780 Td (Hello) Tj ET"),
                    Resources({{"/F1", font}}));
                // setup runs last, so it can rework the contents or add to the catalog built
                // above.
                c.setup(pdf, page, font);
            },
            c.valid);
        // at throws if no descriptor named /Sans is found, and that fails the test.
        const std::string program = ProgramsByFont(files.output).at("/Sans");
        if (c.subset) {
            EXPECT_LT(program.size() * 4, sans.bytes().size());
        } else {
            EXPECT_EQ(program, sans.bytes());
        }
        ExpectSameLook(files, 1);
    }
}

// Where a table starts in a font file, from its table directory.
size_t TableOffset(const std::string& font, const char* tag) {
    // Reads a big-endian 32-bit value at a byte offset.
    auto read32 = [&](size_t at) {
        return static_cast<size_t>(static_cast<unsigned char>(font[at])) << 24 |
               static_cast<size_t>(static_cast<unsigned char>(font[at + 1])) << 16 |
               static_cast<size_t>(static_cast<unsigned char>(font[at + 2])) << 8 |
               static_cast<unsigned char>(font[at + 3]);
    };
    // The table count is the 16-bit field at offset 4, taken as the top half of a 32-bit read.
    const size_t tables = read32(4) >> 16;
    // Table records start at offset 12 and take 16 bytes each (tag, checksum, offset, length), so
    // the offset is at +8.
    for (size_t i = 0; i < tables; ++i) {
        if (font.compare(12 + i * 16, 4, tag) == 0) {
            return read32(12 + i * 16 + 8);
        }
    }
    // 0 means the tag was not found; callers ASSERT a non-zero result.
    return 0;
}

TEST(FontSubset, DamagedFontProgramsNeitherCrashNorGrow) {
    const FontFile sans("DejaVuSans.ttf");
    const std::string& whole = sans.bytes();
    const size_t cmap = TableOffset(whole, "cmap");
    ASSERT_GT(cmap, 0u);
    std::vector<std::pair<std::string, std::string>> damaged = {
        {"cut to its header", whole.substr(0, 100)},
        {"cut in its tables", whole.substr(0, whole.size() / 3)},
    };
    // In the cmap table a 4-byte header precedes 8-byte encoding records, whose last 4 bytes are
    // the subtable offset. This loop overwrites that offset in each of the first four records.
    std::string offsets = whole;
    for (size_t i = 0; i < 4; ++i) {
        offsets.replace(cmap + 4 + i * 8 + 4, 4, "\xff\xff\xff\xf0");
    }
    damaged.emplace_back("cmap subtables beyond the end", offsets);
    std::string segments = whole;
    segments.replace(cmap + 4 + 4, 4, "\0\0\0\x0c");  // first subtable at offset 12
    // Offset 12 is where the second encoding record began, so these 8 bytes replace it and become
    // the first subtable's opening fields.
    segments.replace(cmap + 12, 8, std::string("\0\x04\xff\xf0\0\0\xff\xfe", 8));
    damaged.emplace_back("a format 4 subtable with too many segments", segments);
    // Takes bytes by value and changes 300 bytes within [from, from + size). A multiply-and-add
    // step advances the seed; the bits above the lowest 8 pick the position and the top byte the
    // new value, so a seed damages the same bytes every run.
    auto flip = [](std::string bytes, size_t from, size_t size, unsigned seed) {
        for (int i = 0; i < 300; ++i) {
            seed = seed * 1103515245u + 12345u;
            bytes[from + (seed >> 8) % size] = static_cast<char>(seed >> 24);
        }
        return bytes;
    };
    for (unsigned seed = 1; seed <= 4; ++seed) {
        damaged.emplace_back("bytes changed at random, seed " + std::to_string(seed),
                             flip(whole, 0, whole.size(), seed));
    }
    // CFF outlines, read for a CID font: their top dictionary and the rest changed at random.
    const FontFile cffFont(kCffFont);
    // The tag has a trailing space because table tags are four bytes.
    const size_t cffTable = TableOffset(cffFont.bytes(), "CFF ");
    ASSERT_GT(cffTable, 0u);
    // The first case damages 80 bytes from the table's start, the second ends the file 40 bytes
    // into the table, and the third spreads changes over 4000 bytes.
    std::vector<std::pair<std::string, std::string>> damagedCff = {
        {"CFF header and top dictionary", flip(cffFont.bytes(), cffTable, 80, 7)},
        {"CFF cut short", cffFont.bytes().substr(0, cffTable + 40)},
        {"CFF outlines at random", flip(cffFont.bytes(), cffTable, 4000, 9)},
    };
    auto check = [&](const std::string& name, const std::string& bytes, bool cff) {
        SCOPED_TRACE(name);
        const std::string folder = NewFolder();
        const std::string source = folder + "/source.pdf";
        const std::string copy = folder + "/copy.pdf";
        QPDF pdf;
        pdf.emptyPDF();
        QPDFObjectHandle program = QPDFObjectHandle::newStream(&pdf, bytes);
        QPDFObjectHandle font;
        std::string text = "(Hello, world)";
        if (cff) {
            program.getDict().replaceKey("/Subtype", Parse("/OpenType"));
            // Glyph ids and widths come from the intact CFF file while program holds the damaged
            // bytes. Both branches name the font Sans, so the lookup below finds it.
            const CidFont cid(pdf, cffFont, "Sans", program, true, U"Hello", true);
            font = cid.font;
            text = cid.Show(U"Hello");
        } else {
            // /Length1 is the damaged length, so it matches the stream.
            program.getDict().replaceKey(
                "/Length1", QPDFObjectHandle::newInteger(static_cast<long long>(bytes.size())));
            font = SimpleFont(pdf, sans, "Sans", program);
        }
        AddPage(pdf, QPDFObjectHandle::newStream(&pdf, "BT /F1 20 Tf 40 780 Td " + text + " Tj ET"),
                Resources({{"/F1", font}}));
        Save(pdf, source);
        Engine engine;
        // An ASSERT returns only from the lambda, so the remaining cases still run.
        ASSERT_TRUE(Convert(engine, source, copy));
        EXPECT_TRUE(QpdfCheckPasses(copy));
        // Whatever the engine makes of a program it cannot read, the output program must not be
        // larger than the input.
        EXPECT_LE(ProgramsByFont(copy).at("/Sans").size(), bytes.size());
    };
    for (const auto& [name, bytes] : damaged) {
        check(name, bytes, false);
    }
    for (const auto& [name, bytes] : damagedCff) {
        check(name, bytes, true);
    }
}

TEST(PrivateData, PieceInfoAndThumbnailsGoTheRestStays) {
    const std::string folder = NewFolder();
    const std::string marker = "PRIVATE-ROUND-TRIP-DATA ";
    std::string privateData;
    // 2000 lines, each with the marker and a number that changes from line to line. The final size
    // check needs this data to make up most of the source.
    for (int i = 0; i < 2000; ++i) {
        privateData += marker + std::to_string(i * 7919 % 10007) + "\n";
    }
    const Converted files = ConvertWithJob(folder, [&](QPDF& pdf) {
        // Each call builds a new /PieceInfo with its own /Private stream, so the page and the form
        // carry separate copies.
        auto pieceInfo = [&] {
            QPDFObjectHandle info = Parse("<< /Drawing << /LastModified (D:20200101) >> >>");
            info.getKey("/Drawing")
                .replaceKey("/Private", QPDFObjectHandle::newStream(&pdf, privateData));
            return info;
        };
        QPDFObjectHandle form = Form(pdf, "0 0 1 rg 40 500 200 100 re f", Resources({}));
        form.getDict().replaceKey("/PieceInfo", pieceInfo());
        QPDFObjectHandle page =
            AddPage(pdf, QPDFObjectHandle::newStream(&pdf, "1 0 0 rg 40 700 200 100 re f /Fx Do"),
                    Resources({}, {{"/Fx", form}}));
        page.replaceKey("/PieceInfo", pieceInfo());
        page.replaceKey("/LastModified", QPDFObjectHandle::newString("D:20200101"));
        // 8 by 8 RGB samples followed by the marker, so a thumbnail left in the copy would be
        // caught by the marker search.
        QPDFObjectHandle thumb =
            QPDFObjectHandle::newStream(&pdf, std::string(8 * 8 * 3, '\x7f') + marker);
        thumb.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(8));
        thumb.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(8));
        thumb.getDict().replaceKey("/ColorSpace", Parse("/DeviceRGB"));
        thumb.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
        page.replaceKey("/Thumb", thumb);
        // The catalog gets metadata, a structure tree whose element points at the page, an outline
        // whose destination is the page, and optional content properties; the copy must keep all
        // of them.
        QPDFObjectHandle root = pdf.getRoot();
        QPDFObjectHandle xmp = QPDFObjectHandle::newStream(&pdf, "<?xpacket?><x:xmpmeta/>");
        xmp.getDict().replaceKey("/Type", Parse("/Metadata"));
        xmp.getDict().replaceKey("/Subtype", Parse("/XML"));
        root.replaceKey("/Metadata", xmp);
        root.replaceKey("/MarkInfo", Parse("<< /Marked true >>"));
        QPDFObjectHandle tree = pdf.makeIndirectObject(Parse("<< /Type /StructTreeRoot >>"));
        QPDFObjectHandle element = pdf.makeIndirectObject(Parse("<< /S /Figure >>"));
        element.replaceKey("/P", tree);
        element.replaceKey("/Pg", page);
        tree.replaceKey("/K", element);
        root.replaceKey("/StructTreeRoot", tree);
        QPDFObjectHandle outline = pdf.makeIndirectObject(Parse("<< /Title (Figures) >>"));
        outline.replaceKey("/Dest", QPDFObjectHandle::newArray({page, Parse("/Fit")}));
        QPDFObjectHandle outlines = pdf.makeIndirectObject(Parse("<< /Type /Outlines /Count 1 >>"));
        outline.replaceKey("/Parent", outlines);
        outlines.replaceKey("/First", outline);
        outlines.replaceKey("/Last", outline);
        root.replaceKey("/Outlines", outlines);
        root.replaceKey("/OCProperties", Parse("<< /OCGs [] /D << /Order [] >> >>"));
    });
    ExpectSameLook(files, 1);

    QPDF out;
    out.processFile(files.output.c_str());
    // Every stream in the copy is decoded at the generalized level and searched for the marker.
    for (QPDFObjectHandle object : out.getAllObjects()) {
        if (object.isStream()) {
            EXPECT_EQ(Bytes(object.getStreamData(qpdf_dl_generalized)).find(marker),
                      std::string::npos);
            EXPECT_FALSE(object.getDict().hasKey("/PieceInfo"));
        }
    }
    QPDFObjectHandle page = out.getAllPages().at(0);
    EXPECT_FALSE(page.hasKey("/PieceInfo"));
    EXPECT_FALSE(page.hasKey("/Thumb"));
    QPDFObjectHandle root = out.getRoot();
    for (const char* kept :
         {"/Metadata", "/StructTreeRoot", "/MarkInfo", "/Outlines", "/OCProperties"}) {
        EXPECT_TRUE(root.hasKey(kept)) << kept;
    }
    // The structure element's /Pg must still resolve to a page after conversion.
    EXPECT_TRUE(root.getKey("/StructTreeRoot").getKey("/K").getKey("/Pg").isPageObject());
    // Dropping the private streams must at least halve the file.
    EXPECT_LT(ReadFile(files.output).size() * 2, ReadFile(files.source).size());
}

// compressBound gives an upper bound on the output for any input. compress2 at level 9 writes the
// real length back into size, and the string is trimmed to it.
std::string Deflated(const std::string& plain) {
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
              reinterpret_cast<const Bytef*>(plain.data()), static_cast<uLong>(plain.size()), 9);
    packed.resize(size);
    return packed;
}

// A compact file as a careful producer writes it: the catalog and 2000 small objects in one
// compressed object stream (the engine's own layout needs twenty), a compressed
// cross-reference stream.
std::string CompactPdf() {
    constexpr int kNotes = 2000;
    // Object numbers: 1 catalog, 2 page tree, 3 page, 4 content, 5 the notes array, 6 to 2005 the
    // notes, 2006 the object stream, 2007 the cross-reference stream.
    const int notesArray = 5, firstNote = 6, objectStream = firstNote + kNotes;
    const int xref = objectStream + 1;
    std::vector<std::pair<int, std::string>> packedObjects;
    // The catalog's /Notes names this array, which keeps all 2000 notes reachable.
    std::string notes = "[";
    for (int i = 0; i < kNotes; ++i) {
        notes += std::to_string(firstNote + i) + " 0 R ";
    }
    packedObjects.emplace_back(1, "<< /Type /Catalog /Pages 2 0 R /Notes 5 0 R >>");
    packedObjects.emplace_back(notesArray, notes + "]");
    for (int i = 0; i < kNotes; ++i) {
        packedObjects.emplace_back(firstNote + i, "<< /Kind /Note /N " + std::to_string(i) +
                                                      " /Text (note number " +
                                                      std::to_string(i * 37 % 1000) + ") >>");
    }
    std::string header, objects;
    std::map<int, int> index;  // object number -> index in the object stream
    for (const auto& [number, text] : packedObjects) {
        // C++17 evaluates the right side of an assignment before the map inserts the key, so
        // positions start at 0: catalog 0, notes array 1, note i at i + 2.
        index[number] = static_cast<int>(index.size());
        // The header lists pairs of object number and offset, the offsets counted from the first
        // object, which is why /First is the header's length.
        header += std::to_string(number) + " " + std::to_string(objects.size()) + " ";
        objects += text + "\n";
    }
    const std::string packed = Deflated(header + objects);

    std::string pdf = "%PDF-1.5\n";
    // Byte offsets by object number; packed objects keep 0 here and are never read from this
    // vector.
    std::vector<size_t> offsets(static_cast<size_t>(xref + 1), 0);
    // Records the object's offset before appending it.
    auto add = [&](int number, const std::string& body) {
        offsets[static_cast<size_t>(number)] = pdf.size();
        pdf += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    };
    add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    add(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>");
    const std::string content = "0 0 1 rg 10 10 50 50 re f";
    add(4,
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    add(objectStream, "<< /Type /ObjStm /N " + std::to_string(packedObjects.size()) + " /First " +
                          std::to_string(header.size()) + " /Filter /FlateDecode /Length " +
                          std::to_string(packed.size()) + " >>\nstream\n" + packed + "\nendstream");
    std::string table;
    // One row for /W [1 4 2]: a type byte, a 4-byte big-endian second field and a 2-byte third
    // field, 7 bytes in all.
    auto entry = [&](int type, size_t field2, int field3) {
        table += static_cast<char>(type);
        for (int shift = 24; shift >= 0; shift -= 8) {
            table += static_cast<char>((field2 >> shift) & 0xFF);
        }
        table += static_cast<char>(field3 >> 8);
        table += static_cast<char>(field3 & 0xFF);
    };
    // The cross-reference stream is the next object added, so its own offset is the current size.
    const size_t xrefOffset = pdf.size();
    // Entry 0 is free, with generation 65535.
    entry(0, 0, 0xFFFF);
    // Type 2 rows give the object stream's number and the position in it, and type 1 rows give a
    // byte offset. Every number from 1 to 2007 is either packed or added directly, so each gets a
    // valid row.
    for (int number = 1; number <= xref; ++number) {
        if (index.count(number) != 0) {
            entry(2, static_cast<size_t>(objectStream), index[number]);
        } else {
            entry(1, number == xref ? xrefOffset : offsets[static_cast<size_t>(number)], 0);
        }
    }
    const std::string packedTable = Deflated(table);
    // The stream's dictionary also serves as trailer, hence /Root; /Size is one past the highest
    // object number.
    add(xref, "<< /Type /XRef /Size " + std::to_string(xref + 1) +
                  " /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length " +
                  std::to_string(packedTable.size()) + " >>\nstream\n" + packedTable +
                  "\nendstream");
    return pdf + "startxref\n" + std::to_string(xrefOffset) + "\n%%EOF\n";
}

// An empty page in three objects with a plain cross-reference table.
std::string TinyPdf() {
    const char* objects[] = {"<< /Type /Catalog /Pages 2 0 R >>",
                             "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"};
    std::string pdf = "%PDF-1.4\n";
    // The free entry for object 0 heads a table of four entries.
    std::string table = "xref\n0 4\n0000000000 65535 f \n";
    for (int i = 0; i < 3; ++i) {
        char line[32];
        // Each entry is exactly 20 bytes: a ten-digit offset, space, five-digit generation, space,
        // n, space, newline. The offset is taken before the object is appended.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", pdf.size());
        table += line;
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    // startxref points at the xref keyword, right after the last object.
    const size_t start = pdf.size();
    return pdf + table + "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(start) +
           "\n%%EOF\n";
}

// The size of `path` written again by qpdf with or without object streams.
size_t RewrittenSize(const std::string& path, bool objectStreams) {
    QPDF pdf;
    pdf.processFile(path.c_str());
    // Different names for the two modes, so both rewrites can sit side by side.
    const std::string out = path + (objectStreams ? ".generated.pdf" : ".plain.pdf");
    QPDFWriter writer(pdf, out.c_str());
    // Generate packs objects into object streams and disable writes a plain table. Streams are
    // neither compressed nor decoded, so only the layout differs from the copy.
    writer.setObjectStreamMode(objectStreams ? qpdf_o_generate : qpdf_o_disable);
    writer.setCompressStreams(false);
    writer.setDecodeLevel(qpdf_dl_none);
    writer.write();
    return ReadFile(out).size();
}

TEST(NeverLarger, TheCopyTakesTheSmallerLayout) {
    // smallerThanSource says whether the copy must also be no larger than the source.
    const struct {
        const char* name;
        std::string pdf;
        bool smallerThanSource;
    } cases[] = {
        // A few objects: a plain cross-reference table is smaller than object streams; the
        // document information the job adds cannot be left out.
        {"a tiny file", TinyPdf(), false},
        {"a file with one large object stream", CompactPdf(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = NewFolder();
        const std::string source = folder + "/source.pdf";
        const std::string copy = folder + "/copy.pdf";
        WriteFile(source, c.pdf);
        // The hand-built bytes must pass qpdf's check before the conversion result means anything.
        ASSERT_TRUE(QpdfCheckPasses(source));
        Engine engine;
        ASSERT_TRUE(Convert(engine, source, copy));
        EXPECT_TRUE(QpdfCheckPasses(copy));
        const size_t size = ReadFile(copy).size();
        // The same document in either layout is not smaller than the copy (the tolerance
        // covers the header comment qpdf may add).
        EXPECT_LE(size, std::min(RewrittenSize(copy, true), RewrittenSize(copy, false)) + 16);
        if (c.smallerThanSource) {
            EXPECT_LE(size, c.pdf.size());
        }
        QPDF pdf;
        pdf.processFile(copy.c_str());
        // The producer entry the job adds to the document information must be present in both
        // cases.
        EXPECT_EQ(pdf.getTrailer().getKey("/Info").getKey("/Producer").getUTF8Value(),
                  "Velquist Software");
    }
}

}  // namespace
}  // namespace kestrano::test
