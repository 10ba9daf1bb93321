/*
 * Answers, for font subsetting, every Unicode value a single-byte code or a glyph name might stand
 * for, and the reverse, returning all candidates rather than a single answer. Constant tables
 * drive it: kNames pairs glyph names with Unicode values, with some names and some values
 * appearing in more than one entry, and kStandardEncoding and kMacRomanExtras add to what QUtil's
 * encoding converters give. Each lookup is a linear scan over these tables, and no function keeps
 * state or needs another to be called first.
 */
#include "engine/GlyphNames.h"

#include <qpdf/QUtil.hh>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <string_view>

namespace kpdf {
namespace {

// One name-to-value pair. A name may occur in several entries, so lookups collect every match
// instead of stopping at the first.
struct NamedGlyph {
    std::string_view name;
    uint32_t unicode;
};

// The names of the Latin encodings' characters.
constexpr NamedGlyph kNames[] = {
    {"space", 0x20},
    {"exclam", 0x21},
    {"quotedbl", 0x22},
    {"numbersign", 0x23},
    {"dollar", 0x24},
    {"percent", 0x25},
    {"ampersand", 0x26},
    {"quotesingle", 0x27},
    {"parenleft", 0x28},
    {"parenright", 0x29},
    {"asterisk", 0x2A},
    {"plus", 0x2B},
    {"comma", 0x2C},
    {"hyphen", 0x2D},
    {"period", 0x2E},
    {"slash", 0x2F},
    {"zero", 0x30},
    {"one", 0x31},
    {"two", 0x32},
    {"three", 0x33},
    {"four", 0x34},
    {"five", 0x35},
    {"six", 0x36},
    {"seven", 0x37},
    {"eight", 0x38},
    {"nine", 0x39},
    {"colon", 0x3A},
    {"semicolon", 0x3B},
    {"less", 0x3C},
    {"equal", 0x3D},
    {"greater", 0x3E},
    {"question", 0x3F},
    {"at", 0x40},
    {"bracketleft", 0x5B},
    {"backslash", 0x5C},
    {"bracketright", 0x5D},
    {"asciicircum", 0x5E},
    {"underscore", 0x5F},
    {"grave", 0x60},
    {"braceleft", 0x7B},
    {"bar", 0x7C},
    {"braceright", 0x7D},
    {"asciitilde", 0x7E},
    {"nbspace", 0xA0},
    {"nonbreakingspace", 0xA0},
    {"exclamdown", 0xA1},
    {"cent", 0xA2},
    {"sterling", 0xA3},
    {"currency", 0xA4},
    {"yen", 0xA5},
    {"brokenbar", 0xA6},
    {"section", 0xA7},
    {"dieresis", 0xA8},
    {"copyright", 0xA9},
    {"ordfeminine", 0xAA},
    {"guillemotleft", 0xAB},
    {"logicalnot", 0xAC},
    {"sfthyphen", 0xAD},
    {"registered", 0xAE},
    {"macron", 0xAF},
    {"degree", 0xB0},
    {"plusminus", 0xB1},
    {"twosuperior", 0xB2},
    {"threesuperior", 0xB3},
    {"acute", 0xB4},
    {"mu", 0xB5},
    {"paragraph", 0xB6},
    {"periodcentered", 0xB7},
    {"middot", 0xB7},
    {"cedilla", 0xB8},
    {"onesuperior", 0xB9},
    {"ordmasculine", 0xBA},
    {"guillemotright", 0xBB},
    {"onequarter", 0xBC},
    {"onehalf", 0xBD},
    {"threequarters", 0xBE},
    {"questiondown", 0xBF},
    {"Agrave", 0xC0},
    {"Aacute", 0xC1},
    {"Acircumflex", 0xC2},
    {"Atilde", 0xC3},
    {"Adieresis", 0xC4},
    {"Aring", 0xC5},
    {"AE", 0xC6},
    {"Ccedilla", 0xC7},
    {"Egrave", 0xC8},
    {"Eacute", 0xC9},
    {"Ecircumflex", 0xCA},
    {"Edieresis", 0xCB},
    {"Igrave", 0xCC},
    {"Iacute", 0xCD},
    {"Icircumflex", 0xCE},
    {"Idieresis", 0xCF},
    {"Eth", 0xD0},
    {"Ntilde", 0xD1},
    {"Ograve", 0xD2},
    {"Oacute", 0xD3},
    {"Ocircumflex", 0xD4},
    {"Otilde", 0xD5},
    {"Odieresis", 0xD6},
    {"multiply", 0xD7},
    {"Oslash", 0xD8},
    {"Ugrave", 0xD9},
    {"Uacute", 0xDA},
    {"Ucircumflex", 0xDB},
    {"Udieresis", 0xDC},
    {"Yacute", 0xDD},
    {"Thorn", 0xDE},
    {"germandbls", 0xDF},
    {"agrave", 0xE0},
    {"aacute", 0xE1},
    {"acircumflex", 0xE2},
    {"atilde", 0xE3},
    {"adieresis", 0xE4},
    {"aring", 0xE5},
    {"ae", 0xE6},
    {"ccedilla", 0xE7},
    {"egrave", 0xE8},
    {"eacute", 0xE9},
    {"ecircumflex", 0xEA},
    {"edieresis", 0xEB},
    {"igrave", 0xEC},
    {"iacute", 0xED},
    {"icircumflex", 0xEE},
    {"idieresis", 0xEF},
    {"eth", 0xF0},
    {"ntilde", 0xF1},
    {"ograve", 0xF2},
    {"oacute", 0xF3},
    {"ocircumflex", 0xF4},
    {"otilde", 0xF5},
    {"odieresis", 0xF6},
    {"divide", 0xF7},
    {"oslash", 0xF8},
    {"ugrave", 0xF9},
    {"uacute", 0xFA},
    {"ucircumflex", 0xFB},
    {"udieresis", 0xFC},
    {"yacute", 0xFD},
    {"thorn", 0xFE},
    {"ydieresis", 0xFF},
    {"dotlessi", 0x131},
    {"Lslash", 0x141},
    {"lslash", 0x142},
    {"OE", 0x152},
    {"oe", 0x153},
    {"Scaron", 0x160},
    {"scaron", 0x161},
    {"Ydieresis", 0x178},
    {"Zcaron", 0x17D},
    {"zcaron", 0x17E},
    {"florin", 0x192},
    {"circumflex", 0x2C6},
    {"caron", 0x2C7},
    {"breve", 0x2D8},
    {"dotaccent", 0x2D9},
    {"ring", 0x2DA},
    {"ogonek", 0x2DB},
    {"tilde", 0x2DC},
    {"hungarumlaut", 0x2DD},
    {"Omega", 0x2126},
    {"pi", 0x3C0},
    {"endash", 0x2013},
    {"emdash", 0x2014},
    {"quoteleft", 0x2018},
    {"quoteright", 0x2019},
    {"quotesinglbase", 0x201A},
    {"quotedblleft", 0x201C},
    {"quotedblright", 0x201D},
    {"quotedblbase", 0x201E},
    {"dagger", 0x2020},
    {"daggerdbl", 0x2021},
    {"bullet", 0x2022},
    {"ellipsis", 0x2026},
    {"perthousand", 0x2030},
    {"guilsinglleft", 0x2039},
    {"guilsinglright", 0x203A},
    {"fraction", 0x2044},
    {"Euro", 0x20AC},
    {"trademark", 0x2122},
    {"partialdiff", 0x2202},
    {"Delta", 0x2206},
    {"product", 0x220F},
    {"summation", 0x2211},
    {"minus", 0x2212},
    {"radical", 0x221A},
    {"infinity", 0x221E},
    {"integral", 0x222B},
    {"approxequal", 0x2248},
    {"notequal", 0x2260},
    {"lessequal", 0x2264},
    {"greaterequal", 0x2265},
    {"lozenge", 0x25CA},
    {"apple", 0xF8FF},
    {"fi", 0xFB01},
    {"fl", 0xFB02},
    {"ff", 0xFB00},
    {"ffi", 0xFB03},
    {"ffl", 0xFB04},
    // Names that the glyph list gives two values; viewers take either.
    {"Omega", 0x3A9},
    {"Delta", 0x394},
    {"mu", 0x3BC},
    {"fraction", 0x2215},
    {"hyphen", 0xAD},
    {"macron", 0x2C9},
    {"periodcentered", 0x2219},
    {"space", 0xA0},
};

// The standard encoding where it differs from Latin-1.
constexpr std::pair<uint8_t, uint32_t> kStandardEncoding[] = {
    {0x27, 0x2019}, {0x60, 0x2018}, {0xA4, 0x2044}, {0xA6, 0x192},  {0xA8, 0xA4},   {0xA9, 0x27},
    {0xAA, 0x201C}, {0xAC, 0x2039}, {0xAD, 0x203A}, {0xAE, 0xFB01}, {0xAF, 0xFB02}, {0xB1, 0x2013},
    {0xB2, 0x2020}, {0xB3, 0x2021}, {0xB4, 0xB7},   {0xB7, 0x2022}, {0xB8, 0x201A}, {0xB9, 0x201E},
    {0xBA, 0x201D}, {0xBC, 0x2026}, {0xBD, 0x2030}, {0xC1, 0x60},   {0xC2, 0xB4},   {0xC3, 0x2C6},
    {0xC4, 0x2DC},  {0xC5, 0xAF},   {0xC6, 0x2D8},  {0xC7, 0x2D9},  {0xC8, 0xA8},   {0xCA, 0x2DA},
    {0xCB, 0xB8},   {0xCD, 0x2DD},  {0xCE, 0x2DB},  {0xCF, 0x2C7},  {0xD0, 0x2014}, {0xE1, 0xC6},
    {0xE3, 0xAA},   {0xE8, 0x141},  {0xE9, 0xD8},   {0xEA, 0x152},  {0xEB, 0xBA},   {0xF1, 0xE6},
    {0xF5, 0x131},  {0xF8, 0x142},  {0xF9, 0xF8},   {0xFA, 0x153},  {0xFB, 0xDF},
};

// The MacRoman codes that QUtil's table leaves out.
constexpr std::pair<uint8_t, uint32_t> kMacRomanExtras[] = {
    {0xAD, 0x2260}, {0xB0, 0x221E}, {0xB2, 0x2264}, {0xB3, 0x2265}, {0xB6, 0x2202}, {0xB7, 0x2211},
    {0xB8, 0x220F}, {0xB9, 0x3C0},  {0xBA, 0x222B}, {0xBD, 0x2126}, {0xC3, 0x221A}, {0xC5, 0x2248},
    {0xC6, 0x2206}, {0xCA, 0xA0},   {0xD7, 0x25CA}, {0xF0, 0xF8FF},
};

// Decodes the first UTF-8 sequence, as QUtil's converters return it. The lead byte gives the
// number of continuation bytes and keeps only its own payload bits. For "é" (C3 A9), extra is 1,
// the lead keeps 0xC3 & 0x1F = 0x03, and the next byte adds its low six bits: (0x03 << 6) | 0x29 =
// 0xE9. An empty string gives 0.
uint32_t FirstCodePoint(const std::string& utf8) {
    if (utf8.empty()) {
        return 0;
    }
    const auto lead = static_cast<unsigned char>(utf8[0]);
    const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    // 0x3F >> extra leaves 0x1F, 0x0F or 0x07, the payload bits of a two-, three- or four-byte
    // lead.
    uint32_t value = extra == 0 ? lead : lead & (0x3Fu >> extra);
    // Stops at the end of the string, so a truncated sequence yields only the bits that are
    // present.
    for (int i = 1; i <= extra && i < static_cast<int>(utf8.size()); ++i) {
        value = value << 6 | (static_cast<unsigned char>(utf8[static_cast<size_t>(i)]) & 0x3Fu);
    }
    return value;
}

// Accepts only a non-empty run of hexadecimal digits. The character check keeps out signs, spaces
// and prefixes, and from_chars rejects a value too large for uint32_t.
bool ParseHex(std::string_view digits, uint32_t& value) {
    if (digits.empty()) {
        return false;
    }
    for (char ch : digits) {
        if (std::isxdigit(static_cast<unsigned char>(ch)) == 0) {
            return false;
        }
    }
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // The error code and the end position must both match, so the value counts only when every
    // digit was consumed.
    return result.ec == std::errc() && result.ptr == digits.data() + digits.size();
}

}  // namespace

// Gathers the candidates for one byte: the byte itself as a Latin-1 value, what QUtil's WinAnsi,
// MacRoman and PDFDoc tables give, and any entries of kStandardEncoding and kMacRomanExtras. For
// 0x27 the list holds 0x27 and the standard encoding's 0x2019, besides whatever the QUtil tables
// return.
std::vector<uint32_t> StandardUnicodes(uint8_t code) {
    // Each QUtil converter takes a byte string, so the code is wrapped as a one-character string,
    // and only the first code point of each UTF-8 result is kept.
    const std::string byte(1, static_cast<char>(code));
    std::vector<uint32_t> values = {code, FirstCodePoint(QUtil::win_ansi_to_utf8(byte)),
                                    FirstCodePoint(QUtil::mac_roman_to_utf8(byte)),
                                    FirstCodePoint(QUtil::pdf_doc_to_utf8(byte))};
    for (const auto& [standard, unicode] : kStandardEncoding) {
        if (standard == code) {
            values.push_back(unicode);
        }
    }
    for (const auto& [mac, unicode] : kMacRomanExtras) {
        if (mac == code) {
            values.push_back(unicode);
        }
    }
    // A byte the table does not map comes back as U+FFFD.
    values.erase(std::remove(values.begin(), values.end(), 0xFFFDu), values.end());
    // Sorting lets unique drop the repeats that arise wherever several encodings agree on a value.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

// Tries the forms in order. A single ASCII letter or digit stands for itself. Next comes "uni"
// with exactly four hex digits, then "u" with four to six hex digits, and last every kNames entry
// of that exact name. "uni0041" gives {0x41}, "u1F600" gives {0x1F600}, and "Omega" gives both
// 0x2126 and 0x3A9.
std::vector<uint32_t> UnicodesOfGlyphName(const std::string& full) {
    // Names with suffixes ("a.sc") or of ligatures ("f_i") are not known here.
    const std::string_view name(full);
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0])) != 0) {
        return {static_cast<unsigned char>(name[0])};
    }
    uint32_t value = 0;
    if (name.size() == 7 && name.substr(0, 3) == "uni" && ParseHex(name.substr(3), value)) {
        return {value};
    }
    // A seven-character name starting "uni" reaches this test only when its four digits are not
    // all hex; substr(1) then begins with 'n', fails as hex, and the name goes on to the table.
    if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u' && ParseHex(name.substr(1), value)) {
        return {value};
    }
    // An empty result means the name is not known.
    std::vector<uint32_t> values;
    for (const NamedGlyph& glyph : kNames) {
        if (glyph.name == name) {
            values.push_back(glyph.unicode);
        }
    }
    return values;
}

// Reverse of the table lookup. An ASCII letter or digit first gets its single-character name, then
// every kNames entry holding the value is added in table order. So 0xA0 gives "nbspace",
// "nonbreakingspace" and "space", and 0x30 gives "0" and "zero". No "uniXXXX" name is produced.
std::vector<std::string> GlyphNamesOf(uint32_t unicode) {
    std::vector<std::string> names;
    if (unicode < 0x80 && std::isalnum(static_cast<int>(unicode)) != 0) {
        names.emplace_back(1, static_cast<char>(unicode));
    }
    for (const NamedGlyph& glyph : kNames) {
        if (glyph.unicode == unicode) {
            names.emplace_back(glyph.name);
        }
    }
    return names;
}

// ASCII maps to itself. Any other value goes through QUtil's UTF-8 to MacRoman conversion and
// counts only when that succeeds with exactly one byte, so the result is 0 to 255 or -1. Only
// StandardUnicodes reads kMacRomanExtras; this function does not.
int MacRomanCode(uint32_t unicode) {
    if (unicode < 0x80) {
        return static_cast<int>(unicode);
    }
    std::string code;
    // A value that MacRoman cannot hold fails the conversion and gives -1.
    if (!QUtil::utf8_to_mac_roman(QUtil::toUTF8(unicode), code) || code.size() != 1) {
        return -1;
    }
    return static_cast<unsigned char>(code[0]);
}

}  // namespace kpdf
