// The compression job: turns one source PDF into an optimised copy through the PDF engine and
// reports only by messages of the running task (PDFTask).
#pragma once

#include <QString>
#include <cstdint>

#include "engine/kestrano_pdfengine.h"
#include "platform/Task.h"

namespace kestrano {

class TPDF;

// The ids of the job's task messages.
enum JobMessage : quint16 {
    jmCaption = 0,     // a text for the window's caption: an engine log line or an exception
    jmNotice = 1,      // a text the window ignores: the success notice, "File is encrypted!"
    jmOutputFile = 4,  // the output file's name, sent once the file was written
};

// The flag words the job hands to the engine (their bits are the engine's, see its header).
constexpr uint32_t JobImportFlags = 0x8DFFFFFE;
constexpr uint32_t JobImportFlags2 = 0x36;
constexpr uint32_t JobOptimizeFlags = 0x21436B;

// The running task, as the job sees it: its channel for the job's messages. Set by the task
// body right before Convert, on the task's own thread; each job thread has its own, so jobs
// that run at the same time never share a channel.
extern thread_local TaskPtr PDFTask;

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

    // Writes the optimised copy of Source to Dest. Sends jmCaption for each engine log line
    // and each exception, then jmNotice "PDF file "<Dest>" successfully created!" and
    // jmOutputFile <Dest> when the output was written; jmNotice "File is encrypted!" for a
    // source that needs a password.
    void Convert(const QString& Source, const QString& Dest);

private:
    // True exactly when the output file was written and closed.
    bool OptimizeDocument(TPDF& PDF, const QString& Source, const QString& Dest);
};

// The body of a task named "PDFOptimize": reads the parameters "Source" and "Dest", runs one
// job on them on the task's thread, and sends an exception that escapes the job as jmNotice.
void RunPDFOptimizeTask(const TaskPtr& task);

}  // namespace kestrano
