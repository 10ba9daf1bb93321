// Embedded TrueType and OpenType font programs cut down to the glyphs the document can show.
#pragma once

class QPDF;

namespace kpdf {

// Every font program (FontFile2, or FontFile3 of subtype OpenType) whose use is certain is
// re-subset with HarfBuzz to the glyphs that the codes shown with it can reach, glyph ids
// kept, so that no content, width array or CIDToGIDMap changes. A program is left as it is
// when a content that may use it could not be read, when a form's default resources name one
// of its fonts, when a code of a simple font has a glyph name that is not known, when a Type0
// font uses a CMap other than Identity-H or Identity-V, when it has CFF outlines and a simple
// font or a CID-keyed CFF uses it (glyphs found by name or charset are not mapped here), and
// when the subset is not smaller. A program shared by several fonts is subset once, for all
// of them.
void SubsetFonts(QPDF& pdf);

}  // namespace kpdf
