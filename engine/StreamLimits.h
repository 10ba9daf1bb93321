// Bounds on what the engine decodes from a file: a stream whose decoded data would pass them
// stays as it is. Memory follows the data present, never a size the file declares.
#pragma once

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/Constants.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstddef>
#include <optional>
#include <string>

namespace kpdf {

// The most decoded bytes the engine takes from one stream.
constexpr size_t kMaxDecodedSize = size_t{128} << 20;

// The most bytes zlib can produce from `compressed` bytes (deflate's largest ratio is 1032:1),
// with room for a stream's end; used to reject declared sizes that the data cannot fill.
constexpr size_t MaxInflatedSize(size_t compressed) {
    return compressed * 1032 + 4096;
}

// Collects decoded data into `out` and stops the decoding, by throwing std::length_error, once
// the data would pass `limit` bytes.
class LimitedSink : public Pipeline {
public:
    LimitedSink(std::string& out, size_t limit)
        : Pipeline("limited sink", nullptr), out_(out), limit_(limit) {}
    void write(unsigned char const* data, size_t len) override;
    void finish() override {}
    // Whether the data passed the limit.
    bool Overflow() const { return overflow_; }

private:
    std::string& out_;
    size_t limit_;
    bool overflow_ = false;
};

// Whether the predictor rows that the stream's /DecodeParms declare fit its stored data: qpdf's
// decoders allocate a row before reading any data, so a row larger than all the data could
// give is refused before decoding.
bool PredictorRowsFit(QPDFObjectHandle stream);

// The stream's data decoded by qpdf to `level`; nothing when it cannot be decoded, when its
// predictor rows do not fit, or when it decodes to more than `limit` bytes. With `warn`, qpdf
// records a warning when decoding fails.
std::optional<std::string> DecodedData(QPDFObjectHandle stream, qpdf_stream_decode_level_e level,
                                       size_t limit = kMaxDecodedSize, bool warn = false);

// Whether the cross-reference streams that the file's last startxref and their /Prev entries
// lead to declare predictor rows that their data can fill. qpdf decodes them while it opens
// the file, allocating a row before it reads any data; a file that fails this is refused.
// True when the file has no cross-reference stream or its tail cannot be read.
bool CrossReferenceStreamsFit(const std::string& path);

}  // namespace kpdf
