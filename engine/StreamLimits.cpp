#include "engine/StreamLimits.h"

#include <qpdf/Pipeline.hh>

#include <algorithm>
#include <stdexcept>

namespace kpdf {

namespace {

// Collects the decoded data and stops the decoding once it passes the limit.
class LimitedSink : public Pipeline {
public:
    LimitedSink(std::string& out, size_t limit)
        : Pipeline("limited sink", nullptr), out_(out), limit_(limit) {}
    void write(unsigned char const* data, size_t len) override {
        if (len > limit_ - out_.size()) {
            overflow_ = true;
            throw std::length_error("decoded stream data too large");
        }
        out_.append(reinterpret_cast<const char*>(data), len);
    }
    void finish() override {}
    bool Overflow() const { return overflow_; }

private:
    std::string& out_;
    size_t limit_;
    bool overflow_ = false;
};

// The bytes of one decoded predictor row, 0 for none; huge values for nonsense.
unsigned long long PredictorRowBytes(QPDFObjectHandle parms) {
    if (!parms.isDictionary()) {
        return 0;
    }
    auto number = [&](const char* key, long long fallback) {
        QPDFObjectHandle v = parms.getKey(key);
        return v.isInteger() ? v.getIntValue() : fallback;
    };
    const long long predictor = number("/Predictor", 1);
    if (predictor <= 1) {
        return 0;
    }
    const long long columns = number("/Columns", 1);
    const long long colors = number("/Colors", 1);
    const long long bits = number("/BitsPerComponent", 8);
    if (columns <= 0 || colors <= 0 || bits <= 0 || columns > (1LL << 31) || colors > 256 ||
        bits > 16) {
        return ~0ULL;
    }
    return (static_cast<unsigned long long>(columns) * colors * bits + 7) / 8;
}

}  // namespace

bool PredictorRowsFit(QPDFObjectHandle stream) {
    QPDFObjectHandle parms = stream.getDict().getKey("/DecodeParms");
    const size_t raw = stream.getDict().getKey("/Length").isInteger()
                           ? static_cast<size_t>(std::max<long long>(
                                 0, stream.getDict().getKey("/Length").getIntValue()))
                           : 0;
    const unsigned long long limit =
        std::min<unsigned long long>(MaxInflatedSize(raw), kMaxDecodedSize);
    if (parms.isArray()) {
        for (QPDFObjectHandle& item : parms.getArrayAsVector()) {
            if (PredictorRowBytes(item) > limit) {
                return false;
            }
        }
        return true;
    }
    return PredictorRowBytes(parms) <= limit;
}

std::optional<std::string> DecodedData(QPDFObjectHandle stream, qpdf_stream_decode_level_e level,
                                       size_t limit, bool warn) {
    if (!PredictorRowsFit(stream)) {
        return std::nullopt;
    }
    std::string out;
    LimitedSink sink(out, limit);
    bool attempted = false;
    if (!stream.pipeStreamData(&sink, &attempted, 0, level, !warn, warn) || !attempted ||
        sink.Overflow()) {
        return std::nullopt;
    }
    return out;
}

}  // namespace kpdf
