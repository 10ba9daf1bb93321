/*
 * Repairs streams whose data stops decoding at a fault. InflateToFault or a PrefixSink collects
 * the bytes decoded before the fault, up to kMaxDecodedSize. Replace trims content streams with
 * KeepWholeLines and logs one note through warn_. Store then recompresses the result with Flate at
 * the instance's level. IsContent treats forms, tiling patterns and the streams listed in page
 * /Contents as content; it builds the page set on its first use and keeps it for the rest of the
 * instance's life.
 */
#include "engine/DamagedStreams.h"

#include <zlib.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <stdexcept>
#include <utility>

#include "engine/StreamLimits.h"

namespace kpdf {
namespace {

constexpr long long kTilingPattern = 1;  // the /PatternType of a pattern drawn by its contents

// Keeps what the decoding gives up to `limit` bytes; past it, the decoding stops.
class PrefixSink : public Pipeline {
public:
    explicit PrefixSink(size_t limit) : Pipeline("prefix sink", nullptr), limit_(limit) {}
    void write(unsigned char const* data, size_t len) override {
        // The test subtracts instead of adding, so it cannot overflow, because text never grows
        // past limit_. For example, with a limit of 10, 8 bytes kept and 3 more arriving, 3 > 2
        // sets overflow.
        if (len > limit_ - text.size()) {
            overflow = true;
            // The throw aborts qpdf's decoding. The flag lets RepairFiltered tell a too-large
            // stream apart from a real fault, since both make pipeStreamData report failure.
            throw std::length_error("decoded stream data too large");
        }
        text.append(reinterpret_cast<const char*>(data), len);
    }
    void finish() override {}
    std::string text;
    bool overflow = false;

private:
    size_t limit_;
};

// What `raw` inflates to before the fault that stops it, at most kMaxDecodedSize bytes.
std::string InflateToFault(const Buffer& raw) {
    // Zero-initialising leaves zalloc, zfree and opaque null, which makes zlib use its default
    // allocators.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        throw std::bad_alloc();
    }
    z.next_in = const_cast<unsigned char*>(raw.getBuffer());
    z.avail_in = static_cast<uInt>(raw.getSize());
    std::string out;
    int result = Z_OK;
    // The loop ends at Z_STREAM_END, at any zlib error (corrupt data, or Z_BUF_ERROR once
    // truncated input runs out), or at the size limit. Everything inflated before the stop stays
    // in out.
    while (result == Z_OK && out.size() < kMaxDecodedSize) {
        unsigned char chunk[65536];
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        result = inflate(&z, Z_NO_FLUSH);
        out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    // The last 64 KiB chunk can carry out past the limit, so it is cut back to exactly
    // kMaxDecodedSize.
    out.resize(std::min(out.size(), kMaxDecodedSize));
    return out;
}

std::string Compress(const std::string& data, int level) {
    // compressBound gives zlib's worst case; compress2 lowers size to the real length, and the
    // string is trimmed to it.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                  level) != Z_OK) {
        throw std::runtime_error("Flate compression failed");
    }
    out.resize(size);
    return out;
}

}  // namespace

DamagedStreams::DamagedStreams(QPDF& pdf, int level, RepairNote warn)
    : pdf_(pdf), level_(level), warn_(std::move(warn)) {}

void DamagedStreams::RepairFlate(QPDFObjectHandle stream, const Buffer& raw) {
    // The repair always happens, even when nothing inflates; the stream then holds empty data.
    Replace(stream, InflateToFault(raw));
}

bool DamagedStreams::RepairContentChecksum(QPDFObjectHandle stream, const Buffer& raw) {
    if (!IsContent(stream)) {
        return false;
    }
    std::string decoded = InflateToFault(raw);
    // CleanTokens may rewrite decoded in place. The stream is stored only when it returns true.
    if (!CleanTokens(decoded)) {
        return false;
    }
    warn_("Content stream " + stream.getObjGen().unparse(' ') +
          " is damaged; what cannot be read in it is left out");
    Store(stream, decoded);
    return true;
}

bool DamagedStreams::RepairFiltered(QPDFObjectHandle stream) {
    // Without a pipeline, qpdf tells whether it can decode the filters at all; after a failed
    // decoding it reports no attempt.
    if (!PredictorRowsFit(stream) ||
        !stream.pipeStreamData(nullptr, nullptr, 0, qpdf_dl_specialized, true, false)) {
        return false;
    }
    PrefixSink sink(kMaxDecodedSize);
    // A true result means the stream decoded whole, and overflow means it decoded to too much.
    // Only a failure without overflow is treated as a fault to repair.
    if (stream.pipeStreamData(&sink, nullptr, 0, qpdf_dl_specialized, true, false) ||
        sink.overflow) {
        return false;
    }
    Replace(stream, std::move(sink.text));
    return true;
}

void DamagedStreams::Replace(QPDFObjectHandle stream, std::string decoded) {
    const std::string name = stream.getObjGen().unparse(' ');
    if (IsContent(stream)) {
        KeepWholeLines(decoded);
        warn_("Content stream " + name +
              " is damaged; the whole lines that decode before the fault are kept");
    } else {
        warn_("Stream " + name + " is damaged; the " + std::to_string(decoded.size()) +
              " bytes that decode before the fault are kept");
    }
    Store(stream, decoded);
}

void DamagedStreams::Store(QPDFObjectHandle stream, const std::string& decoded) {
    // Passing a null decode-parameters object drops any old /DecodeParms, which would not fit the
    // new Flate data.
    stream.replaceStreamData(Compress(decoded, level_), QPDFObjectHandle::newName("/FlateDecode"),
                             QPDFObjectHandle::newNull());
}

// Page contents, forms and tiling patterns hold drawing operators.
bool DamagedStreams::IsContent(QPDFObjectHandle stream) {
    QPDFObjectHandle dict = stream.getDict();
    if (dict.getKey("/Subtype").isNameAndEquals("/Form") ||
        (dict.getKey("/PatternType").isInteger() &&
         dict.getKey("/PatternType").getIntValue() == kTilingPattern)) {
        return true;
    }
    // The set is built on the first call that is not answered by the dictionary test. Pages added
    // after that are not seen.
    if (!pageContents_) {
        pageContents_.emplace();
        for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf_).getAllPages()) {
            QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
            if (contents.isArray()) {
                for (QPDFObjectHandle& part : contents.getArrayAsVector()) {
                    pageContents_->insert(part.getObjGen());
                }
            } else {
                // A page without /Contents yields a null object here, whose identifier is the
                // empty 0 0.
                pageContents_->insert(contents.getObjGen());
            }
        }
    }
    // The isIndirect check keeps a stream with the empty 0 0 identifier from matching the entry
    // added for a page without contents.
    return stream.isIndirect() && pageContents_->count(stream.getObjGen()) != 0;
}

}  // namespace kpdf
