// The state behind one PPDF handle, and the helpers that every export uses.
#pragma once

#include <qpdf/QPDF.hh>

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/OutputFile.h"
#include "engine/kestrano_pdfengine.h"

namespace kpdf {

struct LogEntry {
    std::string message;
    int32_t code = 0;
    int32_t type = KPDF_ERRTYPE_WARNING;
    int32_t objNum = -1;
    int32_t offset = -1;
};

// What pdfOptimize decided about writing; applied by pdfCloseFile.
struct WriteOptions {
    bool objectStreams = false;
    bool removeUnused = true;
};

}  // namespace kpdf

struct KPdfInstance {
    const void* errorData = nullptr;
    TErrorProc errorProc = nullptr;
    std::string cmapDir;
    uint32_t cmapFlags = 0;
    int32_t compressionLevel = clMax;
    uint32_t importFlags = 0;
    uint32_t importFlags2 = 0;

    std::unique_ptr<QPDF> doc;     // the document in memory
    std::unique_ptr<QPDF> source;  // the import file while it is open
    kpdf::WriteOptions writeOptions;
    kpdf::OutputFile output;

    // Entries never move, so their texts stay valid for the instance's lifetime.
    std::deque<kpdf::LogEntry> log;
    std::unordered_set<std::string> logged;  // each text goes into the log once
    // Folders of the files in use, left out of log texts, and the size of the import file,
    // beyond which no offset is reported.
    std::vector<std::string> hiddenFolders;
    int64_t sourceSize = -1;
    std::u16string docInfoText;  // the text last handed out by pdfGetDocInfo

    // Appends an entry and tells the error callback. The text loses the folders of the files in
    // use; a text already in the log is not added again.
    void Log(kpdf::LogEntry entry);
    void Warn(const std::string& message) { Log({message, KPDF_E_PDF_DATA}); }
    void Error(const std::string& message, int32_t code) {
        Log({message, code, KPDF_ERRTYPE_ERROR});
    }
    // Keeps the folder of `path` out of log texts.
    void HidePath(const std::string& path);
    // Moves qpdf's collected warnings on `pdf` into the log, in order.
    void TakeWarnings(QPDF& pdf);
    // Logs the warnings collected on `warningsOf` (if given), then the exception in flight as
    // an error, and returns `code`; for catch blocks.
    int32_t Fail(int32_t code, QPDF* warningsOf = nullptr);
};

namespace kpdf {

// zlib level of a TCompressionLevel (0 for clNone).
int ZlibLevel(int32_t compressionLevel);

// Text conversions; invalid sequences become U+FFFD.
std::string Utf8FromUtf16(const KPDF_WCHAR* text);
// A file path given as UTF-16: as Utf8FromUtf16, except that a lone surrogate U+DC80..U+DCFF
// stands for the byte 0x80..0xFF of a name that is not UTF-8 and becomes that byte again.
std::string PathFromUtf16(const KPDF_WCHAR* path);
std::u16string Utf16FromUtf8(const std::string& text);

}  // namespace kpdf
