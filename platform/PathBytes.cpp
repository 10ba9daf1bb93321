/*
 * Decodes bytes one valid UTF-8 sequence at a time and escapes each byte outside such a sequence
 * on its own; PathToBytes undoes both, pairing surrogates first.
 */
#include "platform/PathBytes.h"

namespace kestrano {

namespace {

constexpr char16_t kEscapeBase = 0xDC00;
constexpr char16_t kFirstEscape = 0xDC80;
constexpr char16_t kLastEscape = 0xDCFF;
constexpr char32_t kReplacement = 0xFFFD;

// The length of the valid UTF-8 sequence at s[i] and its code point, or 0.
int Utf8Sequence(const unsigned char* s, qsizetype n, qsizetype i, char32_t& c) {
    const unsigned char lead = s[i];
    // Leads C0 and C1 could start only overlong forms and F5 and above only code points past
    // U+10FFFF, so they start no sequence.
    const int length = lead < 0x80                   ? 1
                       : lead >= 0xF0 && lead < 0xF5 ? 4
                       : lead >= 0xE0 && lead < 0xF0 ? 3
                       : lead >= 0xC2 && lead < 0xE0 ? 2
                                                     : 0;
    if (length == 0 || i + length > n) {
        return 0;
    }
    // Keeps the lead byte's payload bits: 5 for two bytes, 4 for three, 3 for four.
    c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (int k = 1; k < length; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (s[i + k] & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values past U+10FFFF and surrogates: E0 80 80 decodes to 0, below
    // 0x800, so each of its bytes is escaped.
    if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    return length;
}

void AppendUtf8(QByteArray& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

}  // namespace

QString PathFromBytes(const QByteArray& bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    QString out;
    out.reserve(n);
    for (qsizetype i = 0; i < n;) {
        char32_t c = 0;
        const int length = Utf8Sequence(s, n, i, c);
        if (length == 0) {
            // ASCII bytes always decode, so only bytes 0x80 to 0xFF get here, giving U+DC80 to
            // U+DCFF; decoded text never holds a surrogate, so escapes cannot clash with it.
            out += QChar(char16_t(kEscapeBase + s[i]));
            ++i;
            continue;
        }
        if (QChar::requiresSurrogates(c)) {
            out += QChar(QChar::highSurrogate(c));
            out += QChar(QChar::lowSurrogate(c));
        } else {
            out += QChar(char16_t(c));
        }
        i += length;
    }
    return out;
}

QByteArray PathToBytes(const QString& path) {
    QByteArray out;
    out.reserve(path.size());
    const qsizetype n = path.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t unit = path[i].unicode();
        // A valid pair is taken before the escape range is checked.
        if (QChar::isHighSurrogate(unit) && i + 1 < n && path[i + 1].isLowSurrogate()) {
            AppendUtf8(out, QChar::surrogateToUcs4(unit, path[i + 1].unicode()));
            ++i;
        } else if (unit >= kFirstEscape && unit <= kLastEscape) {
            out += char(unit - kEscapeBase);
        } else if (QChar::isSurrogate(unit)) {
            // This covers a lone high surrogate and low surrogates below U+DC80.
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace kestrano
