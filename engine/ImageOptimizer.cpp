#include "engine/ImageOptimizer.h"

namespace kpdf {

void OptimizeImages(QPDF&, const TOptimizeParams&, uint32_t, const WarningSink&) {}

}  // namespace kpdf
