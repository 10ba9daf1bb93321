// Where the document's images are drawn. The content of every page, form XObject, tiling
// pattern and annotation appearance that can reach an image is followed through q/Q/cm/Do,
// nested forms with their /Matrix included; content that reaches no image is not read. The
// walk is depth-limited: images that are drawn only past the limit, or from content too large
// to read, are marked so that they stay as they are.
#pragma once

#include <qpdf/QPDF.hh>

#include <map>
#include <set>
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
    // Images (and their masks) drawn somewhere the walk could not follow; they stay as they are.
    std::set<QPDFObjGen> unsized;
};

ImageUses FindImageUses(QPDF& pdf);

}  // namespace kpdf
