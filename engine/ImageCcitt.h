// CCITT Group 4 encoding of 1-bit rows, through libtiff on a memory buffer.
#pragma once

#include <memory>

#include "engine/ImageRows.h"

namespace kpdf {

// Encodes 1-bit rows so that a decoder with /K -1 and /BlackIs1 true gives back the same bits.
std::unique_ptr<RowWriter> CcittG4Writer(const RowFormat& format);

}  // namespace kpdf
