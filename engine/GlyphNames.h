// Glyph names and the standard single-byte encodings, as far as font subsetting needs them to
// find every glyph a character code of a simple font can reach.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kpdf {

// The Unicode values that code `code` has in any of the standard Latin encodings (standard,
// WinAnsi, MacRoman, PDFDoc) and in Latin-1; a superset of what a viewer may take.
std::vector<uint32_t> StandardUnicodes(uint8_t code);

// The Unicode values of a glyph name (the common Latin names, "uniXXXX", "uXXXX[XX]" and
// single letters or digits); none when the name is not known.
std::vector<uint32_t> UnicodesOfGlyphName(const std::string& name);

// The known glyph names of a Unicode value.
std::vector<std::string> GlyphNamesOf(uint32_t unicode);

// The MacRoman code of a Unicode value, or -1.
int MacRomanCode(uint32_t unicode);

}  // namespace kpdf
