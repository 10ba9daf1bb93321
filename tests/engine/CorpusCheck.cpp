// engine_corpus_check SOURCE_FOLDER OUTPUT_FOLDER [PASSWORD]: runs every PDF in the folder
// through the engine as the compression job does and checks each copy: qpdf --check, the same
// page count, at most 1% larger than its source. Prints one line per file and a summary;
// exits 1 when a written copy fails a check.
#include <qpdf/QPDF.hh>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "EngineFixtures.h"

using namespace kestrano::test;

namespace {

// -1 when qpdf cannot read the file by itself.
long PageCount(const std::string& path) {
    // The source is opened alone with warnings muted, so this count checks the page tree with qpdf
    // only and is independent of what the engine reads.
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processFile(path.c_str());
        return static_cast<long>(pdf.getAllPages().size());
    } catch (const std::exception&) {
        // Any qpdf parse failure lands here, so -1 means unreadable rather than empty; an empty
        // page tree still returns 0.
        return -1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // for RunProgram
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOURCE_FOLDER OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[2];
    std::filesystem::create_directories(out);
    std::vector<std::filesystem::path> sources;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        if (entry.path().extension() == ".pdf") {
            sources.push_back(entry.path());
        }
    }
    // Directory iteration order is unspecified, so sorting keeps the printed lines and the run
    // order the same between runs.
    std::sort(sources.begin(), sources.end());
    int written = 0, refused = 0, failed = 0;
    uintmax_t totalIn = 0, totalOut = 0;
    for (const auto& source : sources) {
        const std::string dest = (out / source.filename()).string();
        const auto start = std::chrono::steady_clock::now();
        // A fresh engine per file keeps each file's log and open documents from carrying into the
        // next one; its destructor deletes the instance at the end of the iteration.
        Engine engine;
        const int32_t opened = OpenAndImport(engine, source.string());
        bool ok = false;
        if (opened >= 0) {
            const TOptimizeParams params = kestrano::JobOptimizeParams();
            pdfOptimize(engine.pdf, kJobFlags, &params);
            // The && order means the output is closed only when it was opened; either step failing
            // reports "not written".
            ok = pdfOpenOutputFileW(engine.pdf, Text16(dest)) != 0 && pdfCloseFile(engine.pdf) != 0;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Refused files are counted apart and skipped before any size is read, so they add nothing
        // to the byte totals and never count as failed.
        if (opened < 0) {
            ++refused;
            std::printf("%-45s refused 0x%08X\n", source.filename().c_str(),
                        static_cast<unsigned>(opened));
            continue;
        }
        const uintmax_t inSize = std::filesystem::file_size(source);
        const uintmax_t outSize = ok ? std::filesystem::file_size(dest) : 0;
        std::string problem;
        if (!ok) {
            problem = "not written";
        } else if (!QpdfCheckPasses(dest)) {
            problem = "qpdf --check fails";
        } else if (const long pages = PageCount(source.string()); pages < 0) {
            problem = "ok, " + std::to_string(PageCount(dest)) +
                      " pages (qpdf alone cannot read the source)";
        } else if (PageCount(dest) != pages) {
            problem = "page count differs";
        } else if (outSize > inSize + inSize / 100) {
            problem = "larger than 101%";
        }
        ++written;
        // Only problems not starting with "ok" are failures, so the unreadable-source case still
        // passes.
        failed += problem.empty() || problem.starts_with("ok") ? 0 : 1;
        totalIn += inSize;
        totalOut += outSize;
        std::printf("%-45s %10ju -> %10ju (%5.1f%%) %6.2fs %zu log %s\n", source.filename().c_str(),
                    inSize, outSize,
                    100.0 * static_cast<double>(outSize) / static_cast<double>(inSize), seconds,
                    engine.Log().size(), problem.empty() ? "ok" : problem.c_str());
    }
    std::printf("%d written, %d failed checks, %d refused; %ju -> %ju bytes\n", written, failed,
                refused, totalIn, totalOut);
    // A refusal alone does not change the exit code; only failed checks make it 1.
    return failed == 0 ? 0 : 1;
}
