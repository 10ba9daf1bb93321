// Streams whose data stops decoding at a fault in a file that otherwise reads cleanly: what
// decodes before the fault is kept, compressed afresh, as readers show it.
#pragma once

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <optional>
#include <set>
#include <string>

#include "engine/Recovery.h"

namespace kpdf {

class DamagedStreams {
public:
    // Repaired data is Flate-compressed at zlib `level`; each repair gives one line to `warn`.
    DamagedStreams(QPDF& pdf, int level, RepairNote warn);

    // For a stream whose only filter is Flate and whose data `raw` breaks off or is corrupt.
    void RepairFlate(QPDFObjectHandle stream, const Buffer& raw);

    // For a stream whose only filter is Flate and whose data `raw` decodes whole but fails its
    // checksum: a content stream keeps what a content parser can read of it. True when repaired;
    // other streams, and contents that parse as they are, are left to the caller.
    bool RepairContentChecksum(QPDFObjectHandle stream, const Buffer& raw);

    // For a stream with lossless filters that qpdf could not decode: repaired when decoding
    // stopped at a fault, left as it is when it decodes to too much. True when repaired.
    bool RepairFiltered(QPDFObjectHandle stream);

private:
    void Replace(QPDFObjectHandle stream, std::string decoded);
    void Store(QPDFObjectHandle stream, const std::string& decoded);
    bool IsContent(QPDFObjectHandle stream);

    QPDF& pdf_;
    int level_;
    RepairNote warn_;
    std::optional<std::set<QPDFObjGen>> pageContents_;  // found on the first repair
};

}  // namespace kpdf
