/*
 * Checks, before any data is decoded, whether a stream's predictor rows can fit the decoded size
 * the engine allows, and decodes stream data into a string capped at a byte limit.
 * PredictorRowBytes sizes one row from /DecodeParms, and DictionaryRowsFit compares that with the
 * smaller of MaxInflatedSize of the stored bytes and kMaxDecodedSize. PredictorRowsFit and
 * DecodedData apply this to a loaded stream, and CrossReferenceStreamsFit applies it to the
 * cross-reference stream dictionaries read straight from a file's bytes.
 */
#include "engine/StreamLimits.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>

namespace kpdf {

namespace {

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
    // Unusable or out-of-range values give the largest number, so any comparison with a limit
    // fails.
    if (columns <= 0 || colors <= 0 || bits <= 0 || columns > (1LL << 31) || colors > 256 ||
        bits > 16) {
        return ~0ULL;
    }
    // Rounded up to whole bytes: 100 columns of 3 colors at 8 bits give (2400 + 7) / 8 = 300.
    return (static_cast<unsigned long long>(columns) * colors * bits + 7) / 8;
}

// Whether the predictor rows of a stream dictionary fit `raw` bytes of stored data.
bool DictionaryRowsFit(QPDFObjectHandle dict, size_t raw) {
    QPDFObjectHandle parms = dict.getKey("/DecodeParms");
    const unsigned long long limit =
        std::min<unsigned long long>(MaxInflatedSize(raw), kMaxDecodedSize);
    // With one parameter dictionary per filter, every one of them must fit.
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

// Up to `size` bytes of the file from `offset`.
std::string ReadAt(std::ifstream& in, std::streamoff offset, size_t size) {
    std::string data(size, '\0');
    // Clears the failure state left by an earlier short read, which would otherwise make this seek
    // and read do nothing.
    in.clear();
    in.seekg(offset);
    in.read(data.data(), static_cast<std::streamsize>(size));
    // A read past the end keeps only the bytes it got.
    data.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
    return data;
}

}  // namespace

void LimitedSink::write(unsigned char const* data, size_t len) {
    // Written as a subtraction so that the sum cannot overflow; out_ never grows past limit_.
    if (len > limit_ - out_.size()) {
        overflow_ = true;
        throw std::length_error("decoded stream data too large");
    }
    out_.append(reinterpret_cast<const char*>(data), len);
}

// A stream without a predictor has row size 0 and passes at the first check.
bool PredictorRowsFit(QPDFObjectHandle stream) {
    // Most streams pass without their data being read.
    return DictionaryRowsFit(stream.getDict(), 0) ||
           DictionaryRowsFit(stream.getDict(), stream.getRawStreamData()->getSize());
}

bool CrossReferenceStreamsFit(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // Opened at its end, the position gives the size; a file that cannot be opened counts as size
    // 0, has no startxref and passes.
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    const std::string tail = ReadAt(in, std::max<std::streamoff>(0, size - 1024), 1024);
    const size_t at = tail.rfind("startxref");
    if (at == std::string::npos) {
        return true;
    }
    // atoll skips the whitespace after the nine letters of startxref; text that is not a number
    // gives 0, which ends the loop at once.
    long long offset = std::atoll(tail.c_str() + at + 9);
    // Visited offsets stop a /Prev chain that loops, and at most 64 dictionaries are read.
    std::set<long long> seen;
    QPDF scratch;  // the context in which references in the dictionaries parse, silently
    scratch.setSuppressWarnings(true);
    scratch.emptyPDF();
    // The dictionary between "N G obj" and "stream", at most a few kilobytes.
    while (offset > 0 && offset < size && seen.insert(offset).second && seen.size() <= 64) {
        const std::string head = ReadAt(in, offset, 8192);
        const size_t open = head.find("obj");
        const size_t end = head.find("stream", open == std::string::npos ? 0 : open);
        // Anything not plainly a cross-reference stream dictionary passes: only a row size proven
        // too large fails.
        if (open == std::string::npos || end == std::string::npos) {
            return true;
        }
        QPDFObjectHandle dict;
        try {
            dict = QPDFObjectHandle::parse(&scratch, head.substr(open + 3, end - open - 3));
        } catch (std::exception&) {
            return true;
        }
        if (!dict.isDictionary() || !dict.getKey("/Type").isNameAndEquals("/XRef")) {
            return true;
        }
        QPDFObjectHandle length = dict.getKey("/Length");  // direct in these streams
        if (!DictionaryRowsFit(dict, length.isInteger()
                                         ? size_t(std::max<long long>(0, length.getIntValue()))
                                         : 0)) {
            return false;
        }
        // Earlier sections are followed through /Prev; a missing /Prev gives 0 and ends the walk.
        QPDFObjectHandle prev = dict.getKey("/Prev");
        offset = prev.isInteger() ? prev.getIntValue() : 0;
    }
    return true;
}

std::optional<std::string> DecodedData(QPDFObjectHandle stream, qpdf_stream_decode_level_e level,
                                       size_t limit, bool warn) {
    if (!PredictorRowsFit(stream)) {
        return std::nullopt;
    }
    std::string out;
    LimitedSink sink(out, limit);
    bool attempted = false;
    // Fails when qpdf reports failure, when it did not apply the filters at this level, or when
    // the sink overflowed.
    if (!stream.pipeStreamData(&sink, &attempted, 0, level, !warn, warn) || !attempted ||
        sink.Overflow()) {
        return std::nullopt;
    }
    return out;
}

}  // namespace kpdf
