// Small helpers on stream data and filters that the engine's passes share.
#pragma once

#include <qpdf/Buffer.hh>

#include <memory>
#include <string>

namespace kpdf {

// A stream's data as qpdf hands it out.
inline std::string BufferBytes(const std::shared_ptr<Buffer>& buffer) {
    return {reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize()};
}

// Whether `name` (with its leading slash) is a filter whose data decodes exactly as it was
// encoded: Flate, LZW, ASCIIHex, ASCII85 or RunLength, under its full or its short name.
bool IsLosslessFilter(const std::string& name);

}  // namespace kpdf
