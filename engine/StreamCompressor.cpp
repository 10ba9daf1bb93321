#include "engine/StreamCompressor.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/WorkerPool.h"

namespace kpdf {
namespace {

using Bytes = std::vector<unsigned char>;

// Larger streams are left as they are: zlib's one-call interface counts in 32 bits.
constexpr size_t kMaxStreamSize = size_t{1} << 30;
// Decoded data waiting for the workers, at most.
constexpr size_t kMaxPendingBytes = size_t{64} << 20;
// What "/Filter /FlateDecode" adds to a dictionary that had no filter.
constexpr size_t kFilterEntrySize = 20;

std::runtime_error SystemError(const std::string& what, int error) {
    return std::runtime_error(what + ": " + std::strerror(error));
}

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
            throw SystemError("Cannot create a temporary file in \"" + folder + "\"", errno);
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

Bytes Deflate(const unsigned char* data, size_t size, int level) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
    Bytes out(deflateBound(&z, size));
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("Flate compression failed");
    }
    return out;
}

// The decoded data of a complete zlib stream, or nothing for data that is damaged, cut short or
// would decode to more than kMaxStreamSize.
std::optional<Bytes> Inflate(const unsigned char* data, size_t size) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        throw std::bad_alloc();
    }
    Bytes out(std::min(kMaxStreamSize, std::max<size_t>(4 * size, 4096)));
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = static_cast<uInt>(size);
    int result = Z_OK;
    while (result == Z_OK) {
        if (z.total_out == out.size()) {
            if (out.size() == kMaxStreamSize) {
                break;
            }
            out.resize(std::min(kMaxStreamSize, 2 * out.size()));
        }
        z.next_out = out.data() + z.total_out;
        z.avail_out = static_cast<uInt>(out.size() - z.total_out);
        result = inflate(&z, Z_NO_FLUSH);
    }
    out.resize(z.total_out);
    inflateEnd(&z);
    if (result != Z_STREAM_END) {
        return std::nullopt;
    }
    return out;
}

// The Flate data of the decoded content, or nothing when `inflate` is set and the data does
// not decode.
std::optional<Bytes> Recompress(const std::shared_ptr<Buffer>& data, bool inflate, int level) {
    if (!inflate) {
        return Deflate(data->getBuffer(), data->getSize(), level);
    }
    const std::optional<Bytes> decoded = Inflate(data->getBuffer(), data->getSize());
    if (!decoded) {
        return std::nullopt;
    }
    return Deflate(decoded->data(), decoded->size(), level);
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
    static const std::set<std::string> names = {
        "/FlateDecode", "/Fl",  "/LZWDecode",     "/LZW", "/ASCIIHexDecode",
        "/AHx",         "/A85", "/ASCII85Decode", "/RL",  "/RunLengthDecode"};
    return filter.isName() && names.count(filter.getName()) != 0;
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
    size_t oldSize = 0;
    size_t inputSize = 0;
    bool hadFilter = false;
    std::future<std::optional<Bytes>> compressed;
};

// The stream's decoded data through qpdf, or null when it cannot be decoded losslessly.
std::shared_ptr<Buffer> Decoded(QPDFObjectHandle& stream) {
    Pl_Buffer buffer("decoded stream");
    bool attempted = false;
    if (!stream.pipeStreamData(&buffer, &attempted, 0, qpdf_dl_specialized, false, true) ||
        !attempted) {
        return nullptr;
    }
    return buffer.getBufferSharedPointer();
}

}  // namespace

void CompressStreams(QPDF& pdf, int level) {
    auto spool = std::make_shared<Spool>();
    const unsigned threads = EngineThreadCount();
    std::deque<Pending> pending;
    size_t pendingBytes = 0;
    WorkerPool workers(threads);

    auto finishOldest = [&] {
        Pending done = std::move(pending.front());
        pending.pop_front();
        pendingBytes -= done.inputSize;
        const std::optional<Bytes> data = done.compressed.get();
        if (!data || data->size() + (done.hadFilter ? 0 : kFilterEntrySize) >= done.oldSize) {
            return;
        }
        const off_t offset = spool->Append(*data);
        const size_t size = data->size();
        done.stream.replaceStreamData(
            [spool, offset, size](Pipeline* out) { spool->Pipe(offset, size, out); },
            QPDFObjectHandle::newName("/FlateDecode"), QPDFObjectHandle::newNull());
    };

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
        } catch (const QPDFExc&) {
            continue;  // unreadable data stays as it is; qpdf has warned
        }
        if (!input || input->getSize() > kMaxStreamSize || raw->getSize() > kMaxStreamSize) {
            continue;
        }
        pending.push_back({stream, raw->getSize(), input->getSize(), hadFilter,
                           workers.Submit([input, inflate, level] {
                               return Recompress(input, inflate, level);
                           })});
        pendingBytes += input->getSize();
        while (pending.size() > 2 * threads || pendingBytes > kMaxPendingBytes) {
            finishOldest();
        }
    }
    while (!pending.empty()) {
        finishOldest();
    }
}

}  // namespace kpdf
