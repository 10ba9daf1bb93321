// The image work on generated PDFs: images of known patterns go through the engine's image
// work and a write; their pages are rendered before and after and compared numerically.
#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdlib>

#include "ImageFixtures.h"
#include "engine/StreamData.h"

namespace kestrano::test {
namespace {

using kpdf::BufferBytes;

// Fixture shared by every test here: each test gets its own temporary folder, where in.pdf holds
// the input as written and out.pdf holds the result that result_ is loaded from.
class ImageWork : public ::testing::Test {
protected:
    QString Path(const QString& name) const { return dir_.filePath(name); }

    // Writes the fixture, runs the image work on it and reopens the result.
    void Optimize(QPDF& fixture) {
        // The input is written to disk first because Difference later renders in.pdf as the
        // reference. That rendering must come from the same bytes the image work read.
        WritePdf(fixture, Path("in.pdf"));
        OptimizeFile(Path("in.pdf"), Path("out.pdf"));
        result_.processFile(Path("out.pdf").toStdString().c_str());
    }

    // The largest mean channel difference between the renderings before and after.
    double Difference(int dpi) {
        return MeanDifference(Render(Path("in.pdf"), dpi), Render(Path("out.pdf"), dpi));
    }

    // Returns the one image found in the result. When none is found it still records the failed
    // count and returns a null handle, so callers never index an empty vector.
    QPDFObjectHandle OnlyImage() {
        std::vector<QPDFObjectHandle> images = PageImages(result_);
        EXPECT_EQ(images.size(), 1u);
        return images.empty() ? QPDFObjectHandle::newNull() : images.front();
    }

    // QTemporaryDir removes itself by default when the fixture is destroyed, so each test starts
    // with an empty folder.
    QTemporaryDir dir_;
    // Loaded by Optimize, or directly by a test that writes out.pdf itself. OnlyImage reads from
    // it.
    QPDF result_;
};

// Reads an integer entry of the image dictionary, such as /Width or /BitsPerComponent.
int Int(QPDFObjectHandle image, const char* key) {
    return image.getDict().getKey(key).getIntValueAsInt();
}

// Compares the filter in its written form. A single name unparses as "/DCTDecode", while an array
// of filters would unparse with brackets and would not match a plain name.
std::string Filter(QPDFObjectHandle image) {
    return image.getDict().getKey("/Filter").unparse();
}

// Colour and gray images drawn above 200 DPI come out as 200-DPI JPEGs that look the same.
struct PhotoCase {
    const char* name;
    int comps;
    int bits;
    // Parsed as PDF syntax when the image is built, so it may be a name or an array.
    const char* colorSpace;
    const char* decode;  // a /Decode array, or null
    bool jpegSource;
    int pixels;      // width and height of the image
    const char* cm;  // where it is drawn
    int outWidth;    // expected width and height after
    int outHeight;
};

class Photos : public ImageWork, public ::testing::WithParamInterface<PhotoCase> {};

TEST_P(Photos, ComeOutAtTargetResolutionAndLookTheSame) {
    const PhotoCase& c = GetParam();
    QPDF pdf;
    pdf.emptyPDF();
    // The image is two thirds as high as it is wide, so 1800 pixels gives 1800 x 1200, matching
    // the 216 x 144 point drawing.
    Samples s = PhotoPattern(c.pixels, c.pixels * 2 / 3, c.comps, c.bits);
    if (c.jpegSource) {
        s.data = JpegOf(s, 95);
    }
    QPDFObjectHandle image = AddImage(pdf, s, c.colorSpace, c.jpegSource ? "/DCTDecode" : "");
    if (c.decode) {
        image.getDict().replaceKey("/Decode", QPDFObjectHandle::parse(c.decode));
    }
    AddPage(pdf, 300, 300, std::string("q ") + c.cm + " cm /Im0 Do Q", {{"/Im0", image}});
    Optimize(pdf);

    QPDFObjectHandle out = OnlyImage();
    EXPECT_EQ(Filter(out), "/DCTDecode");
    EXPECT_EQ(Int(out, "/Width"), c.outWidth);
    EXPECT_EQ(Int(out, "/Height"), c.outHeight);
    EXPECT_EQ(Int(out, "/BitsPerComponent"), 8);
    // Both sides go through parse and unparse, so only the colour space itself is compared, not
    // how it was spelled.
    EXPECT_EQ(out.getDict().getKey("/ColorSpace").unparse(),
              QPDFObjectHandle::parse(c.colorSpace).unparse());
    if (c.decode) {
        EXPECT_EQ(out.getDict().getKey("/Decode").unparse(),
                  QPDFObjectHandle::parse(c.decode).unparse());
    }
    // Rendered at 72 DPI, the 200-DPI result and the 600-DPI source both fill the same 216 x 144
    // pixels. A mean difference under 6 therefore tests appearance, not resolution.
    EXPECT_LT(Difference(72), 6.0);
}

// A 1800 x 1200 image drawn 216 x 144 points (3 x 2 inches) is at 600 DPI.
INSTANTIATE_TEST_SUITE_P(
    Cases, Photos,
    ::testing::Values(PhotoCase{"Rgb600Dpi", 3, 8, "/DeviceRGB", nullptr, false, 1800,
                                "216 0 0 144 40 40", 600, 400},
                      PhotoCase{"Gray600DpiInverted", 1, 8, "/DeviceGray", "[1 0]", false, 1800,
                                "216 0 0 144 40 40", 600, 400},
                      PhotoCase{"Rgb16Bit", 3, 16, "/DeviceRGB", nullptr, false, 1800,
                                "216 0 0 144 40 40", 600, 400},
                      PhotoCase{"Cmyk", 4, 8, "/DeviceCMYK", nullptr, false, 1800,
                                "216 0 0 144 40 40", 600, 400},
                      PhotoCase{"RgbInvertedDecode", 3, 8, "/DeviceRGB", "[1 0 1 0 1 0]", false,
                                1800, "216 0 0 144 40 40", 600, 400},
                      PhotoCase{"JpegAt800Dpi", 3, 8, "/DeviceRGB", nullptr, true, 2400,
                                "216 0 0 144 40 40", 600, 400},
                      PhotoCase{"TurnedAndMirrored", 3, 8, "/DeviceRGB", nullptr, false, 1800,
                                "0 -216 -144 0 250 260", 600, 400},
                      PhotoCase{"At150DpiNotUpsampled", 3, 8, "/DeviceRGB", nullptr, false, 450,
                                "216 0 0 144 40 40", 450, 300}),
    [](const auto& test) { return std::string(test.param.name); });

// Uses are merged by their largest need. At 200 DPI the 1-inch use needs only 200 pixels across,
// while the 4.5-inch use needs 4.5 x 200 = 900. The height gives 3 x 200 = 600.
TEST_F(ImageWork, ImageDrawnSmallAndLargeKeepsWhatTheLargerNeeds) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle image = AddImage(pdf, PhotoPattern(1800, 1200, 3), "/DeviceRGB");
    // 1 inch wide on the first page (1800 DPI), 4.5 inches on the second (400 DPI).
    AddPage(pdf, 400, 400, "q 72 0 0 48 10 10 cm /Im0 Do Q", {{"/Im0", image}});
    AddPage(pdf, 400, 400, "q 324 0 0 216 10 10 cm /Im0 Do Q", {{"/Im0", image}});
    Optimize(pdf);

    QPDFObjectHandle out = OnlyImage();
    EXPECT_EQ(Int(out, "/Width"), 900);
    EXPECT_EQ(Int(out, "/Height"), 600);
}

// Strings, comments and inline image data that look like operators change nothing.
TEST_F(ImageWork, DrawnSizeComesOnlyFromOperators) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle image = AddImage(pdf, PhotoPattern(1800, 1200, 3), "/DeviceRGB");
    // Only the first cm counts, so the image is 3 x 2 inches, which gives 600 x 400 at 200 DPI.
    // The string holds a scaled cm, and so does the comment. The two-byte inline image (/W 2 /H 1,
    // 8 bits, gray) has the byte Q as data. Any of these, if taken as operators, would shrink the
    // drawn size or pop the state early. The final q ... Q scales only inside its own pair and is
    // restored before Do.
    const std::string content = std::string(
                                    "q 216 0 0 144 40 40 cm\n"
                                    "BT (\\) 0.1 0 0 0.1 0 0 cm \\(Q\\)) Tj ET\n"
                                    "% 0.1 0 0 0.1 0 0 cm\n"
                                    "BI /W 2 /H 1 /BPC 8 /CS /G ID ") +
                                std::string("\0Q", 2) +
                                " EI\n"
                                "q 0.5 0 0 0.5 0 0 cm Q /Im0 Do Q";
    // The page is 300 x 300 points, large enough for the 216 x 144 drawing at offset 40.
    AddPage(pdf, 300, 300, content, {{"/Im0", image}});
    Optimize(pdf);

    QPDFObjectHandle out = OnlyImage();
    EXPECT_EQ(Int(out, "/Width"), 600);
    EXPECT_EQ(Int(out, "/Height"), 400);
}

TEST_F(ImageWork, ImageInFormDrawnOnSeveralPagesIsResampledOnceForItsLargestUse) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle image = AddImage(pdf, PhotoPattern(1800, 1200, 3), "/DeviceRGB");
    // The form scales by 2; inside it the image is 108 x 72, so 216 x 144 on the page.
    QPDFObjectHandle form = AddForm(pdf, "q 108 0 0 72 0 0 cm /Im0 Do Q", {{"/Im0", image}});
    // Scales the form's content by 2 and moves it by 20. 108 x 72 points inside the form thus
    // becomes 216 x 144 on the page, or 600 x 400 pixels at 200 DPI.
    form.getDict().replaceKey("/Matrix", QPDFObjectHandle::parse("[2 0 0 2 20 20]"));
    for (int i = 0; i < 3; ++i) {
        AddPage(pdf, 300, 300, "q 1 0 0 1 0 0 cm /Fm0 Do Q", {{"/Fm0", form}});
    }
    Optimize(pdf);

    // Three pages draw the same form, yet only one image object is expected in the output.
    QPDFObjectHandle out = OnlyImage();
    EXPECT_EQ(Filter(out), "/DCTDecode");
    EXPECT_EQ(Int(out, "/Width"), 600);
    EXPECT_EQ(Int(out, "/Height"), 400);
    EXPECT_LT(Difference(72), 6.0);
}

// An appearance is drawn into its annotation's rectangle through its own /Matrix: the form
// halves, the rectangle doubles the halved box back, so the image is 216 x 144 points.
TEST_F(ImageWork, ImageInAnAppearanceIsSizedThroughTheFormMatrix) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle image = AddImage(pdf, PhotoPattern(1800, 1200, 3), "/DeviceRGB");
    QPDFObjectHandle form = AddForm(pdf, "q 216 0 0 144 0 0 cm /Im0 Do Q", {{"/Im0", image}});
    form.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 216 144]"));
    form.getDict().replaceKey("/Matrix", QPDFObjectHandle::parse("[0.5 0 0 0.5 0 0]"));
    AddPage(pdf, 300, 300, "", {});
    QPDFObjectHandle annot = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Stamp /Rect [10 10 226 154] >>"));
    annot.replaceKey("/AP", QPDFObjectHandle::newDictionary({{"/N", form}}));
    QPDFObjectHandle page = pdf.getAllPages()[0];
    page.replaceKey("/Annots", QPDFObjectHandle::newArray({annot}));
    Optimize(pdf);

    // The image is reached through the annotation's normal appearance. It is not found through the
    // page resources, because the page content is empty.
    QPDFObjectHandle outPage = result_.getAllPages()[0];
    QPDFObjectHandle out = outPage.getKey("/Annots")
                               .getArrayItem(0)
                               .getKey("/AP")
                               .getKey("/N")
                               .getDict()
                               .getKey("/Resources")
                               .getKey("/XObject")
                               .getKey("/Im0");
    EXPECT_EQ(Int(out, "/Width"), 600);
    EXPECT_EQ(Int(out, "/Height"), 400);
}

// 1-bit images are kept lossless: at 200 DPI they render exactly as before; above, they are
// brought down to 200 DPI.
struct BilevelCase {
    const char* name;
    // Parsed as PDF syntax. It is also spliced into nothing else, so an array such as an indexed
    // palette works the same way.
    const char* colorSpace;  // /ImageMask for a stencil mask
    const char* decode;
    int pixels;
    int stroke;
    int outPixels;
    bool identical;
    const char* ccitt = nullptr;  // /BlackIs1 of a Group 4 source, or null for Flate
};

class Bilevel : public ImageWork, public ::testing::WithParamInterface<BilevelCase> {};

TEST_P(Bilevel, StaysLosslessAndRendersTheSame) {
    const BilevelCase& c = GetParam();
    QPDF pdf;
    pdf.emptyPDF();
    // The stroke width grows with the pixel count (3 at 800, 9 at 2400), so every case shows the
    // same pattern at the same drawn size.
    Samples s = BilevelPattern(c.pixels, c.pixels, c.stroke);
    if (c.ccitt) {
        // The same text "true" or "false" drives both the encoder's sense of black and the
        // /BlackIs1 entry written below, so the data and its parameters agree.
        s.data = GroupFourOf(s, std::string(c.ccitt) == "true");
    }
    QPDFObjectHandle image = AddImage(pdf, s, c.colorSpace, c.ccitt ? "/CCITTFaxDecode" : "");
    if (c.ccitt) {
        // /K -1 selects Group 4 coding. /Columns and /Rows give the square image's size, because
        // CCITT data does not carry it.
        image.getDict().replaceKey(
            "/DecodeParms",
            QPDFObjectHandle::parse("<< /K -1 /Columns " + std::to_string(c.pixels) + " /Rows " +
                                    std::to_string(c.pixels) + " /BlackIs1 " + c.ccitt + " >>"));
    }
    if (c.decode) {
        image.getDict().replaceKey("/Decode", QPDFObjectHandle::parse(c.decode));
    }
    // Red under the image shows whether a stencil mask paints the right pixels.
    AddPage(pdf, 288, 288, "1 0 0 rg 0 0 288 288 re f 0 0 1 rg q 288 0 0 288 0 0 cm /Im0 Do Q",
            {{"/Im0", image}});
    Optimize(pdf);

    QPDFObjectHandle out = OnlyImage();
    // The page is 288 points, or 4 inches. At 200 DPI that is 800 pixels, so 800-pixel sources
    // stay and 2400-pixel sources (600 DPI) come down to 800.
    EXPECT_EQ(Int(out, "/Width"), c.outPixels);
    EXPECT_EQ(Int(out, "/Height"), c.outPixels);
    const std::string filter = Filter(out);
    // Scan-like pages compress best with CCITT Group 4.
    EXPECT_EQ(filter, "/CCITTFaxDecode");
    // An unresampled image is compared at its own 200 DPI and must match exactly. A resampled one
    // is compared at 100 DPI, where thin strokes average out, within a tolerance of 8.
    if (c.identical) {
        EXPECT_EQ(Difference(200), 0.0);
    } else {
        EXPECT_LT(Difference(100), 8.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Bilevel,
    ::testing::Values(
        BilevelCase{"Scan200Dpi", "/DeviceGray", nullptr, 800, 3, 800, true},
        BilevelCase{"Scan600Dpi", "/DeviceGray", nullptr, 2400, 9, 800, false},
        BilevelCase{"InvertedScan200Dpi", "/DeviceGray", "[1 0]", 800, 3, 800, true},
        BilevelCase{"StencilMask200Dpi", "/ImageMask", nullptr, 800, 3, 800, true},
        BilevelCase{"StencilMask600Dpi", "/ImageMask", "[1 0]", 2400, 9, 800, false},
        BilevelCase{"TwoColourPalette600Dpi", "[/Indexed /DeviceRGB 1 <1030C0F0E0A0>]", nullptr,
                    2400, 9, 800, false},
        BilevelCase{"GroupFourScan600Dpi", "/DeviceGray", nullptr, 2400, 9, 800, false, "false"},
        BilevelCase{"GroupFourBlackIs1", "/DeviceGray", "[1 0]", 2400, 9, 800, false, "true"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ImageWork, SoftMaskedImageKeepsItsTransparency) {
    QPDF pdf;
    pdf.emptyPDF();
    // The mask has the same 1800 x 1200 size as the image, so both are drawn at 600 DPI and both
    // are expected at 600 x 400.
    QPDFObjectHandle mask = AddImage(pdf, AlphaPattern(1800, 1200), "/DeviceGray");
    QPDFObjectHandle image = AddImage(pdf, PhotoPattern(1800, 1200, 3), "/DeviceRGB");
    image.getDict().replaceKey("/SMask", mask);
    // The blue fill under the image makes a lost or altered mask show up in the rendering
    // difference.
    AddPage(pdf, 300, 300, "0 0 1 rg 0 0 300 300 re f q 216 0 0 144 40 40 cm /Im0 Do Q",
            {{"/Im0", image}});
    Optimize(pdf);

    QPDFObjectHandle out = OnlyImage();
    EXPECT_EQ(Filter(out), "/DCTDecode");
    QPDFObjectHandle outMask = out.getDict().getKey("/SMask");
    ASSERT_TRUE(outMask.isStream());
    // The mask stays lossless even though the colour image becomes JPEG.
    EXPECT_EQ(Filter(outMask), "/FlateDecode");
    EXPECT_EQ(Int(outMask, "/Width"), 600);
    EXPECT_EQ(Int(outMask, "/Height"), 400);
    EXPECT_LT(Difference(72), 6.0);
}

TEST_F(ImageWork, JpegThatWouldGrowIsKept) {
    QPDF pdf;
    pdf.emptyPDF();
    // Noise kept at a low quality: at quality 40 its blocks take more bytes.
    Samples s = PhotoPattern(300, 200, 3);
    // Overwrites every sample byte with the high byte of a fixed-seed sequence. The noise is
    // therefore the same on every run, and the resulting JPEG size is repeatable.
    uint32_t seed = 1;
    for (char& ch : s.data) {
        seed = seed * 1103515245u + 12345u;
        ch = static_cast<char>(seed >> 24);
    }
    s.data = JpegOf(s, 10);
    QPDFObjectHandle image = AddImage(pdf, s, "/DeviceRGB", "/DCTDecode");
    AddPage(pdf, 300, 300, "q 216 0 0 144 40 40 cm /Im0 Do Q", {{"/Im0", image}});
    Optimize(pdf);

    QPDFObjectHandle out = OnlyImage();
    // 300 pixels over 3 inches is 100 DPI, below 200 DPI, so nothing is resampled. Only the
    // re-encoding could change the bytes.
    EXPECT_EQ(Int(out, "/Width"), 300);
    const std::string after = BufferBytes(out.getRawStreamData());
    // The size check gives a short failure message. The full comparison below then proves the
    // original JPEG bytes were kept.
    EXPECT_EQ(after.size(), s.data.size());
    EXPECT_TRUE(after == s.data);
}

TEST_F(ImageWork, IdenticalImagesAreStoredOnce) {
    QPDF pdf;
    pdf.emptyPDF();
    const Samples s = PhotoPattern(200, 100, 3);
    // Two separate image objects with the same samples and dictionary, each used on its own page.
    QPDFObjectHandle a = AddImage(pdf, s, "/DeviceRGB");
    QPDFObjectHandle b = AddImage(pdf, s, "/DeviceRGB");
    AddPage(pdf, 300, 300, "q 216 0 0 144 40 40 cm /Im0 Do Q", {{"/Im0", a}});
    AddPage(pdf, 300, 300, "q 216 0 0 144 40 40 cm /Im1 Do Q", {{"/Im1", b}});
    Optimize(pdf);

    EXPECT_EQ(PageImages(result_).size(), 1u);
}

TEST_F(ImageWork, IdenticalFormsBecomeOneOnceTheirImagesAre) {
    QPDF pdf;
    pdf.emptyPDF();
    const Samples s = PhotoPattern(200, 100, 3);
    for (int i = 0; i < 2; ++i) {
        QPDFObjectHandle image = AddImage(pdf, s, "/DeviceRGB");
        // The two forms differ only in which image object they name. They can become one only
        // after the images are merged.
        QPDFObjectHandle form = AddForm(pdf, "q 216 0 0 144 40 40 cm /Im0 Do Q", {{"/Im0", image}});
        AddPage(pdf, 300, 300, "/Fm0 Do", {{"/Fm0", form}});
    }
    Optimize(pdf);

    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(result_).getAllPages();
    ASSERT_EQ(pages.size(), 2u);
    auto form = [](QPDFPageObjectHelper& page) {
        // Compares object and generation numbers, so both pages must point at the very same form
        // object.
        return page.getAttribute("/Resources", false).getKey("/XObject").getKey("/Fm0").getObjGen();
    };
    EXPECT_EQ(form(pages[0]), form(pages[1]));
    EXPECT_EQ(PageImages(result_).size(), 1u);
}

// Images that the work cannot handle safely stay byte for byte as they were.
struct KeptCase {
    const char* name;
    const char* colorSpace;
    const char* extraKey;
    const char* extraValue;
    int comps;
    int bits;
    bool jpeg = false;      // stored as JPEG
    bool cutShort = false;  // only the first third of the data is there
    bool garbled = false;   // the data is not what its filter says
};

class Kept : public ImageWork, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(Kept, StaysAsItWas) {
    const KeptCase& c = GetParam();
    QPDF pdf;
    pdf.emptyPDF();
    // The source is 1800 x 1200 at 600 DPI, which would normally be brought down. Only the case's
    // special property keeps it unchanged.
    Samples s = PhotoPattern(1800, 1200, c.comps, 8);
    if (c.bits == 4) {
        // At 4 bits a gray row needs half as many bytes, so the 8-bit buffer is cut to half its
        // size.
        s.data.resize(s.data.size() / 2);
        s.bits = 4;
    }
    if (c.jpeg) {
        s.data = JpegOf(s, 90);
    }
    if (c.cutShort) {
        s.data.resize(s.data.size() / 3);
    }
    if (c.garbled) {
        // Reversing the whole JPEG moves its markers, so the data no longer decodes as JPEG.
        std::reverse(s.data.begin(), s.data.end());
    }
    QPDFObjectHandle image = AddImage(pdf, s, c.colorSpace, c.jpeg ? "/DCTDecode" : "");
    if (c.extraKey) {
        image.getDict().replaceKey(c.extraKey, QPDFObjectHandle::parse(c.extraValue));
    }
    AddPage(pdf, 300, 300, "q 216 0 0 144 40 40 cm /Im0 Do Q", {{"/Im0", image}});
    // The reference bytes are read from the written input rather than taken from s.data. Writing
    // may encode the stream, and the result must equal what was actually on disk.
    WritePdf(pdf, Path("in.pdf"));
    QPDF before;
    before.processFile(Path("in.pdf").toStdString().c_str());
    const std::string data = BufferBytes(PageImages(before).front().getRawStreamData());
    Optimize(pdf);

    QPDFObjectHandle out = OnlyImage();
    // The width stays 1800 even though the drawing is at 600 DPI.
    EXPECT_EQ(Int(out, "/Width"), 1800);
    EXPECT_TRUE(BufferBytes(out.getRawStreamData()) == data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Kept,
    ::testing::Values(
        KeptCase{"ColourKeyMask", "/DeviceRGB", "/Mask", "[0 10 0 10 0 10]", 3, 8},
        KeptCase{"Indexed", "[/Indexed /DeviceRGB 1 <000000FFFFFF>]", nullptr, nullptr, 1, 8},
        KeptCase{"Lab", "[/Lab << /WhitePoint [0.95 1 1.09] >>]", nullptr, nullptr, 3, 8},
        KeptCase{"Separation",
                 "[/Separation /Gold /DeviceCMYK << /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] "
                 "/C1 [0 0.2 0.8 0] /N 1 >>]",
                 nullptr, nullptr, 1, 8},
        KeptCase{"FourBits", "/DeviceGray", nullptr, nullptr, 1, 4},
        KeptCase{"SamplesCutShort", "/DeviceRGB", nullptr, nullptr, 3, 8, false, true},
        KeptCase{"NotJpegAtAll", "/DeviceRGB", nullptr, nullptr, 3, 8, true, false, true}),
    [](const auto& test) { return std::string(test.param.name); });

// The flags choose the steps: resampling, re-encoding by the filter codes, or neither.
TEST_F(ImageWork, FlagsChooseResamplingAndReencoding) {
    QPDF pdf;
    pdf.emptyPDF();
    AddPage(pdf, 300, 300, "q 216 0 0 144 40 40 cm /Im0 Do Q",
            {{"/Im0", AddImage(pdf, PhotoPattern(1800, 1200, 3), "/DeviceRGB")}});
    WritePdf(pdf, Path("in.pdf"));
    struct Case {
        uint32_t flags;
        int width;
        const char* filter;
    };
    // Each flag set runs on the same in.pdf and overwrites out.pdf. Scaling alone resamples but
    // keeps Flate, re-encoding alone keeps 1800 pixels but turns to JPEG, and stream merging with
    // compression does neither.
    for (const Case& c :
         {Case{KPDF_OPT_SCALE_IMAGES, 600, "/FlateDecode"},
          Case{KPDF_OPT_RECOMPRESS_IMAGES, 1800, "/DCTDecode"},
          Case{KPDF_OPT_MERGE_STREAMS | KPDF_OPT_COMPRESS_STREAMS, 1800, "/FlateDecode"}}) {
        OptimizeFile(Path("in.pdf"), Path("out.pdf"), c.flags);
        QPDF out;
        out.processFile(Path("out.pdf").toStdString().c_str());
        QPDFObjectHandle image = PageImages(out).front();
        EXPECT_EQ(Int(image, "/Width"), c.width) << c.flags;
        EXPECT_EQ(Filter(image), c.filter) << c.flags;
    }
}

// The job's own sequence of engine calls: a 600-DPI photo page comes out as a 200-DPI JPEG.
TEST_F(ImageWork, ThroughTheEngineLibrary) {
    QPDF pdf;
    pdf.emptyPDF();
    AddPage(pdf, 300, 300, "q 216 0 0 144 40 40 cm /Im0 Do Q",
            {{"/Im0", AddImage(pdf, PhotoPattern(1800, 1200, 3), "/DeviceRGB")}});
    WritePdf(pdf, Path("in.pdf"));
    // Builds a zero-terminated UTF-16 copy for the wide-string engine calls. The vector is a
    // temporary that lives to the end of the calling expression, so its data() stays valid during
    // the call.
    auto text = [](const QString& s) {
        const std::u16string t = s.toStdU16String();
        std::vector<KPDF_WCHAR> zeroTerminated(t.begin(), t.end());
        zeroTerminated.push_back(0);
        return zeroTerminated;
    };
    const TOptimizeParams params = kestrano::JobOptimizeParams();
    PPDF engine = pdfNewPDF();
    ASSERT_NE(engine, nullptr);
    pdfSetCompressionLevel(engine, clMax);
    pdfCreateNewPDFW(engine, text("").data());
    pdfSetImportFlags(engine, kestrano::JobImportFlags);
    pdfSetImportFlags2(engine, kestrano::JobImportFlags2);
    // The import calls report success with a value of zero or more. The optimize, output and close
    // calls below report success with a non-zero value.
    ASSERT_GE(pdfOpenImportFileW(engine, text(Path("in.pdf")).data(), 0, ""), 0);
    ASSERT_GE(pdfImportPDFFile(engine, 1, 1.0, 1.0), 0);
    pdfCloseImportFile(engine);
    EXPECT_NE(pdfOptimize(engine, kestrano::JobOptimizeFlags, &params), 0);
    ASSERT_NE(pdfOpenOutputFileW(engine, text(Path("out.pdf")).data()), 0);
    ASSERT_NE(pdfCloseFile(engine), 0);
    pdfDeletePDF(engine);

    result_.processFile(Path("out.pdf").toStdString().c_str());
    QPDFObjectHandle out = OnlyImage();
    EXPECT_EQ(Filter(out), "/DCTDecode");
    EXPECT_EQ(Int(out, "/Width"), 600);
    EXPECT_LT(Difference(72), 6.0);
}

// The output is the same whatever the number of worker threads.
TEST_F(ImageWork, OutputDoesNotDependOnTheNumberOfThreads) {
    QPDF pdf;
    pdf.emptyPDF();
    for (int i = 0; i < 12; ++i) {
        std::map<std::string, QPDFObjectHandle> x;
        // The widths grow with i (600 + 40i colour, 900 + 24i bilevel), so no two images are
        // identical and all 24 stay distinct work items.
        x["/Im0"] = AddImage(pdf, PhotoPattern(600 + 40 * i, 400, 3), "/DeviceRGB");
        x["/Im1"] = AddImage(pdf, BilevelPattern(900 + 24 * i, 900, 3), "/DeviceGray");
        AddPage(pdf, 300, 300, "q 216 0 0 144 40 40 cm /Im0 Do Q q 100 0 0 100 0 0 cm /Im1 Do Q",
                x);
    }
    WritePdf(pdf, Path("in.pdf"));
    QByteArray outputs[2];
    const char* threads[2] = {"1", "8"};
    for (int i = 0; i < 2; ++i) {
        // Overwrites any earlier value, since the third argument is 1. The variable is read during
        // OptimizeFile, so each run sees its own thread count.
        setenv("KESTRANO_ENGINE_THREADS", threads[i], 1);
        OptimizeFile(Path("in.pdf"), Path("out.pdf"));
        QFile f(Path("out.pdf"));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        outputs[i] = f.readAll();
    }
    // Removed so that later tests are not run with the last thread count.
    unsetenv("KESTRANO_ENGINE_THREADS");
    EXPECT_GT(outputs[0].size(), 0);
    // The output must be non-empty and smaller than the input, and the 1-thread and 8-thread runs
    // must be byte-identical.
    EXPECT_LT(outputs[0].size(), QFile(Path("in.pdf")).size());
    EXPECT_EQ(outputs[0], outputs[1]);
}

}  // namespace
}  // namespace kestrano::test
