/*
 * Keeps the instance's log and provides the engine's text helpers. Every entry goes through Log,
 * which strips the folders registered by HidePath, drops texts already logged and then calls the
 * error callback. TakeWarnings and Fail turn qpdf's warnings and exceptions into entries through
 * EntryOf, which formats the object and file offset that qpdf reports. ZlibLevel maps compression
 * settings to zlib levels, and the conversions translate between UTF-16 and UTF-8, giving U+FFFD
 * for each invalid sequence.
 */
#include "engine/Instance.h"

#include <qpdf/QPDFExc.hh>

#include <cstdio>
#include <limits>
#include <stdexcept>

namespace {

// The text of qpdf's warning for Flate data that ends before its stream does.
constexpr const char* kFlateBreaksOff = "input stream is complete but output may still be valid";

// "object 12 0, offset 345: message", leaving out what qpdf does not know and offsets that do
// not lie in the import file (those of text added after it while repairing).
kpdf::LogEntry EntryOf(const QPDFExc& e, int32_t code, int32_t type, int64_t sourceSize) {
    kpdf::LogEntry entry;
    entry.code = code;
    entry.type = type;
    std::string where = e.getObject();
    int num = 0;
    int gen = 0;
    // Only a location of the form "object N G" sets objNum; the generation is read but not stored,
    // and any other text leaves objNum at -1.
    if (std::sscanf(where.c_str(), "object %d %d", &num, &gen) == 2) {
        entry.objNum = num;
    }
    const qpdf_offset_t offset = e.getFilePosition();
    // Offset 0 counts as unknown. With sourceSize 1000, offset 1200 lies in repair text added
    // after the file and is dropped. A sourceSize of -1 keeps every positive offset that fits in
    // int32.
    if (offset > 0 && offset <= std::numeric_limits<int32_t>::max() &&
        (sourceSize < 0 || offset < sourceSize)) {
        entry.offset = static_cast<int32_t>(offset);
        where += (where.empty() ? "offset " : ", offset ") + std::to_string(offset);
    }
    // With neither object nor offset, the message is qpdf's detail alone.
    entry.message = where.empty() ? e.getMessageDetail() : where + ": " + e.getMessageDetail();
    return entry;
}

}  // namespace

void KPdfInstance::HidePath(const std::string& path) {
    const auto slash = path.rfind('/');
    // A path with no slash, or with only a leading one as in "/a.pdf", hides nothing.
    // "/tmp/x/a.pdf" stores "/tmp/x/", so log texts show "a.pdf".
    if (slash != std::string::npos && slash > 0) {
        hiddenFolders.push_back(path.substr(0, slash + 1));
    }
}

void KPdfInstance::Log(kpdf::LogEntry entry) {
    for (const std::string& folder : hiddenFolders) {
        // Folders are removed in the order HidePath added them, and each loop erases every
        // occurrence that it finds.
        for (auto at = entry.message.find(folder); at != std::string::npos;
             at = entry.message.find(folder, at)) {
            entry.message.erase(at, folder.size());
        }
    }
    // Duplicates are judged after the folders are removed, so the same text from files in
    // different folders is logged once, with the code and type of the first.
    if (!logged.insert(entry.message).second) {
        return;
    }
    log.push_back(std::move(entry));
    if (errorProc != nullptr) {
        const kpdf::LogEntry& added = log.back();
        errorProc(errorData, added.code, added.message.c_str(), added.type);
    }
}

void KPdfInstance::TakeWarnings(QPDF& pdf) {
    for (const QPDFExc& warning : pdf.getWarnings()) {
        // qpdf's note on Flate data that breaks off, given each time the stream is decoded: the
        // stream pass that repairs such a stream gives the one line about it.
        if (warning.getMessageDetail().find(kFlateBreaksOff) != std::string::npos) {
            continue;
        }
        Log(EntryOf(warning, KPDF_E_PDF_DATA, KPDF_ERRTYPE_WARNING, sourceSize));
    }
}

// Must run inside a catch block: the bare throw rethrows the exception being handled, and the
// nested catches sort it into a qpdf error with its location, a standard exception's text, or a
// fixed text.
int32_t KPdfInstance::Fail(int32_t code, QPDF* warningsOf) {
    try {
        if (warningsOf != nullptr) {
            TakeWarnings(*warningsOf);
        }
        try {
            throw;
        } catch (const QPDFExc& e) {
            Log(EntryOf(e, code, KPDF_ERRTYPE_ERROR, sourceSize));
        } catch (const std::exception& e) {
            Error(e.what(), code);
        } catch (...) {
            Error("Unknown error", code);
        }
    } catch (...) {
        // Out of memory while logging: the result code still tells the caller.
    }
    return code;
}

namespace kpdf {

// Any other value, including clMax and unknown ones, gives 9.
int ZlibLevel(int32_t compressionLevel) {
    switch (compressionLevel) {
        case clNone:
            return 0;
        case clFastest:
            return 1;
        case clDefault:
            return 6;
        default:
            return 9;
    }
}

namespace {

constexpr char32_t kFirstByteEscape = 0xDC80;
constexpr char32_t kLastByteEscape = 0xDCFF;

// Reads up to the first zero unit; a null pointer gives an empty string.
std::string ToUtf8(const KPDF_WCHAR* text, bool bytesEscaped) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    for (const KPDF_WCHAR* p = text; *p != 0; ++p) {
        char32_t c = *p;
        // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = U+1F600, written as four bytes.
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (bytesEscaped && c >= kFirstByteEscape && c <= kLastByteEscape) {
            out += static_cast<char>(c - 0xDC00);
            continue;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

std::string Utf8FromUtf16(const KPDF_WCHAR* text) {
    return ToUtf8(text, false);
}

std::string PathFromUtf16(const KPDF_WCHAR* path) {
    return ToUtf8(path, true);
}

std::u16string Utf16FromUtf8(const std::string& text) {
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char lead = s[i];
        // The lead byte fixes the sequence length; stray continuation bytes and C0 or C1 get 0 and
        // are rejected.
        const int length = lead < 0x80                   ? 1
                           : lead >= 0xF0 && lead < 0xF5 ? 4
                           : lead >= 0xE0                ? 3
                           : lead >= 0xC2 && lead < 0xE0 ? 2
                                                         : 0;
        char32_t c = length == 1   ? lead
                     : length == 2 ? lead & 0x1F
                     : length == 3 ? lead & 0x0F
                                   : lead & 0x07;
        bool valid = length > 0 && i + length <= n;
        for (int k = 1; valid && k < length; ++k) {
            valid = (s[i + k] & 0xC0) == 0x80;
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        // Rejects overlong forms by the smallest value each length may encode: E0 80 80 gives c =
        // 0 < 0x800. A rejected sequence advances one byte, so E0 80 80 yields three U+FFFD.
        static const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!valid || c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        // Above U+FFFF the code point is split into a surrogate pair, the reverse of the
        // combination in ToUtf8.
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += length;
    }
    return out;
}

}  // namespace kpdf
