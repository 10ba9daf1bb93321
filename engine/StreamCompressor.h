// The stream pass of the optimiser: lossless streams recompressed with Flate where that makes
// them smaller.
#pragma once

#include "engine/Recovery.h"

namespace kpdf {

// Every stream reachable from the trailer that decodes losslessly (Flate, LZW, RunLength,
// ASCIIHex, ASCII85 or no filter; XMP metadata excepted) is Flate-compressed at zlib `level`
// and takes the new data when that, with its dictionary, is smaller. Every reachable stream is
// then written as it stands, without further filtering by the writer. The compressed data
// waits in an unnamed temporary file until the document is written, so memory stays bounded;
// the compression runs on all cores. A stream whose data stops decoding at a fault keeps what
// decodes before it (see DamagedStreams), with one line to `warn`.
void CompressStreams(QPDF& pdf, int level, const RepairNote& warn);

}  // namespace kpdf
