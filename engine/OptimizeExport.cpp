// The export pdfOptimize lives in its own file: a build of the engine without it serves the
// tests of a missing export.
#include "engine/FontSubsetter.h"
#include "engine/ImageOptimizer.h"
#include "engine/Instance.h"
#include "engine/PrivateData.h"
#include "engine/StreamCompressor.h"
#include "engine/kestrano_pdfengine.h"

extern "C" int32_t pdfOptimize(PPDF pdf, uint32_t Flags, const TOptimizeParams* Parms) {
    if (pdf == nullptr) {
        return 0;
    }
    KPdfInstance& self = *pdf;
    if (!self.doc) {
        self.Error("No open document", KPDF_E_STATE);
        return 0;
    }
    if (Parms == nullptr || Parms->StructSize < sizeof(TOptimizeParams)) {
        self.Error("Invalid optimisation parameters", KPDF_E_INVALID_ARG);
        return 0;
    }
    QPDF& doc = *self.doc;
    int32_t result = 1;
    // Each step runs even when the one before failed: the document stays consistent.
    auto step = [&](auto&& work) {
        try {
            work();
            self.TakeWarnings(doc);
        } catch (...) {
            result = self.Fail(0, &doc);
        }
    };
    if ((Flags & KPDF_OPT_DROP_PRIVATE_DATA) != 0) {
        step([&] { kpdf::DropPrivateData(doc); });
    }
    step([&] {
        kpdf::OptimizeImages(doc, *Parms, Flags,
                             [&](const std::string& message) { self.Warn(message); });
    });
    // After the image step, which stores identical font programs once: each program is
    // subset once, for all fonts that share it.
    if ((Flags & KPDF_OPT_SUBSET_FONTS) != 0) {
        step([&] { kpdf::SubsetFonts(doc); });
    }
    const int level = kpdf::ZlibLevel(self.compressionLevel);
    if ((Flags & KPDF_OPT_COMPRESS_STREAMS) != 0 && level > 0) {
        step([&] {
            kpdf::CompressStreams(doc, level,
                                  [&](const std::string& message) { self.Warn(message); });
        });
    }
    self.writeOptions.objectStreams = (Flags & KPDF_OPT_OBJECT_STREAMS) != 0;
    self.writeOptions.removeUnused = (Flags & KPDF_OPT_REMOVE_UNUSED) != 0;
    return result;
}
