// Where the document's images are drawn. The content of every page, form XObject, tiling
// pattern and annotation appearance that can reach an image is followed through q/Q/cm/Do,
// nested forms with their /Matrix included; content that reaches no image is not read.
#pragma once

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>

#include <map>
#include <memory>
#include <string>

namespace kpdf {

// The largest size at which an image is drawn anywhere, along each of its own axes, in points.
struct DrawnSize {
    double x = 0;
    double y = 0;
};

struct ImageUses {
    // Every image XObject in the resources of the pages and what they draw, in object order.
    std::map<QPDFObjGen, QPDFObjectHandle> images;
    // The images that are drawn at a known size.
    std::map<QPDFObjGen, DrawnSize> drawn;
};

ImageUses FindImageUses(QPDF& pdf);

// A stream's data as qpdf hands it out.
inline std::string BufferBytes(const std::shared_ptr<Buffer>& buffer) {
    return {reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize()};
}

}  // namespace kpdf
