// The binding to the PDF engine library: loads the library at run time, creates one engine
// instance, and looks up each export by name when it is first used on this object.
#pragma once

#include <QByteArray>
#include <QString>
#include <string>
#include <unordered_map>

#include "engine/kestrano_pdfengine.h"

namespace kestrano {

class TPDF {
public:
    // Loads `libName` from the executable's folder, else through the system's library search
    // (a name with a folder is loaded from there alone), and creates the engine instance.
    // Raises kestrano::Error "Error: Cannot find <libName>" when it cannot be loaded.
    explicit TPDF(const QString& libName = QStringLiteral(KPDF_LIBRARY_NAME));
    // Deletes the engine instance and unloads the library.
    ~TPDF();
    TPDF(const TPDF&) = delete;
    TPDF& operator=(const TPDF&) = delete;

    // Each of these raises kestrano::Error "Error loading function: "<export>"" when the
    // library lacks the export it calls.
    bool SetOnErrorProc(const void* data, TErrorProc errProc);
    int SetCMapDir(const QString& path, uint32_t flags);
    bool SetCompressionLevel(TCompressionLevel compressLevel);
    bool CreateNewPDF(const QString& outPDF);
    bool SetDocInfo(TDocumentInfo dInfo, const QString& value);
    int GetDocInfo(TDocumentInfo dInfo, QString& value);
    bool SetImportFlags(uint32_t flags);
    bool SetImportFlags2(uint32_t flags);
    int OpenImportFile(const QString& fileName, int32_t pwdType, const QByteArray& password);
    bool FreePDF();
    int ImportPDFFile(int32_t destPage, double scaleFactX, double scaleFactY);
    bool CloseImportFile();
    bool Optimize(uint32_t flags, const TOptimizeParams* parms);
    int GetErrLogMessageCount();
    bool GetErrLogMessage(int32_t index, TPDFError& err);
    bool HaveOpenDoc();
    bool OpenOutputFile(const QString& outPDF);
    bool CloseFile();

    // True for the results of OpenImportFile that mean a missing or wrong password.
    static bool IsWrongPwd(int32_t errCode);

private:
    // The export `name`, looked up on first use.
    void* Export(const char* name);

    void* library_ = nullptr;
    PPDF instance_ = nullptr;
    std::unordered_map<std::string, void*> exports_;
};

}  // namespace kestrano
