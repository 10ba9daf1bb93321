// The export pdfOptimize lives in its own file: a build of the engine without it serves the
// tests of a missing export.
#include "engine/kestrano_pdfengine.h"
