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
void OptimizeImages(QPDF& pdf, const TOptimizeParams& params, uint32_t flags,
                    const WarningSink& warn);

}  // namespace kpdf
