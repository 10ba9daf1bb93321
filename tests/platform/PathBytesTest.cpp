// File names as bytes and as text: every byte string survives the trip through text, valid UTF-8
// reads as itself, and no two byte strings share a text.
#include <gtest/gtest.h>

#include <random>

#include "platform/PathBytes.h"

namespace kestrano {
namespace {

// Each case is checked in both directions, so the expected text must also turn back into the same
// bytes. A byte outside valid UTF-8 becomes the single unit 0xDC00 plus that byte, so 0xE9 gives
// 0xDCE9. An invalid sequence is escaped byte by byte, as the three-byte surrogate case shows.
TEST(PathBytes, EachByteOutsideValidUtf8StandsAsItsOwnEscape) {
    const struct {
        const char* name;
        QByteArray bytes;
        QString text;
    } cases[] = {
        {"empty", "", QString()},
        {"ASCII", "/home/u/plain.pdf", QStringLiteral("/home/u/plain.pdf")},
        {"UTF-8 letters", "caf\xc3\xa9 \xe2\x82\xac.pdf", QStringLiteral("café €.pdf")},
        {"beyond the BMP", "\xf0\x9f\x98\x80", QString::fromUcs4(U"\U0001F600", 1)},
        {"the replacement character itself", "caf\xef\xbf\xbd.pdf",
         QStringLiteral("caf\uFFFD.pdf")},
        {"a Latin-1 byte", "caf\xe9.pdf", QStringLiteral("caf") + QChar(0xDCE9) + ".pdf"},
        {"a sequence cut short at the end", "a\xc3", QStringLiteral("a") + QChar(0xDCC3)},
        {"a lead byte before ASCII", "\xe2(", QString(QChar(0xDCE2)) + "("},
        {"an overlong slash", "\xc0\xaf", QString(QChar(0xDCC0)) + QChar(0xDCAF)},
        {"an encoded surrogate is three bytes, not the escape of one", "\xed\xb3\xa9",
         QString(QChar(0xDCED)) + QChar(0xDCB3) + QChar(0xDCA9)},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80",
         QString(QChar(0xDCF4)) + QChar(0xDC90) + QChar(0xDC80) + QChar(0xDC80)},
        {"bytes that never start UTF-8", "\xff\xfe", QString(QChar(0xDCFF)) + QChar(0xDCFE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PathFromBytes(c.bytes), c.text);
        EXPECT_EQ(PathToBytes(c.text), c.bytes);
    }
}

TEST(PathBytes, ArbitraryBytesSurviveTheRoundTripAndValidUtf8IsUnchanged) {
    // A fixed seed gives the same 20000 inputs on every run, so a failure printed in hex can be
    // replayed.
    std::mt19937 random(20261212);
    std::uniform_int_distribution<int> length(0, 24);
    std::uniform_int_distribution<int> byte(0, 255);
    // High bytes often, so that valid and invalid sequences both turn up.
    std::uniform_int_distribution<int> highByte(0x80, 0xF5);
    int valid = 0;
    for (int i = 0; i < 20000; ++i) {
        QByteArray bytes;
        for (int n = length(random); n > 0; --n) {
            // Odd rounds draw any byte and even rounds only high bytes, so strings that are mostly
            // ASCII and strings that are mostly multibyte both turn up; lengths run from 0 to 24.
            bytes += char(i % 2 ? byte(random) : highByte(random));
        }
        const QString text = PathFromBytes(bytes);
        ASSERT_EQ(PathToBytes(text), bytes) << bytes.toHex().toStdString();
        // Qt decodes invalid sequences to U+FFFD, so decoding and re-encoding gives back the same
        // bytes only for valid UTF-8, and only then must the text equal the plain decoding.
        if (QString::fromUtf8(bytes).toUtf8() == bytes) {
            ++valid;
            ASSERT_EQ(text, QString::fromUtf8(bytes)) << bytes.toHex().toStdString();
        }
    }
    // Makes sure the valid-UTF-8 branch above ran often enough to count.
    EXPECT_GT(valid, 1000);
}

TEST(PathBytes, ASurrogateThatEscapesNoByteBecomesTheReplacementCharacter) {
    const struct {
        const char* name;
        QString text;
    } cases[] = {
        {"a lone high surrogate", QString(QChar(0xD83D))},
        {"a low surrogate below the escapes", QString(QChar(0xDC41))},
        {"a low surrogate above the escapes", QString(QChar(0xDD00))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The trailing x shows that only the stray unit is replaced and the text after it is kept.
        // Only bytes from 0x80 up are ever escaped, so escapes lie between 0xDC80 and 0xDCFF.
        EXPECT_EQ(PathToBytes(c.text + "x"), QByteArray("\xef\xbf\xbdx"));
    }
}

}  // namespace
}  // namespace kestrano
