// CCITT Group 4 encoding and decoding of 1-bit rows, through libtiff on memory buffers.
#pragma once

#include <memory>

#include "engine/ImageRows.h"

namespace kpdf {

// Encodes 1-bit rows so that a decoder with /K -1 and /BlackIs1 true gives back the same bits.
std::unique_ptr<RowWriter> CcittG4Writer(const RowFormat& format);

// Decodes PDF CCITT Group 4 data (/K -1, not byte-aligned) of the given size; rows fail when
// the data is damaged. `data` must outlive the reader; nothing when libtiff cannot take it.
std::unique_ptr<RowReader> CcittG4Rows(const std::string& data, const RowFormat& format,
                                       bool blackIs1);

}  // namespace kpdf
