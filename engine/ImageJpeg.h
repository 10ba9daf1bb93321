// JPEG decoding (with the codec's DCT scaling) and encoding on plain buffers.
#pragma once

#include <optional>
#include <string>

#include "engine/ImageRaster.h"

namespace kpdf {

struct JpegInfo {
    int width = 0;
    int height = 0;
    int comps = 0;
    bool adobe = false;  // the data carries an Adobe marker
};

// The size and components of JPEG data; nothing when it is not readable JPEG.
std::optional<JpegInfo> ReadJpegInfo(const std::string& jpeg);

// Decodes at scale/8 of the full size (scale 1, 2, 4 or 8). `colorTransform` is the PDF
// /ColorTransform value, -1 when not given. Nothing when the data is damaged, even slightly.
std::optional<Raster> DecodeJpeg(const std::string& jpeg, int scale, int colorTransform);

// Encodes an 8-bit raster of 1, 3 or 4 components: optimised Huffman tables, progressive.
// `adobeMarker` decides whether four-component data carries an Adobe marker.
std::string EncodeJpeg(const Raster& raster, int quality, bool adobeMarker);

}  // namespace kpdf
