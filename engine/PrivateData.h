// Data that no viewer draws: applications' private round-trip data and page thumbnails.
#pragma once

class QPDF;

namespace kpdf {

// Removes /PieceInfo from every page and form XObject and /Thumb from every page. What only
// they referred to is left out when the document is written. Metadata, structure, marked
// content, outline, links, form fields, embedded files and optional content stay.
void DropPrivateData(QPDF& pdf);

}  // namespace kpdf
