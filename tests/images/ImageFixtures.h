// Test PDFs with images of known patterns, built with qpdf, and their rendering through
// poppler's pdftoppm for numeric comparison.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <QImage>
#include <QString>
#include <string>
#include <vector>

#include "core/PdfOptimize.h"
#include "engine/kestrano_pdfengine.h"

namespace kestrano::test {

// Samples of an image as PDF stores them.
struct Samples {
    int width = 0;
    int height = 0;
    int comps = 3;
    int bits = 8;
    std::string data;
};

// Smooth colour gradients with a bright block in the upper left, so that swapped channels and
// a turned or mirrored image show.
Samples PhotoPattern(int width, int height, int comps, int bits = 8);
// Blocks, bars and a diagonal band of 1-bit pixels, each at least `stroke` pixels wide.
Samples BilevelPattern(int width, int height, int stroke);
// A gradient of opacity, transparent at the left.
Samples AlphaPattern(int width, int height);
// JPEG data of a pattern (Qt's own encoder, not the engine's).
std::string JpegOf(const Samples& rgb, int quality);
// CCITT Group 4 data of 1-bit samples as a PDF decoder with the given /BlackIs1 reads them
// back (written by libtiff directly, not by the engine).
std::string GroupFourOf(const Samples& bits, bool blackIs1);

// An image XObject; `filter` empty stores the samples plainly (qpdf compresses them with
// Flate when writing), otherwise `data` is taken as already encoded.
QPDFObjectHandle AddImage(QPDF& pdf, const Samples& s, const std::string& colorSpace,
                          const std::string& filter = {});

// A page of `width` x `height` points that runs `content` with `xobjects` as resources.
void AddPage(QPDF& pdf, double width, double height, const std::string& content,
             const std::map<std::string, QPDFObjectHandle>& xobjects);

// A form XObject that runs `content`.
QPDFObjectHandle AddForm(QPDF& pdf, const std::string& content,
                         const std::map<std::string, QPDFObjectHandle>& xobjects);

void WritePdf(QPDF& pdf, const QString& path);

// Reads `in`, runs the image work with the job's flags or the given ones, writes `out`.
void OptimizeFile(const QString& in, const QString& out,
                  uint32_t flags = kestrano::JobOptimizeFlags);

// The first page rendered at `dpi` (RGB).
QImage Render(const QString& pdf, int dpi);

// The largest of the three channels' mean absolute differences; 255 when the sizes differ.
double MeanDifference(const QImage& a, const QImage& b);

// The image XObjects of the file's pages, each once.
std::vector<QPDFObjectHandle> PageImages(QPDF& pdf);

}  // namespace kestrano::test
