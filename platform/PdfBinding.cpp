/*
 * Loads the engine library with dlopen and creates one instance through pdfNewPDF. Each wrapper
 * goes through KPDF_CALL, which casts the cached address of the export to the type declared for it
 * in the engine header and passes instance_ first. Export looks each name up once and keeps it in
 * exports_; a name the library lacks raises Error on that call. The destructor looks up
 * pdfDeletePDF directly so that it cannot throw.
 */
#include "platform/PdfBinding.h"

#include <dlfcn.h>

#include "platform/Error.h"
#include "platform/ExecutablePath.h"
#include "platform/PathBytes.h"

namespace kestrano {

namespace {

const KPDF_WCHAR* Wide(const QString& text) {
    // The pointer is valid only while `text` lives unchanged; each wrapper passes it straight into
    // the call.
    return reinterpret_cast<const KPDF_WCHAR*>(text.utf16());
}

void* Load(const QString& path) {
    // PathToBytes keeps names that are not UTF-8 exact. RTLD_NOW resolves every symbol at load, so
    // a missing dependency fails here, not in a later call.
    return dlopen(PathToBytes(path).constData(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

// Calls the engine export `name` (looked up on first use) on this object's engine instance.
#define KPDF_CALL(name, ...) \
    reinterpret_cast<decltype(&name)>(Export(#name))(instance_ __VA_OPT__(, ) __VA_ARGS__)

TPDF::TPDF(const QString& libName) {
    // First beside the executable, then where the system looks for libraries.
    const QString exe = ExecutablePath();
    // The folder keeps its slash: "/opt/k/bin/app" gives "/opt/k/bin/". A name with a slash skips
    // this and is loaded as given.
    if (!exe.isEmpty() && !libName.contains(u'/')) {
        library_ = Load(exe.left(exe.lastIndexOf(u'/') + 1) + libName);
    }
    if (!library_) {
        library_ = Load(libName);
    }
    if (!library_) {
        throw Error(QStringLiteral("Error: Cannot find ") + libName);
    }
    try {
        // Export can throw as well; both cases reach the catch below.
        instance_ = reinterpret_cast<decltype(&pdfNewPDF)>(Export("pdfNewPDF"))();
        if (!instance_) {
            throw Error(QStringLiteral("Error: Cannot create the PDF engine instance"));
        }
    } catch (...) {
        // A constructor that throws runs no destructor, so the library must be unloaded here
        // before rethrowing.
        dlclose(library_);
        throw;
    }
}

TPDF::~TPDF() {
    // No lookup that could raise here: without pdfDeletePDF the instance is left alone.
    if (auto deletePdf =
            reinterpret_cast<decltype(&pdfDeletePDF)>(dlsym(library_, "pdfDeletePDF"))) {
        deletePdf(instance_);
    }
    dlclose(library_);
}

void* TPDF::Export(const char* name) {
    auto it = exports_.find(name);
    if (it == exports_.end()) {
        void* address = dlsym(library_, name);
        if (!address) {
            throw Error(QStringLiteral("Error loading function: \"%1\"").arg(QLatin1String(name)));
        }
        // The key is copied into a std::string, so `name` need not outlive the call.
        it = exports_.emplace(name, address).first;
    }
    return it->second;
}

bool TPDF::SetOnErrorProc(const void* data, TErrorProc errProc) {
    // The engine's integer result is read as a boolean: any nonzero value is success.
    return KPDF_CALL(pdfSetOnErrorProc, data, errProc) != 0;
}

int TPDF::SetCMapDir(const QString& path, uint32_t flags) {
    return KPDF_CALL(pdfSetCMapDirW, Wide(path), flags);
}

bool TPDF::SetCompressionLevel(TCompressionLevel compressLevel) {
    return KPDF_CALL(pdfSetCompressionLevel, compressLevel) != 0;
}

bool TPDF::CreateNewPDF(const QString& outPDF) {
    return KPDF_CALL(pdfCreateNewPDFW, Wide(outPDF)) != 0;
}

bool TPDF::SetDocInfo(TDocumentInfo dInfo, const QString& value) {
    return KPDF_CALL(pdfSetDocInfoW, dInfo, Wide(value)) != 0;
}

int TPDF::GetDocInfo(TDocumentInfo dInfo, QString& value) {
    const KPDF_WCHAR* text = nullptr;
    const int result = KPDF_CALL(pdfGetDocInfo, dInfo, &text);
    // A null result gives an empty text; otherwise the UTF-16 text is copied up to its terminating
    // zero.
    value = text ? QString::fromUtf16(reinterpret_cast<const char16_t*>(text)) : QString();
    return result;
}

bool TPDF::SetImportFlags(uint32_t flags) {
    return KPDF_CALL(pdfSetImportFlags, flags) != 0;
}

bool TPDF::SetImportFlags2(uint32_t flags) {
    return KPDF_CALL(pdfSetImportFlags2, flags) != 0;
}

int TPDF::OpenImportFile(const QString& fileName, int32_t pwdType, const QByteArray& password) {
    return KPDF_CALL(pdfOpenImportFileW, Wide(fileName), pwdType, password.constData());
}

bool TPDF::FreePDF() {
    return KPDF_CALL(pdfFreePDF) != 0;
}

int TPDF::ImportPDFFile(int32_t destPage, double scaleFactX, double scaleFactY) {
    return KPDF_CALL(pdfImportPDFFile, destPage, scaleFactX, scaleFactY);
}

bool TPDF::CloseImportFile() {
    return KPDF_CALL(pdfCloseImportFile) != 0;
}

bool TPDF::Optimize(uint32_t flags, const TOptimizeParams* parms) {
    return KPDF_CALL(pdfOptimize, flags, parms) != 0;
}

int TPDF::GetErrLogMessageCount() {
    return KPDF_CALL(pdfGetErrLogMessageCount);
}

bool TPDF::GetErrLogMessage(int32_t index, TPDFError& err) {
    return KPDF_CALL(pdfGetErrLogMessage, index, &err) != 0;
}

bool TPDF::HaveOpenDoc() {
    return KPDF_CALL(pdfHaveOpenDoc) != 0;
}

bool TPDF::OpenOutputFile(const QString& outPDF) {
    return KPDF_CALL(pdfOpenOutputFileW, Wide(outPDF)) != 0;
}

bool TPDF::CloseFile() {
    return KPDF_CALL(pdfCloseFile) != 0;
}

bool TPDF::IsWrongPwd(int32_t errCode) {
    // Static and table-free, so it can classify a result after the instance is gone.
    return errCode == KPDF_E_WRONG_OPEN_PWD || errCode == KPDF_E_WRONG_OWNER_PWD ||
           errCode == KPDF_E_NEED_PWD || errCode == KPDF_E_UNSUPPORTED_ENCRYPTION;
}

}  // namespace kestrano
