// JPEG decoding (with the codec's DCT scaling) and encoding, row by row.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/ImageRows.h"

namespace kpdf {

struct JpegInfo {
    int width = 0;
    int height = 0;
    int comps = 0;
    bool adobe = false;      // the data carries an Adobe marker
    bool multiScan = false;  // progressive or in several scans: decoding holds every block
};

// The size and components of JPEG data; nothing when it is not readable JPEG.
std::optional<JpegInfo> ReadJpegInfo(const std::string& jpeg);

// Decodes at scale/8 of the full size (scale 1, 2, 4 or 8). `colorTransform` is the PDF
// /ColorTransform value, -1 when not given. Without `damaged`, a row fails when the data is
// damaged, even slightly. With it, decoding goes on past damage as viewers show it: the codec
// fills what is corrupt or missing, rows after a fault it cannot pass are mid-grey, and
// `*damaged` is set once any of that happened. `jpeg` must outlive the reader; nothing when the
// header cannot be read.
std::unique_ptr<RowReader> JpegRows(const std::string& jpeg, int scale, int colorTransform,
                                    bool* damaged = nullptr);

// Encodes 8-bit rows of 1, 3 or 4 components: optimised Huffman tables, progressive.
// `adobeMarker` decides whether four-component data carries an Adobe marker.
std::unique_ptr<RowWriter> JpegWriter(const RowFormat& format, int quality, bool adobeMarker);

}  // namespace kpdf
