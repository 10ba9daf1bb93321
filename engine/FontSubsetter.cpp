/*
 * Shrinks embedded TrueType and OpenType font programs to the glyphs the document's fonts can
 * reach. SubsetFonts runs only when some dictionary has /FontFile2 or /FontFile3 and FindGlyphUse
 * reports a certain use. For each program it decodes the data, and Subset gathers glyph ids from
 * every font using it: simple fonts through CharacterMaps, encodings and glyph names, Type0 fonts
 * through their CIDs. HarfBuzz then subsets with glyph ids kept in place. The result is
 * Flate-compressed and stored only when smaller than the stored stream; any doubtful case leaves
 * the program as it was.
 */
#include "engine/FontSubsetter.h"

#include <hb-subset.h>
#include <hb.h>
#include <zlib.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/GlyphNames.h"
#include "engine/GlyphUse.h"

namespace kpdf {
namespace {

// Larger font programs are left as they are.
constexpr size_t kMaxProgramSize = size_t{64} << 20;
// Two bytes for each of 65536 CIDs.
constexpr size_t kMaxCidMapSize = size_t{2} << 16;
// 9 is zlib's strongest compression.
constexpr int kFlateLevel = 9;

// Where the private-use area of symbolic fonts' (3,0) subtables starts, and its pages that
// viewers try for a one-byte code.
constexpr uint32_t kSymbolPages[] = {0xF000, 0xF100, 0xF200};

constexpr uint32_t Tag(char a, char b, char c, char d) {
    return HB_TAG(a, b, c, d);
}

// One deleter serves every HarfBuzz handle by overload, so HbPtr picks the right destroy call from
// the pointer type.
struct HbDeleter {
    void operator()(hb_blob_t* blob) const { hb_blob_destroy(blob); }
    void operator()(hb_face_t* face) const { hb_face_destroy(face); }
    void operator()(hb_font_t* font) const { hb_font_destroy(font); }
    void operator()(hb_subset_input_t* input) const { hb_subset_input_destroy(input); }
};
template <typename T>
using HbPtr = std::unique_ptr<T, HbDeleter>;

// Reads big-endian; the caller must make sure at + 1 is inside data. For example, bytes 01 02 give
// 0x0102.
uint32_t Read16(const std::string& data, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(data[at])) << 8 |
           static_cast<unsigned char>(data[at + 1]);
}

uint32_t Read32(const std::string& data, size_t at) {
    return Read16(data, at) << 16 | Read16(data, at + 2);
}

// Every subtable of a font's cmap table, looked up all at once.
class CharacterMaps {
public:
    // False when a subtable has a format that is not read here.
    bool Load(hb_face_t* face) {
        HbPtr<hb_blob_t> blob(hb_face_reference_table(face, Tag('c', 'm', 'a', 'p')));
        unsigned int length = 0;
        const char* bytes = hb_blob_get_data(blob.get(), &length);
        data_.assign(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
        // A font without a cmap loads no subtables, so every lookup finds nothing.
        if (data_.empty()) {
            return true;
        }
        if (data_.size() < 4) {
            return false;
        }
        // numTables sits at byte 2. The 8-byte encoding records follow from byte 4, and each keeps
        // its 32-bit subtable offset in its last 4 bytes.
        const uint32_t count = Read16(data_, 2);
        if (4 + size_t{count} * 8 > data_.size()) {
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const size_t offset = Read32(data_, 4 + i * 8 + 4);
            if (offset + 4 > data_.size()) {
                return false;
            }
            const uint32_t format = Read16(data_, offset);
            size_t size = 0;
            // Formats 0, 4 and 6 keep a 16-bit length at byte 2, while format 12 keeps a 32-bit
            // length at byte 4, after a reserved field.
            if (format == 0 || format == 4 || format == 6) {
                size = Read16(data_, offset + 2);
            } else if (format == 12) {
                if (offset + 8 > data_.size()) {
                    return false;
                }
                size = Read32(data_, offset + 4);
            } else if (format == 14) {
                continue;  // variation sequences: Unicode only, not reached by a code
            } else {
                return false;
            }
            if (size < 8 || offset + size > data_.size()) {
                return false;
            }
            // A subtable named by several records is added once for each; the lookups repeat but
            // give the same glyphs.
            subtables_.push_back({offset, size, format});
        }
        return true;
    }

    // The glyph that `code` has in each subtable.
    void Lookup(uint32_t code, std::set<uint32_t>& glyphs) const {
        for (const Subtable& table : subtables_) {
            const uint32_t glyph = LookupIn(table, code);
            // Glyph 0 is not added here; Subset keeps it in any case.
            if (glyph != 0) {
                glyphs.insert(glyph);
            }
        }
    }

private:
    struct Subtable {
        size_t offset;
        size_t length;
        uint32_t format;
    };

    uint32_t LookupIn(const Subtable& t, uint32_t code) const {
        const size_t end = t.offset + t.length;
        switch (t.format) {
            case 0:
                // Format 0 is a 256-byte glyph array from byte 6, so only codes below 256 are
                // found.
                return code < 256 && t.offset + 6 + 256 <= end
                           ? static_cast<unsigned char>(data_[t.offset + 6 + code])
                           : 0;
            case 6: {
                const uint32_t first = Read16(data_, t.offset + 6);
                const uint32_t count = Read16(data_, t.offset + 8);
                // at may be computed from a wrapped code − first, but it is used only after code
                // >= first holds. For example, first 32 and code 65 read the entry at offset + 10
                // + 66.
                const size_t at = t.offset + 10 + 2 * size_t{code - first};
                return code >= first && code - first < count && at + 2 <= end ? Read16(data_, at)
                                                                              : 0;
            }
            case 4:
                return LookupFormat4(t, code);
            case 12: {
                if (t.offset + 16 > end) {
                    return 0;
                }
                // The group count is at byte 12. Each group is 12 bytes: first code, last code and
                // the glyph of the first code.
                const uint32_t groups = Read32(data_, t.offset + 12);
                for (uint32_t i = 0; i < groups; ++i) {
                    const size_t at = t.offset + 16 + size_t{i} * 12;
                    if (at + 12 > end) {
                        return 0;
                    }
                    const uint32_t first = Read32(data_, at);
                    const uint32_t last = Read32(data_, at + 4);
                    if (code >= first && code <= last) {
                        // For example, a group 0x41..0x5A starting at glyph 36 maps code 0x43 to
                        // 38.
                        return Read32(data_, at + 8) + (code - first);
                    }
                }
                return 0;
            }
            default:
                return 0;
        }
    }

    uint32_t LookupFormat4(const Subtable& t, uint32_t code) const {
        const size_t end = t.offset + t.length;
        if (code > 0xFFFF || t.offset + 14 > end) {
            return 0;
        }
        // segCountX2 sits at byte 6. The endCode array starts at 14 and is followed by a 2-byte
        // pad, then the startCode, idDelta and idRangeOffset arrays.
        const size_t segments = Read16(data_, t.offset + 6) / 2;
        const size_t ends = t.offset + 14;
        const size_t starts = ends + 2 * segments + 2;
        const size_t deltas = starts + 2 * segments;
        const size_t ranges = deltas + 2 * segments;
        if (ranges + 2 * segments > end) {
            return 0;
        }
        for (size_t i = 0; i < segments; ++i) {
            // Segments are ordered by end code; the first one ending at or after the code decides,
            // and a code below its start is unmapped.
            if (code > Read16(data_, ends + 2 * i)) {
                continue;
            }
            const uint32_t start = Read16(data_, starts + 2 * i);
            if (code < start) {
                return 0;
            }
            const uint32_t delta = Read16(data_, deltas + 2 * i);
            const uint32_t range = Read16(data_, ranges + 2 * i);
            if (range == 0) {
                // The delta is added modulo 65536. For example, code 0x41 with delta 0xFFE3 gives
                // glyph 0x24.
                return (code + delta) & 0xFFFF;
            }
            // idRangeOffset counts from its own place in the array, so the glyph entry lies range
            // bytes past it plus 2 bytes per code after start.
            const size_t at = ranges + 2 * i + range + 2 * size_t{code - start};
            if (at + 2 > end) {
                return 0;
            }
            const uint32_t glyph = Read16(data_, at);
            return glyph == 0 ? 0 : (glyph + delta) & 0xFFFF;
        }
        return 0;
    }

    std::string data_;
    std::vector<Subtable> subtables_;
};

// Every glyph a code of a simple font can reach: through every cmap subtable, by the code
// itself and the Unicode values and names its encoding may give it, and by glyph name.
bool SimpleFontGlyphs(const FontCodes& use, hb_font_t* font, const CharacterMaps& cmaps,
                      std::set<uint32_t>& glyphs) {
    std::map<uint32_t, std::string> differences;
    QPDFObjectHandle fontDict = use.font;
    QPDFObjectHandle encoding = fontDict.getKey("/Encoding");
    if (encoding.isDictionary() && encoding.getKey("/Differences").isArray()) {
        // In /Differences an integer sets the next code and each following name takes one code.
        // Names before any integer or past 255 are skipped; for example, [65 /a /b] maps 65 to a
        // and 66 to b.
        int64_t code = -1;
        for (QPDFObjectHandle item : encoding.getKey("/Differences").aitems()) {
            if (item.isInteger()) {
                code = item.getIntValue();
            } else if (item.isName() && code >= 0 && code < 256) {
                // getName includes the leading slash, which substr(1) removes.
                differences[static_cast<uint32_t>(code++)] = item.getName().substr(1);
            }
        }
    }
    for (const uint32_t code : use.codes) {
        std::set<uint32_t> keys = {code};
        // Each code is also tried in the symbol pages; for example, 0x41 adds 0xF041, 0xF141 and
        // 0xF241.
        for (const uint32_t page : kSymbolPages) {
            keys.insert(page + code);
        }
        std::vector<uint32_t> unicodes = StandardUnicodes(static_cast<uint8_t>(code));
        std::set<std::string> names;
        if (const auto named = differences.find(code); named != differences.end()) {
            const std::vector<uint32_t> namedUnicodes = UnicodesOfGlyphName(named->second);
            if (namedUnicodes.empty()) {
                return false;  // a viewer may map it by a list we do not have
            }
            unicodes.insert(unicodes.end(), namedUnicodes.begin(), namedUnicodes.end());
            names.insert(named->second);
        }
        // A name may stand for more than one value, and a value have more than one name.
        for (const uint32_t unicode : std::vector<uint32_t>(unicodes)) {
            for (std::string& name : GlyphNamesOf(unicode)) {
                names.insert(std::move(name));
            }
        }
        for (const std::string& name : names) {
            const std::vector<uint32_t> more = UnicodesOfGlyphName(name);
            unicodes.insert(unicodes.end(), more.begin(), more.end());
        }
        for (const uint32_t unicode : unicodes) {
            keys.insert(unicode);
            // A value that has a Mac Roman code is also looked up by that code.
            if (const int mac = MacRomanCode(unicode); mac >= 0) {
                keys.insert(static_cast<uint32_t>(mac));
            }
        }
        for (const uint32_t key : keys) {
            cmaps.Lookup(key, glyphs);
        }
        // The code is kept as a glyph id too, for viewers that use it directly.
        glyphs.insert(code);
        for (const std::string& name : names) {
            hb_codepoint_t glyph = 0;
            // HarfBuzz finds the glyph by name from the font's own glyph names.
            if (hb_font_get_glyph_from_name(font, name.data(), static_cast<int>(name.size()),
                                            &glyph) != 0) {
                glyphs.insert(glyph);
            }
        }
    }
    // False arises only from a /Differences name with no known Unicode value.
    return true;
}

// Whether the CFF outlines of an OpenType font are CID-keyed (their top dictionary has a
// ROS entry); unknown when the table cannot be read.
enum class CffKind { kNameKeyed, kCidKeyed, kUnknown };

// Reads the CFF header size from byte 2, skips the Name INDEX, and scans the first Top DICT for
// the ROS operator.
CffKind CffKindOf(hb_face_t* face) {
    HbPtr<hb_blob_t> blob(hb_face_reference_table(face, Tag('C', 'F', 'F', ' ')));
    unsigned int length = 0;
    const char* bytes = hb_blob_get_data(blob.get(), &length);
    if (bytes == nullptr || length < 4) {
        return CffKind::kUnknown;
    }
    const std::string cff(bytes, length);
    // The first element of the INDEX at `at`; `at` moves past the INDEX.
    auto first = [&](size_t& at, size_t& begin, size_t& end) {
        if (at + 3 > cff.size()) {
            return false;
        }
        // An INDEX holds a 16-bit count, an offSize byte, then count + 1 offsets counted from 1.
        // With count 1 and offSize 1 at byte 4, the offsets are bytes 7 and 8, base is 8, and
        // offset 1 is byte 9.
        const size_t count = Read16(cff, at);
        const size_t offSize = static_cast<unsigned char>(cff[at + 2]);
        if (count == 0 || offSize < 1 || offSize > 4 ||
            at + 3 + (count + 1) * offSize > cff.size()) {
            return false;
        }
        auto offset = [&](size_t i) {
            size_t value = 0;
            for (size_t k = 0; k < offSize; ++k) {
                value = value << 8 | static_cast<unsigned char>(cff[at + 3 + i * offSize + k]);
            }
            return value;
        };
        const size_t base = at + 2 + (count + 1) * offSize;
        const size_t start = offset(0);
        begin = base + start;
        end = base + offset(1);
        at = base + offset(count);
        // An offset of 0 cannot occur in a valid INDEX, so start must be at least 1.
        return start >= 1 && begin <= end && end <= cff.size() && at <= cff.size();
    };
    size_t at = static_cast<unsigned char>(cff[2]);  // the header's size
    size_t begin = 0, end = 0;
    if (!first(at, begin, end) || !first(at, begin, end)) {  // names, then top dictionaries
        return CffKind::kUnknown;
    }
    // ROS is the two-byte operator 12 30. The other branches skip operands: 32..246 take one byte,
    // 247..254 two, 28 three, 29 five, and 30 starts a real number. Bytes 0..21 are one-byte
    // operators, and any other byte makes the kind unknown.
    constexpr int kEscape = 12, kRos = 30;
    for (size_t i = begin; i < end;) {
        const auto b = static_cast<unsigned char>(cff[i]);
        if (b == kEscape) {
            if (i + 1 < end && static_cast<unsigned char>(cff[i + 1]) == kRos) {
                return CffKind::kCidKeyed;
            }
            i += 2;
        } else if (b <= 21 || (b >= 32 && b <= 246)) {
            i += 1;
        } else if (b >= 247 && b <= 254) {
            i += 2;
        } else if (b == 28) {
            i += 3;
        } else if (b == 29) {
            i += 5;
        } else if (b == 30) {  // a real number: nibbles up to the one that ends it
            // The loop stops at the byte with a 0xF nibble, and the ++i after it steps past that
            // byte.
            for (++i; i < end && (cff[i] & 0x0F) != 0x0F && (cff[i] & 0xF0) != 0xF0; ++i) {
            }
            ++i;
        } else {
            return CffKind::kUnknown;
        }
    }
    return CffKind::kNameKeyed;
}

// The glyphs of the CIDs a Type0 font with an Identity CMap shows.
// CFF outlines that are not CID-keyed take the CID as the glyph id; CID-keyed ones map it
// through their charset, which is not read here.
bool CidFontGlyphs(const FontCodes& use, CffKind cff, std::set<uint32_t>& glyphs) {
    QPDFObjectHandle fontDict = use.font;
    QPDFObjectHandle cidFont = fontDict.getKey("/DescendantFonts").getArrayItem(0);
    // Only name-keyed CFF takes the CID as the glyph id; CID-keyed or unknown CFF fails the Type2
    // test below, so the whole program is kept.
    if (cidFont.getKey("/Subtype").isNameAndEquals("/CIDFontType0") && cff == CffKind::kNameKeyed) {
        glyphs.insert(use.codes.begin(), use.codes.end());
        return true;
    }
    if (!cidFont.getKey("/Subtype").isNameAndEquals("/CIDFontType2")) {
        return false;
    }
    QPDFObjectHandle map = cidFont.getKey("/CIDToGIDMap");
    // A missing or /Identity map makes each CID its own glyph id.
    if (map.isNull() || map.isNameAndEquals("/Identity")) {
        glyphs.insert(use.codes.begin(), use.codes.end());
        return true;
    }
    if (!map.isStream()) {
        return false;
    }
    std::string data;
    // A map that cannot be decoded within 128 KiB leaves the whole program as it is.
    if (!DecodedStream(map, kMaxCidMapSize, data)) {
        return false;
    }
    for (const uint32_t cid : use.codes) {
        const size_t at = size_t{cid} * 2;
        // Each CID has a 2-byte big-endian entry; a CID past the end of the map reaches glyph 0.
        glyphs.insert(at + 1 < data.size() ? Read16(data, at) : 0);
    }
    return true;
}

std::string Deflate(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                  kFlateLevel) != Z_OK) {
        // An empty result means failure; SubsetFonts then keeps the program.
        return {};
    }
    out.resize(size);
    return out;
}

// The subset of `program` for its uses, or "" when it is to stay as it is.
std::string Subset(const std::string& program, const ProgramUse& use) {
    // The sfnt version 0x00010000 or 'true' means TrueType outlines, and 'OTTO' means CFF
    // outlines.
    const bool trueType = program.compare(0, 4, std::string("\0\1\0\0", 4)) == 0 ||
                          program.compare(0, 4, "true") == 0;
    const bool cffOutlines = program.compare(0, 4, "OTTO") == 0;
    if (program.size() < 12 || !(trueType || cffOutlines)) {
        return {};  // font collections and other formats are not subset
    }
    HbPtr<hb_blob_t> blob(hb_blob_create(program.data(), static_cast<unsigned>(program.size()),
                                         HB_MEMORY_MODE_READONLY, nullptr, nullptr));
    HbPtr<hb_face_t> face(hb_face_create(blob.get(), 0));
    const unsigned glyphCount = hb_face_get_glyph_count(face.get());
    if (glyphCount == 0) {
        return {};
    }
    HbPtr<hb_font_t> font(hb_font_create(face.get()));
    CharacterMaps cmaps;
    if (!cmaps.Load(face.get())) {
        return {};
    }
    // The last glyph stays so that the glyph count, and with it the cmap and post tables
    // that are kept as they are, stay valid.
    std::set<uint32_t> glyphs = {0, glyphCount - 1};
    // The CFF kind is read only for CFF outlines; TrueType programs never take the name-keyed
    // path.
    const CffKind cff = cffOutlines ? CffKindOf(face.get()) : CffKind::kUnknown;
    for (const auto& [key, codes] : use.fonts) {
        QPDFObjectHandle fontDict = codes.font;
        const bool cid = fontDict.getKey("/Subtype").isNameAndEquals("/Type0");
        // A simple font with CFF outlines finds its glyphs by the names of its encoding,
        // which may be its built-in one: not mapped here.
        if (!(cid ? CidFontGlyphs(codes, cff, glyphs)
                  : !cffOutlines && SimpleFontGlyphs(codes, font.get(), cmaps, glyphs))) {
            return {};
        }
    }
    HbPtr<hb_subset_input_t> input(hb_subset_input_create_or_fail());
    if (!input) {
        return {};
    }
    hb_set_t* keep = hb_subset_input_glyph_set(input.get());
    for (const uint32_t glyph : glyphs) {
        // Ids past the last glyph are dropped; such ids can come from a code or CID used as a
        // glyph id.
        if (glyph < glyphCount) {
            hb_set_add(keep, glyph);
        }
    }
    // RETAIN_GIDS keeps every glyph id where it was, so content codes and CIDToGIDMap entries stay
    // valid while unused glyphs lose their outlines. Glyph names and the .notdef outline are kept
    // too.
    hb_subset_input_set_flags(input.get(), HB_SUBSET_FLAGS_RETAIN_GIDS |
                                               HB_SUBSET_FLAGS_GLYPH_NAMES |
                                               HB_SUBSET_FLAGS_NOTDEF_OUTLINE);
    hb_set_t* asIs = hb_subset_input_set(input.get(), HB_SUBSET_SETS_NO_SUBSET_TABLE_TAG);
    hb_set_add(asIs, Tag('c', 'm', 'a', 'p'));
    hb_set_add(asIs, Tag('p', 'o', 's', 't'));
    // Layout tables serve text shaping, which no viewer does with an embedded font.
    hb_set_t* drop = hb_subset_input_set(input.get(), HB_SUBSET_SETS_DROP_TABLE_TAG);
    for (const uint32_t tag :
         {Tag('G', 'S', 'U', 'B'), Tag('G', 'P', 'O', 'S'), Tag('G', 'D', 'E', 'F'),
          Tag('B', 'A', 'S', 'E'), Tag('J', 'S', 'T', 'F'), Tag('M', 'A', 'T', 'H'),
          Tag('k', 'e', 'r', 'n'), Tag('D', 'S', 'I', 'G')}) {
        hb_set_add(drop, tag);
    }
    HbPtr<hb_face_t> subset(hb_subset_or_fail(face.get(), input.get()));
    // With ids retained the glyph count must not change; any other count leaves the program as it
    // was.
    if (!subset || hb_face_get_glyph_count(subset.get()) != glyphCount) {
        return {};
    }
    HbPtr<hb_blob_t> result(hb_face_reference_blob(subset.get()));
    unsigned int length = 0;
    const char* bytes = hb_blob_get_data(result.get(), &length);
    // The bytes are copied out before the subset's blob is freed.
    return bytes != nullptr ? std::string(bytes, length) : std::string();
}

bool HasSubsettableProgram(QPDF& pdf) {
    for (QPDFObjectHandle& object : pdf.getAllObjects()) {
        // This quick scan for TrueType or OpenType program keys spares FindGlyphUse on documents
        // with nothing to subset.
        if (object.isDictionary() && (object.hasKey("/FontFile2") || object.hasKey("/FontFile3"))) {
            return true;
        }
    }
    return false;
}

}  // namespace

void SubsetFonts(QPDF& pdf) {
    if (!HasSubsettableProgram(pdf)) {
        return;
    }
    GlyphUse use;
    try {
        use = FindGlyphUse(pdf);
    } catch (const std::exception&) {
        return;  // a part of the document that cannot be read: no use is certain
    }
    if (!use.certain) {
        return;
    }
    for (const auto& [key, programUse] : use.programs) {
        // Programs marked untouchable, or used by no font, are skipped.
        if (programUse.untouchable || programUse.fonts.empty()) {
            continue;
        }
        QPDFObjectHandle program = pdf.getObject(key);
        std::string data;
        if (!DecodedStream(program, kMaxProgramSize, data)) {
            continue;
        }
        long long stored = -1;  // the size as the file holds it
        try {
            // getRawStreamData gives the size as stored, still filtered, which is what the new
            // data must beat.
            stored = static_cast<long long>(program.getRawStreamData()->getSize());
        } catch (const std::exception&) {
            continue;
        }
        const std::string subset = Subset(data, programUse);
        if (subset.empty()) {
            continue;
        }
        std::string compressed = Deflate(subset);
        // The program is replaced only when strictly smaller. For example, 40000 compressed bytes
        // against 40000 stored ones keep the old stream.
        if (compressed.empty() || stored < 0 ||
            static_cast<long long>(compressed.size()) >= stored) {
            continue;
        }
        QPDFObjectHandle dict = program.getDict();
        // The new data is plain Flate with no decode parameters, whatever filters the old stream
        // had.
        program.replaceStreamData(compressed, QPDFObjectHandle::newName("/FlateDecode"),
                                  QPDFObjectHandle::newNull());
        // /Length1 is set to the new uncompressed length only where the dictionary already has
        // one.
        if (dict.hasKey("/Length1")) {
            dict.replaceKey("/Length1",
                            QPDFObjectHandle::newInteger(static_cast<long long>(subset.size())));
        }
    }
}

}  // namespace kpdf
