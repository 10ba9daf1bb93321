// Image work of the optimiser: resampling and re-encoding of image XObjects, and identical
// streams stored once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/kestrano_pdfengine.h"

class QPDF;

namespace kpdf {

using WarningSink = std::function<void(const std::string& message)>;

// Runs on the document in memory before it is written; `flags` are pdfOptimize's flags.
// With KPDF_OPT_SCALE_IMAGES every image drawn above the record's target resolution is
// resampled to it (area average); with KPDF_OPT_RECOMPRESS_IMAGES images are re-encoded by the
// record's filter codes (without it a resampled image keeps its kind of encoding); an image is
// replaced only by a smaller stream. Whatever the flags, JPEG images whose data is damaged are
// replaced by what their data decodes to, with one warning each. With KPDF_OPT_MERGE_STREAMS
// identical streams are stored once. Decoding, resampling and encoding run on worker threads (all
// cores, or KESTRANO_ENGINE_THREADS); the result does not depend on their number.
void OptimizeImages(QPDF& pdf, const TOptimizeParams& params, uint32_t flags,
                    const WarningSink& warn);

// Makes every reference to a stream point to one stream of those with the same dictionary
// and data, repeated while that makes more of them equal.
void StoreIdenticalStreamsOnce(QPDF& pdf);

}  // namespace kpdf
