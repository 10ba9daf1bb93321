// Source PDFs for the engine tests, made with qpdf or written by hand, and a small driver that
// calls the engine's exports in the order the compression job does.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/PdfOptimize.h"
#include "engine/kestrano_pdfengine.h"

namespace kestrano::test {

struct SourceSpec {
    int pages = 3;
    int linesPerPage = 40;
    bool compress = true;
    bool objectStreams = false;
    int flateLevel = 6;
    bool extras = false;  // outline, annotations, form field and the other catalog parts
    bool encrypt = false;
    std::string userPassword{};
    std::string ownerPassword{};
    std::map<std::string, std::string> info{};  // key without the slash -> text
};

// Writes a PDF with qpdf.
void WriteSourcePdf(const std::string& path, const SourceSpec& source);

// A two-page PDF written by hand; `xrefShift` moves every cross-reference offset (a damaged
// table), `trailerExtra` goes into the trailer, `extraObjects` follow the five standard ones.
std::string HandWrittenPdf(int xrefShift = 0, const std::string& trailerExtra = "",
                           const std::vector<std::string>& extraObjects = {});

// A PDF of the given objects, numbered from 1 (object 1 is the catalog), with a correct
// cross-reference table unless `xrefShift` moves its offsets.
std::string PdfFromObjects(const std::vector<std::string>& objects,
                           const std::string& trailerExtra = "", int xrefShift = 0);

void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
std::vector<std::string> FolderEntries(const std::string& folder);

// A fresh folder of the test's own under TMPDIR.
std::string NewFolder();

// A zero-terminated UTF-16 text that converts to KPDF_WCHAR*.
class Text16 {
public:
    explicit Text16(const std::string& utf8);
    explicit Text16(std::u16string text) : text_(std::move(text)) {}
    operator const KPDF_WCHAR*() const {
        return reinterpret_cast<const KPDF_WCHAR*>(text_.c_str());
    }

private:
    std::u16string text_;
};

std::string Utf8(const KPDF_WCHAR* text);

// One engine instance, deleted at the end of the scope.
struct Engine {
    PPDF pdf = pdfNewPDF();
    Engine() = default;
    ~Engine() { pdfDeletePDF(pdf); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The whole log as texts.
    std::vector<std::string> Log() const;
};

constexpr uint32_t kJobFlags = kestrano::JobOptimizeFlags;
constexpr uint32_t kStructuralFlags =
    kJobFlags & ~(KPDF_OPT_SCALE_IMAGES | KPDF_OPT_RECOMPRESS_IMAGES | KPDF_OPT_MERGE_STREAMS);

// The job's sequence up to an imported document: new document, Producer, import flags, open,
// import, close. Returns the result of pdfOpenImportFileW, or of pdfImportPDFFile when the
// open succeeded.
int32_t OpenAndImport(Engine& engine, const std::string& source);

// OpenAndImport, then pdfOptimize with `flags`, pdfOpenOutputFileW and pdfCloseFile; true when
// the output was written.
bool Convert(Engine& engine, const std::string& source, const std::string& dest,
             uint32_t flags = kJobFlags);

// `qpdf --check` passes without warnings.
bool QpdfCheckPasses(const std::string& path, std::string* output = nullptr);

}  // namespace kestrano::test
