// Reading damaged files: the cross-reference rebuilt in one linear pass over the file when
// qpdf's own recovery fails, and the page tree rebuilt from the pages that can be read.
#pragma once

#include <qpdf/QPDF.hh>

#include <functional>
#include <memory>
#include <string>

namespace kpdf {

// One log line about a repair.
using RepairNote = std::function<void(const std::string& message)>;

// What RecoverFile found besides the objects.
struct RecoveryFacts {
    bool trailerFound = false;  // a trailer or cross-reference stream dictionary named the catalog
    bool idFound = false;       // with a file identifier of two strings
};

// Reads `path` with a cross-reference made from one pass over its bytes: the "N G obj" headers,
// the objects inside object streams, and the trailer keys (/Root, /Encrypt, /ID, /Info) of the
// last trailer or cross-reference stream dictionary; without one, the last document catalog and
// encryption dictionary serve. The file is read through a small cache, never held in memory.
// Throws std::runtime_error when the file holds no document catalog, and qpdf's exceptions when
// qpdf cannot read the result either.
std::unique_ptr<QPDF> RecoverFile(const std::string& path, const std::string& password,
                                  const std::function<std::unique_ptr<QPDF>()>& newQpdf,
                                  const RepairNote& note, RecoveryFacts* facts = nullptr);

// Writes `pdf` to a temporary file and reads it again, which numbers its objects afresh: for a
// document that uses an object number so high that no object can be added after it.
void Renumber(std::unique_ptr<QPDF>& pdf, const std::function<std::unique_ptr<QPDF>()>& newQpdf,
              const RepairNote& note);

// Whether `e` is qpdf's refusal to add an object after the highest object number.
bool NoRoomForObjects(const std::exception& e);

// Checks the page tree of `pdf` and rebuilds it as one flat node when it holds loops, entries that
// are not pages, pages that cannot be read, or a wrong /Count. Inherited attributes move to the
// pages. A page object that qpdf could not read is read again from `path` with data nested too
// deeply left out. With `checkContents` (for a file found damaged while reading it), content
// streams that stop decoding at a fault keep what was decoded before it, and a page none of whose
// contents can be read (as in a file whose encryption was lost) is left out. Each page left out
// or repaired gets one error line. Returns the number of pages.
size_t RepairPageTree(QPDF& pdf, const std::string& path, bool checkContents,
                      const RepairNote& warn, const RepairNote& error);

// Rewrites the content stream text `text` without what a content parser cannot read: bad
// tokens, braces, and closing brackets without their opening one; brackets left open are closed
// at the end. Returns true when anything changed.
bool CleanTokens(std::string& text);

// Cuts the text of a content stream whose decoding stopped at a fault to the whole lines decoded
// before it, without what a content parser cannot read.
void KeepWholeLines(std::string& text);

// Replaces a trailer /ID that is not an array of two strings, so that the writer makes a new one.
void RepairTrailerId(QPDF& pdf, const RepairNote& note);

}  // namespace kpdf
