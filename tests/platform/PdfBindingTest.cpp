// The engine binding on its own: loading, lookup of each export on first use, unloading, and
// the password codes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/Error.h"
#include "platform/PdfBinding.h"

namespace kestrano {
namespace {

// The test below expects this build to load but to lack the pdfOptimize export.
const char* const Variant = KESTRANO_VARIANTS_DIR "/no-optimize/libkestrano-pdfengine.so";

// RTLD_NOLOAD returns a handle only when the library is already in the process and never loads it.
// The dlclose gives back the reference that dlopen took, so asking does not keep the library
// loaded.
bool IsLoaded(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle) {
        dlclose(handle);
    }
    return handle != nullptr;
}

TEST(PdfBinding, WrongPasswordCodesAreExactlyTheEnginesFour) {
    const struct {
        uint32_t code;
        bool wrongPwd;
    } cases[] = {
        {0xBFFFFF4A, false}, {0xBFFFFF4B, true},  {0xBFFFFF4C, true},  {0xBFFFFF4D, true},
        {0xBFFFFF4E, true},  {0xBFFFFF4F, false}, {0xFFFFFFFF, false}, {0, false},
    };
    for (const auto& c : cases) {
        // Codes are written as unsigned bit patterns and cast to the signed type that IsWrongPwd
        // takes. The entries just below and above the four catch a range that is off by one.
        EXPECT_EQ(TPDF::IsWrongPwd(static_cast<int32_t>(c.code)), c.wrongPwd) << std::hex << c.code;
    }
}

TEST(PdfBinding, ALibraryThatCannotBeFoundRaisesItsName) {
    try {
        TPDF pdf(QStringLiteral("libkestrano-no-such-engine.so"));
        FAIL() << "loaded a library that does not exist";
    } catch (const Error& e) {
        EXPECT_EQ(e.Message(), "Error: Cannot find libkestrano-no-such-engine.so");
    }
}

TEST(PdfBinding, AMissingExportRaisesOnlyWhenItIsUsed) {
    // Nothing may have loaded this build beforehand; otherwise the final check could not show that
    // this object unloaded it.
    ASSERT_FALSE(IsLoaded(Variant));
    {
        TPDF pdf(QString::fromUtf8(Variant));
        EXPECT_TRUE(IsLoaded(Variant));
        EXPECT_TRUE(pdf.CreateNewPDF(QString()));
        EXPECT_TRUE(pdf.SetDocInfo(diTitle, QString::fromUtf8("Größe")));
        QString title;
        pdf.GetDocInfo(diTitle, title);
        EXPECT_EQ(title, QString::fromUtf8("Größe"));

        TOptimizeParams params{};
        params.StructSize = sizeof(TOptimizeParams);
        // Two attempts show that a failed lookup raises again on the next call and is not
        // remembered as a success.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                pdf.Optimize(0, &params);
                ADD_FAILURE() << "called an export that the library lacks";
            } catch (const Error& e) {
                EXPECT_EQ(e.Message(), "Error loading function: \"pdfOptimize\"");
            }
        }
    }
    // Releasing the engine object unloads the library.
    EXPECT_FALSE(IsLoaded(Variant));
}

}  // namespace
}  // namespace kestrano
