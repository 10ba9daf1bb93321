#include "engine/StreamCompressor.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/DamagedStreams.h"
#include "engine/StreamData.h"
#include "engine/StreamLimits.h"
#include "engine/SystemError.h"
#include "engine/WorkerPool.h"

namespace kpdf {
namespace {

using Bytes = std::vector<unsigned char>;

// Stream data waiting for the workers or being worked on, at most: each job holds its input
// and at most as much output.
constexpr size_t kMaxPendingBytes = size_t{64} << 20;
// What "/Filter /FlateDecode" adds to a dictionary that had no filter.
constexpr size_t kFilterEntrySize = 20;

// An unnamed temporary file that holds compressed stream data until the document is written.
class Spool {
public:
    Spool() {
        const char* tmp = std::getenv("TMPDIR");
        const std::string folder = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
        fd_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            std::string name = folder + "/.kpdf-spool-XXXXXX";
            fd_ = mkostemp(name.data(), O_CLOEXEC);
            if (fd_ >= 0) {
                unlink(name.c_str());
            }
        }
        if (fd_ < 0) {
            throw SystemError("Cannot create a temporary file in", folder, errno);
        }
    }
    ~Spool() { close(fd_); }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    off_t Append(const Bytes& data) {
        const off_t start = end_;
        for (size_t done = 0; done < data.size();) {
            const ssize_t n = pwrite(fd_, data.data() + done, data.size() - done, end_);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw SystemError("Cannot write a temporary file", n < 0 ? errno : ENOSPC);
            }
            done += static_cast<size_t>(n);
            end_ += n;
        }
        return start;
    }

    void Pipe(off_t offset, size_t size, Pipeline* out) const {
        unsigned char chunk[65536];
        while (size > 0) {
            const ssize_t n = pread(fd_, chunk, std::min(size, sizeof chunk), offset);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw SystemError("Cannot read a temporary file", n < 0 ? errno : EIO);
            }
            out->write(chunk, static_cast<size_t>(n));
            offset += n;
            size -= static_cast<size_t>(n);
        }
        out->finish();
    }

private:
    int fd_ = -1;
    off_t end_ = 0;
};

// Deflates data given in pieces into a buffer that never grows past `limit` bytes: larger
// output would not replace the stream anyway.
class BoundedDeflate {
public:
    BoundedDeflate(int level, size_t limit) : limit_(limit) {
        if (deflateInit2(&z_, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~BoundedDeflate() { deflateEnd(&z_); }
    BoundedDeflate(const BoundedDeflate&) = delete;
    BoundedDeflate& operator=(const BoundedDeflate&) = delete;

    // False once the output has passed the limit.
    bool Add(const unsigned char* data, size_t size) { return Run(data, size, Z_NO_FLUSH); }
    std::optional<Bytes> Finish() {
        if (!Run(nullptr, 0, Z_FINISH)) {
            return std::nullopt;
        }
        return std::move(out_);
    }

private:
    bool Run(const unsigned char* data, size_t size, int flush) {
        z_.next_in = const_cast<unsigned char*>(data);
        z_.avail_in = static_cast<uInt>(size);
        for (;;) {
            unsigned char chunk[65536];
            z_.next_out = chunk;
            z_.avail_out = sizeof chunk;
            const int rc = deflate(&z_, flush);
            if (rc == Z_STREAM_ERROR) {
                throw std::runtime_error("Flate compression failed");
            }
            const size_t produced = sizeof chunk - z_.avail_out;
            if (produced > limit_ - out_.size()) {
                return false;
            }
            out_.insert(out_.end(), chunk, chunk + produced);
            if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out > 0) {
                return true;
            }
        }
    }

    z_stream z_{};
    size_t limit_;
    Bytes out_;
};

struct Recompressed {
    std::optional<Bytes> data;
    bool damaged = false;        // Flate data that breaks off or is corrupt
    bool checksumWrong = false;  // Flate data that decodes whole to data that fails its checksum
};

// Whether inflate's `result` reports a wrong checksum only: all data has been decoded.
bool ChecksumOnly(int result, const z_stream& z) {
    return result == Z_DATA_ERROR && z.msg != nullptr &&
           std::strcmp(z.msg, "incorrect data check") == 0;
}

// The Flate data of the content, at most `limit` bytes; nothing when it would be larger, and
// for Flate data (`flate`) also when the data does not decode (marked damaged) or decodes to
// more than kMaxDecodedSize. Decoded data passes through in pieces and is never held whole.
// Flate data is inflated to its end even once the output has passed the limit, so that a fault
// anywhere in it is found in this one pass.
Recompressed Recompress(const std::shared_ptr<Buffer>& data, bool flate, int level, size_t limit) {
    BoundedDeflate out(level, limit);
    if (!flate) {
        if (!out.Add(data->getBuffer(), data->getSize())) {
            return {};
        }
        return {out.Finish()};
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        throw std::bad_alloc();
    }
    z.next_in = data->getBuffer();
    z.avail_in = static_cast<uInt>(data->getSize());
    int result = Z_OK;
    bool fits = true;
    while (result == Z_OK && z.total_out <= kMaxDecodedSize) {
        unsigned char chunk[65536];
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        result = inflate(&z, Z_NO_FLUSH);
        const size_t produced = sizeof chunk - z.avail_out;
        fits = fits && out.Add(chunk, produced);
    }
    // A wrong checksum alone does not stop readers, which do not check it.
    const bool checksumWrong = ChecksumOnly(result, z);
    const bool damaged = result != Z_OK && result != Z_STREAM_END && !checksumWrong;
    inflateEnd(&z);
    if (damaged || (result != Z_STREAM_END && !checksumWrong) || z.total_out > kMaxDecodedSize ||
        !fits) {
        return {std::nullopt, damaged, checksumWrong};
    }
    return {out.Finish(), false, checksumWrong};
}

// One Flate filter without a predictor: decoded by the workers with zlib directly.
bool PlainFlate(QPDFObjectHandle dict) {
    QPDFObjectHandle filter = dict.getKey("/Filter");
    QPDFObjectHandle parms = dict.getKey("/DecodeParms");
    if (filter.isArray() && filter.getArrayNItems() == 1) {
        filter = filter.getArrayItem(0);
        parms = parms.isArray() && parms.getArrayNItems() == 1 ? parms.getArrayItem(0) : parms;
    }
    if (!filter.isNameAndEquals("/FlateDecode") && !filter.isNameAndEquals("/Fl")) {
        return false;
    }
    if (parms.isNull()) {
        return true;
    }
    QPDFObjectHandle predictor = parms.isDictionary() ? parms.getKey("/Predictor") : parms;
    return predictor.isNull() || (predictor.isInteger() && predictor.getIntValue() == 1);
}

bool LosslessFilter(QPDFObjectHandle filter) {
    return filter.isName() && IsLosslessFilter(filter.getName());
}

// Streams worth trying: lossless filters only, no XMP metadata (kept readable as it is), no
// data in an external file.
bool Candidate(QPDFObjectHandle& stream) {
    QPDFObjectHandle dict = stream.getDict();
    if (dict.getKey("/Type").isNameAndEquals("/Metadata") || dict.hasKey("/F")) {
        return false;
    }
    QPDFObjectHandle filter = dict.getKey("/Filter");
    if (filter.isArray()) {
        for (QPDFObjectHandle& item : filter.getArrayAsVector()) {
            if (!LosslessFilter(item)) {
                return false;
            }
        }
        return true;
    }
    return filter.isNull() || LosslessFilter(filter);
}

// Every stream that the writer will write, in a fixed order.
std::vector<QPDFObjectHandle> ReachableStreams(QPDF& pdf) {
    std::vector<QPDFObjectHandle> streams;
    std::set<QPDFObjGen> seen;
    std::vector<QPDFObjectHandle> todo{pdf.getTrailer()};
    while (!todo.empty()) {
        QPDFObjectHandle object = todo.back();
        todo.pop_back();
        if (object.isIndirect() && !seen.insert(object.getObjGen()).second) {
            continue;
        }
        if (object.isStream()) {
            streams.push_back(object);
            todo.push_back(object.getDict());
        } else if (object.isDictionary()) {
            for (const auto& item : object.ditems()) {
                todo.push_back(item.second);
            }
        } else if (object.isArray()) {
            for (QPDFObjectHandle item : object.aitems()) {
                todo.push_back(item);
            }
        }
    }
    return streams;
}

struct Pending {
    QPDFObjectHandle stream;
    std::future<Recompressed> compressed;
    std::shared_ptr<Buffer> flateData;  // the stream's data when Flate is its only filter
};

// The stream's decoded data through qpdf, or null when it cannot be decoded losslessly or
// decodes to more than kMaxDecodedSize.
std::shared_ptr<Buffer> Decoded(QPDFObjectHandle& stream) {
    std::optional<std::string> data = DecodedData(stream, qpdf_dl_specialized, kMaxDecodedSize);
    if (!data) {
        return nullptr;
    }
    auto buffer = std::make_shared<Buffer>(data->size());
    std::memcpy(buffer->getBuffer(), data->data(), data->size());
    return buffer;
}

}  // namespace

void CompressStreams(QPDF& pdf, int level, const RepairNote& warn) {
    DamagedStreams damaged(pdf, level, warn);
    auto spool = std::make_shared<Spool>();
    const unsigned threads = EngineThreadCount();
    WorkInFlight<Pending> pending([&](Pending& done) {
        const Recompressed result = done.compressed.get();
        if (result.damaged) {
            damaged.RepairFlate(done.stream, *done.flateData);
            return;
        }
        if (result.checksumWrong && damaged.RepairContentChecksum(done.stream, *done.flateData)) {
            return;
        }
        const std::optional<Bytes>& data = result.data;
        if (!data) {
            return;
        }
        const off_t offset = spool->Append(*data);
        const size_t size = data->size();
        done.stream.replaceStreamData(
            [spool, offset, size](Pipeline* out) { spool->Pipe(offset, size, out); },
            QPDFObjectHandle::newName("/FlateDecode"), QPDFObjectHandle::newNull());
    });
    WorkerPool workers(threads);

    for (QPDFObjectHandle& stream : ReachableStreams(pdf)) {
        stream.setFilterOnWrite(false);
        if (!Candidate(stream)) {
            continue;
        }
        // Data without a filter or with Flate alone goes to the workers as it is read; other
        // filters are decoded here by qpdf.
        const bool hadFilter = stream.getDict().hasKey("/Filter");
        const bool inflate = hadFilter && PlainFlate(stream.getDict());
        std::shared_ptr<Buffer> raw;
        std::shared_ptr<Buffer> input;
        try {
            raw = stream.getRawStreamData();
            input = !hadFilter || inflate ? raw : Decoded(stream);
            if (!input && damaged.RepairFiltered(stream)) {
                continue;
            }
        } catch (const QPDFExc&) {
            continue;  // unreadable data stays as it is; qpdf has warned
        }
        // The new data must be smaller, with the filter entry it may add.
        const size_t extra = hadFilter ? 0 : kFilterEntrySize;
        if (!input || raw->getSize() <= extra + 1) {
            continue;
        }
        const size_t limit = raw->getSize() - extra - 1;
        // The bytes the job may hold: its input and output.
        const size_t cost = input->getSize() + limit;
        pending.Add({stream, workers.Submit([input, inflate, level, limit] {
                         return Recompress(input, inflate, level, limit);
                     }),
                     inflate ? raw : nullptr},
                    cost);
        while (pending.Count() > 2 * threads || pending.Cost() > kMaxPendingBytes) {
            pending.FinishOldest();
        }
    }
    pending.FinishAll();
}

}  // namespace kpdf
