// CCITT Group 4 encoding of 1-bit rasters, through libtiff on memory buffers.
#pragma once

#include <string>

#include "engine/ImageRaster.h"

namespace kpdf {

// Encodes a 1-bit raster so that a decoder with /K -1 and /BlackIs1 true gives back the same
// bits; empty when the codec fails.
std::string EncodeCcittG4(const Raster& raster);

}  // namespace kpdf
