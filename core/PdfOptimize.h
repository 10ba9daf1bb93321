// The compression job: turns one source PDF into an optimised copy through the PDF engine and
// reports only by messages of the running task (PDFTask).
#pragma once

#include <QString>
#include <cstdint>

#include "engine/kestrano_pdfengine.h"
#include "platform/Task.h"

namespace kestrano {

class TPDF;

// The running task, as the job sees it: its channel for the job's messages. Set by the task
// body right before Convert; it keeps the last task until the next job replaces it.
extern TaskPtr PDFTask;

// The optimisation record that the job hands to the engine: images above 200 DPI resampled,
// colour and gray as JPEG at quality 40, 1-bit images with the best bilevel codec.
TOptimizeParams JobOptimizeParams();

// The job's error callback for the engine: ignores what it is given and returns 0.
int32_t PDFErrorCallback(const void* Data, int32_t ErrCode, const char* ErrMessage,
                         int32_t ErrType);

class TPDFOptimize {
public:
    TPDFOptimize() = default;
    virtual ~TPDFOptimize() = default;

    // Writes the optimised copy of Source to Dest. Sends message 0 for each engine log line
    // and each exception, then 1 "PDF file "<Dest>" successfully created!" and 4 <Dest> when
    // the output was written; 1 "File is encrypted!" for a source that needs a password.
    void Convert(const QString& Source, const QString& Dest);

private:
    // True exactly when the output file was written and closed.
    bool OptimizeDocument(TPDF& PDF, const QString& Source, const QString& Dest);
};

// The body of a task named "PDFOptimize": reads the parameters "Source" and "Dest", runs one
// job on them on the task's thread, and sends an exception that escapes the job as message 1.
void RunPDFOptimizeTask(const TaskPtr& task);

}  // namespace kestrano
