/*
 * Runs the compression job. RunPDFOptimizeTask reads the task's Source and Dest, stores the task
 * in the thread-local PDFTask and calls Convert. Convert loads and configures the engine, then
 * OptimizeDocument imports the source, fills in a blank title, optimises with JobOptimizeParams
 * and writes Dest. Every outcome leaves only as a task message through SendMessage, and nothing is
 * returned to the caller.
 */
#include "core/PdfOptimize.h"

#include <memory>

#include "core/ClientRoutines.h"
#include "platform/Error.h"
#include "platform/PdfBinding.h"

namespace kestrano {

thread_local TaskPtr PDFTask;

namespace {

constexpr uint32_t CMapFlags = 3;

void SendMessage(JobMessage msgId, const QString& text) {
    // Outside a task body PDFTask is empty, and the message is dropped instead of sent.
    if (PDFTask) {
        PDFTask->Comm().Send(msgId, text);
    }
}

// True when the title holds nothing but blanks and control characters (code units up to
// 0x20); U+00A0 and every other character count as content.
bool IsBlankTitle(const QString& title) {
    for (const QChar c : title) {
        // Compares UTF-16 code units, so each half of a surrogate pair counts as content, and an
        // empty title counts as blank.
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
        // The success messages go out only on a true result. A false result has either reported
        // its cause already or sent nothing.
        if (OptimizeDocument(*pdf, Source, Dest)) {
            SendMessage(jmNotice, "PDF file \"" + Dest + "\" successfully created!");
            SendMessage(jmOutputFile, Dest);
        }
    } catch (const std::exception& e) {
        SendMessage(jmCaption, ExceptionMessage(e));
    }
}

bool TPDFOptimize::OptimizeDocument(TPDF& PDF, const QString& Source, const QString& Dest) {
    PDF.CreateNewPDF(QString());
    PDF.SetDocInfo(diProducer, "Velquist Software");
    try {
        const TOptimizeParams params = JobOptimizeParams();
        PDF.SetImportFlags(JobImportFlags);
        PDF.SetImportFlags2(JobImportFlags2);
        const int opened = PDF.OpenImportFile(Source, 0, QByteArray());
        // A negative result means the source could not be opened. Only a wrong-password code adds
        // a notice; other failures send nothing, and the document is freed before returning false.
        if (opened < 0) {
            if (TPDF::IsWrongPwd(opened)) {
                SendMessage(jmNotice, "File is encrypted!");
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
        // A title made only of spaces or control characters is replaced by the job's own title.
        if (IsBlankTitle(title)) {
            PDF.SetDocInfo(diTitle, "create with Velquist Kestrano Free Version");
        }

        PDF.Optimize(JobOptimizeFlags, &params);

        TPDFError err{};
        err.StructSize = sizeof(TPDFError);
        const int count = PDF.GetErrLogMessageCount();
        for (int i = 0; i < count; ++i) {
            PDF.GetErrLogMessage(i, err);
            SendMessage(jmCaption, QString::fromUtf8(err.Msg));
        }

        // Short-circuits: with no open document nothing is written, and CloseFile runs only after
        // OpenOutputFile succeeded.
        return PDF.HaveOpenDoc() && PDF.OpenOutputFile(Dest) && PDF.CloseFile();
    } catch (const std::exception& e) {
        SendMessage(jmCaption, ExceptionMessage(e));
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
        task->Comm().Send(jmNotice, ExceptionMessage(e));
    }
}

}  // namespace kestrano
