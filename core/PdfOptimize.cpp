#include "core/PdfOptimize.h"

#include <memory>

#include "core/ClientRoutines.h"
#include "platform/Error.h"
#include "platform/PdfBinding.h"

namespace kestrano {

TaskPtr PDFTask;

namespace {

constexpr uint32_t ImportFlags = 0x8DFFFFFE;
constexpr uint32_t ImportFlags2 = 0x36;
constexpr uint32_t OptimizeFlags = 0x21436B;
constexpr uint32_t CMapFlags = 3;

void SendMessage(quint16 msgId, const QString& text) {
    if (PDFTask) {
        PDFTask->Comm().Send(msgId, text);
    }
}

// True when the title holds nothing but blanks and control characters (code units up to
// 0x20); U+00A0 and every other character count as content.
bool IsBlankTitle(const QString& title) {
    for (const QChar c : title) {
        if (c.unicode() > 0x20) {
            return false;
        }
    }
    return true;
}

}  // namespace

TOptimizeParams JobOptimizeParams() {
    TOptimizeParams params{};
    params.StructSize = sizeof(TOptimizeParams);
    params.Min1BitRes = 1;
    params.MinGrayRes = 1;
    params.MinColorRes = 1;
    params.Res1BitImages = 200;
    params.ResGrayImages = 200;
    params.ResColorImages = 200;
    params.Filter1Bit = KPDF_FILTER_BEST_BILEVEL;
    params.FilterGray = KPDF_FILTER_JPEG;
    params.FilterColor = KPDF_FILTER_JPEG;
    params.JPEGQuality = 40;
    params.JP2KQuality = 30;
    return params;
}

int32_t PDFErrorCallback(const void*, int32_t, const char*, int32_t) {
    return 0;
}

void TPDFOptimize::Convert(const QString& Source, const QString& Dest) {
    std::unique_ptr<TPDF> pdf;
    try {
        pdf = std::make_unique<TPDF>(QStringLiteral(KPDF_LIBRARY_NAME));
        pdf->SetOnErrorProc(nullptr, PDFErrorCallback);
        pdf->SetCMapDir(GetAppDir() + PathDelimiter() + "CMap", CMapFlags);
        pdf->SetCompressionLevel(clMax);
        if (OptimizeDocument(*pdf, Source, Dest)) {
            SendMessage(1, "PDF file \"" + Dest + "\" successfully created!");
            SendMessage(4, Dest);
        }
    } catch (const std::exception& e) {
        SendMessage(0, ExceptionMessage(e));
    }
}

bool TPDFOptimize::OptimizeDocument(TPDF& PDF, const QString& Source, const QString& Dest) {
    PDF.CreateNewPDF(QString());
    PDF.SetDocInfo(diProducer, "Velquist Software");
    try {
        const TOptimizeParams params = JobOptimizeParams();
        PDF.SetImportFlags(ImportFlags);
        PDF.SetImportFlags2(ImportFlags2);
        const int opened = PDF.OpenImportFile(Source, 0, QByteArray());
        if (opened < 0) {
            if (TPDF::IsWrongPwd(opened)) {
                SendMessage(1, "File is encrypted!");
            }
            PDF.FreePDF();
            return false;
        }
        if (PDF.ImportPDFFile(1, 1.0, 1.0) < 0) {
            throw Error("PDF Import Fehler");
        }
        PDF.CloseImportFile();

        QString title;
        PDF.GetDocInfo(diTitle, title);
        if (IsBlankTitle(title)) {
            PDF.SetDocInfo(diTitle, "create with Velquist Kestrano Free Version");
        }

        PDF.Optimize(OptimizeFlags, &params);

        TPDFError err{};
        err.StructSize = sizeof(TPDFError);
        const int count = PDF.GetErrLogMessageCount();
        for (int i = 0; i < count; ++i) {
            PDF.GetErrLogMessage(i, err);
            SendMessage(0, QString::fromUtf8(err.Msg));
        }

        return PDF.HaveOpenDoc() && PDF.OpenOutputFile(Dest) && PDF.CloseFile();
    } catch (const std::exception& e) {
        SendMessage(0, ExceptionMessage(e));
        return false;
    }
}

void RunPDFOptimizeTask(const TaskPtr& task) {
    const QString source = task->Param(QStringLiteral("Source"));
    const QString dest = task->Param(QStringLiteral("Dest"));
    TPDFOptimize job;
    try {
        PDFTask = task;
        job.Convert(source, dest);
    } catch (const std::exception& e) {
        task->Comm().Send(1, ExceptionMessage(e));
    }
}

}  // namespace kestrano
