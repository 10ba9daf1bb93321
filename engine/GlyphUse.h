// Which character codes the document shows with each embedded TrueType or OpenType font
// program, gathered from every content that can draw text: pages, form XObjects at any depth,
// annotation appearances, tiling patterns, soft masks and Type 3 glyph procedures.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace kpdf {

struct FontCodes {
    QPDFObjectHandle font;     // the font dictionary (for Type0 fonts the Type0 one)
    std::set<uint32_t> codes;  // bytes for simple fonts, two-byte codes for Type0 fonts
};

struct ProgramUse {
    std::map<QPDFObjGen, FontCodes> fonts;  // by font dictionary
    // The use is not certain: a content that may use it could not be read, a form's default
    // resources name one of its fonts, or one of its fonts is of a kind that is not mapped.
    bool untouchable = false;
};

struct GlyphUse {
    // By font program stream (FontFile2, or FontFile3 of subtype OpenType).
    std::map<QPDFObjGen, ProgramUse> programs;
    // False when text was shown with no font known: no program may be subset then.
    bool certain = true;
};

// The data of `stream` with its filters undone, in `data`; false when it cannot be decoded or
// would be larger than `limit` bytes.
bool DecodedStream(QPDFObjectHandle stream, size_t limit, std::string& data);

// The embedded program of `font` that can be subset, or a null handle.
QPDFObjectHandle SubsettableProgram(QPDFObjectHandle font);

GlyphUse FindGlyphUse(QPDF& pdf);

}  // namespace kpdf
