// Writing the document in memory to a file, the smaller of the ways the engine can write it.
#pragma once

#include <cstdio>

#include "engine/Instance.h"

namespace kpdf {

// Writes `pdf` to `file` as `options` say, at zlib `level` for object streams and the
// cross-reference stream. When that comes out larger than the file the document was read from,
// the other object-stream layouts (the source's own object streams kept, or none) are tried
// as well, and the smallest of them is what `file` holds in the end.
void WriteSmallest(QPDF& pdf, std::FILE* file, const WriteOptions& options, int level);

}  // namespace kpdf
