#include "engine/DocumentWriter.h"

#include <sys/stat.h>
#include <unistd.h>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDFWriter.hh>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "engine/SystemError.h"

namespace kpdf {
namespace {

void Write(QPDF& pdf, std::FILE* file, qpdf_object_stream_e objectStreams,
           const WriteOptions& options, int level) {
    QPDFWriter writer(pdf);
    writer.setOutputFile("output", file, false);
    writer.setPreserveEncryption(false);
    // The same document gives the same bytes: the identifier comes from the content.
    writer.setDeterministicID(true);
    writer.setObjectStreamMode(objectStreams);
    writer.setPreserveUnreferencedObjects(!options.removeUnused);
    // Streams are written as they stand: the optimiser has already compressed those it
    // should. Object streams and the cross-reference stream are compressed at the level,
    // which qpdf keeps process-wide: it is set for each write, and the writes of instances on
    // other threads wait their turn, so that each is written at its own instance's level.
    writer.setCompressStreams(false);
    writer.setDecodeLevel(qpdf_dl_none);
    static std::mutex levelInUse;
    const std::lock_guard<std::mutex> lock(levelInUse);
    Pl_Flate::setCompressionLevel(level);
    writer.write();
    if (std::fflush(file) != 0) {
        throw SystemError("Cannot write the document", errno);
    }
}

off_t SizeOf(std::FILE* file) {
    struct stat info {};
    return fstat(fileno(file), &info) == 0 ? info.st_size : -1;
}

// The size of the file `pdf` was read from, or -1.
off_t SourceSize(QPDF& pdf) {
    struct stat info {};
    return stat(pdf.getFilename().c_str(), &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : -1;
}

void CopyInto(std::FILE* from, std::FILE* to) {
    if (std::fseek(from, 0, SEEK_SET) != 0 || std::fseek(to, 0, SEEK_SET) != 0 ||
        ftruncate(fileno(to), 0) != 0) {
        throw SystemError("Cannot rewrite the document", errno);
    }
    char chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, from)) > 0) {
        if (std::fwrite(chunk, 1, n, to) != n) {
            throw SystemError("Cannot rewrite the document", errno);
        }
    }
    if (std::ferror(from) != 0 || std::fflush(to) != 0) {
        throw SystemError("Cannot rewrite the document", errno);
    }
}

}  // namespace

void WriteSmallest(QPDF& pdf, std::FILE* file, const WriteOptions& options, int level) {
    const qpdf_object_stream_e first = options.objectStreams ? qpdf_o_generate : qpdf_o_disable;
    Write(pdf, file, first, options, level);
    const off_t source = SourceSize(pdf);
    off_t best = SizeOf(file);
    if (source < 0 || best <= source) {
        return;
    }
    for (const qpdf_object_stream_e other : {qpdf_o_preserve, qpdf_o_disable, qpdf_o_generate}) {
        if (other == first) {
            continue;
        }
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> trial(std::tmpfile(), std::fclose);
        if (!trial) {
            throw SystemError("Cannot create a temporary file", errno);
        }
        Write(pdf, trial.get(), other, options, level);
        const off_t size = SizeOf(trial.get());
        if (size >= 0 && size < best) {
            CopyInto(trial.get(), file);
            best = size;
        }
    }
}

}  // namespace kpdf
