/*
 * Walks everything that can draw text: page contents, annotation appearances and icons, and the
 * forms, tiling patterns, soft mask groups and Type 3 glyph procedures they reach. It records in a
 * GlyphUse the character codes each indirect font shows with each subsettable program. Walker
 * tokenises each content, tracks the current font through q, Q, Tf and gs, and hands a copy into
 * nested forms. A program that an unreadable content or default resources could reach is marked
 * untouchable instead, and text with no known font, or nesting past kMaxDepth, clears certain.
 */
#include "engine/GlyphUse.h"

#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFTokenizer.hh>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "engine/StreamLimits.h"

namespace kpdf {
namespace {

// Forms inside forms, patterns and glyph procedures: deeper nesting is not followed, and
// then no font is subset.
constexpr int kMaxDepth = 32;
// Decoded content of one page or form, at most; a larger one counts as not readable.
constexpr size_t kMaxContentSize = size_t{256} << 20;
// Operands kept before an operator; a longer run is not a valid content stream.
constexpr size_t kMaxOperands = 1 << 16;

// The font of the graphics state: none set, a known font dictionary, or one that cannot be
// known (inherited from a content that could not be read).
struct FontState {
    // Every page, annotation appearance and glyph procedure starts with kNone. kUnknown enters
    // only through Unreadable and is then passed on to whatever that content draws.
    enum Kind { kNone, kKnown, kUnknown } kind = kNone;
    QPDFObjectHandle font = QPDFObjectHandle::newNull();

    // Identifies the font in the seen_ key. A known indirect font gives its object id; every other
    // state, a known direct dictionary included, gives the empty QPDFObjGen, so the kind has to
    // travel with it.
    QPDFObjGen Key() const {
        return kind == kKnown && font.isIndirect() ? font.getObjGen() : QPDFObjGen();
    }
};

using Chain = std::vector<QPDFObjectHandle>;  // resources, innermost first

// Searches the chain innermost first and returns the first entry of that name, so a form's own
// resources shadow its caller's. A name found nowhere gives null, which the callers treat as
// drawing nothing that is followed.
QPDFObjectHandle Lookup(const Chain& chain, const char* category, const std::string& name) {
    for (QPDFObjectHandle resources : chain) {
        QPDFObjectHandle group = resources.getKey(category);
        if (group.isDictionary() && group.hasKey(name)) {
            return group.getKey(name);
        }
    }
    return QPDFObjectHandle::newNull();
}

class Walker {
public:
    Walker(QPDF& pdf, GlyphUse& use) : pdf_(pdf), use_(use) {}

    // Walks the pages in order. Each page's resources, looked up through the page tree when the
    // page lacks its own, form the only chain level, and no font is set at the start. The page's
    // annotations then see those resources as their outer level.
    void Run() {
        for (QPDFObjectHandle page : pdf_.getAllPages()) {
            QPDFObjectHandle resources =
                QPDFPageObjectHelper(page).getAttribute("/Resources", false);
            // A page without a resource dictionary still has its content walked; every lookup in
            // it then misses.
            const Chain chain = resources.isDictionary() ? Chain{resources} : Chain{};
            Content(page.getKey("/Contents"), chain, {}, 0);
            QPDFObjectHandle annots = page.getKey("/Annots");
            if (annots.isArray()) {
                for (QPDFObjectHandle annot : annots.aitems()) {
                    Annotation(annot, chain);
                }
            }
        }
        // A form filler may type any character with the fonts of the default resources.
        QPDFObjectHandle form = pdf_.getRoot().getKey("/AcroForm");
        if (form.isDictionary()) {
            // Runs after the pages. This file only ever sets untouchable to true, so the order
            // does not change the result.
            FontsOf(form.getKey("/DR"), [&](QPDFObjectHandle font) { Untouchable(font); });
        }
    }

private:
    template <typename Fn>
    static void FontsOf(QPDFObjectHandle resources, Fn fn) {
        if (!resources.isDictionary()) {
            return;
        }
        QPDFObjectHandle fonts = resources.getKey("/Font");
        if (fonts.isDictionary()) {
            for (auto [name, font] : fonts.ditems()) {
                fn(font);
            }
        }
    }

    // Marks the fonts of the annotation's own default resources untouchable. It then collects each
    // appearance stream (normal, rollover and down, given directly or per state) and each icon of
    // the appearance characteristics. Each one is walked as a form under the page's resources,
    // with no font set, at depth 1.
    void Annotation(QPDFObjectHandle annot, const Chain& pageChain) {
        if (!annot.isDictionary()) {
            return;
        }
        // Fields and text boxes build new appearances from their default appearance: the
        // fonts their appearances use may have to show any character.
        const bool regenerated = annot.getKey("/Subtype").isNameAndEquals("/Widget") ||
                                 annot.hasKey("/DA") || annot.hasKey("/DR");
        FontsOf(annot.getKey("/DR"), [&](QPDFObjectHandle font) { Untouchable(font); });
        std::vector<QPDFObjectHandle> appearances;
        QPDFObjectHandle ap = annot.getKey("/AP");
        if (ap.isDictionary()) {
            for (const char* key : {"/N", "/R", "/D"}) {
                QPDFObjectHandle entry = ap.getKey(key);
                if (entry.isStream()) {
                    appearances.push_back(entry);
                } else if (entry.isDictionary()) {
                    for (auto [state, stream] : entry.ditems()) {
                        if (stream.isStream()) {
                            appearances.push_back(stream);
                        }
                    }
                }
            }
        }
        QPDFObjectHandle mk = annot.getKey("/MK");
        if (mk.isDictionary()) {
            for (const char* key : {"/I", "/RI", "/IX"}) {
                if (mk.getKey(key).isStream()) {
                    appearances.push_back(mk.getKey(key));
                }
            }
        }
        for (QPDFObjectHandle& stream : appearances) {
            // For annotations whose appearances get rebuilt, the appearances' own fonts are frozen
            // too. The streams are still walked, so that fonts found only through the page's
            // resources record their codes.
            if (regenerated) {
                FontsOf(stream.getDict().getKey("/Resources"),
                        [&](QPDFObjectHandle font) { Untouchable(font); });
            }
            Form(stream, pageChain, {}, 1);
        }
    }

    // Looks up the font's program and flags it by object id, creating its entry if it has none. A
    // font with no subsettable program is ignored.
    void Untouchable(QPDFObjectHandle font) {
        QPDFObjectHandle program = SubsettableProgram(font);
        if (program.isStream()) {
            use_.programs[program.getObjGen()].untouchable = true;
        }
    }

    // Fonts that a content which could not be read may use: those of its resources and the
    // one it inherits. What its resources could draw is followed with a font not known.
    void Unreadable(const Chain& chain, const FontState& inherited, int depth) {
        // Past the depth limit nothing is marked, so certainty is given up for the whole document
        // instead.
        if (depth > kMaxDepth) {
            use_.certain = false;  // what lies deeper is not followed: nothing is certain
            return;
        }
        // The inherited font is the one a text operator with no Tf before it would draw with.
        if (inherited.kind == FontState::kKnown) {
            Untouchable(inherited.font);
        }
        // Without resources there is nothing else this content could name.
        if (chain.empty()) {
            return;
        }
        // Only the innermost resource dictionary is scanned; fonts of the outer levels are not
        // marked here.
        QPDFObjectHandle resources = chain.front();
        FontsOf(resources, [&](QPDFObjectHandle font) { Untouchable(font); });
        const FontState unknown{FontState::kUnknown, QPDFObjectHandle::newNull()};
        // Every form and pattern this content could draw is walked with an unknown font. Any text
        // in them that relies on the inherited font therefore clears certain, while text after
        // their own Tf still records codes. Non-stream patterns return at once in Form.
        for (const char* category : {"/XObject", "/Pattern"}) {
            QPDFObjectHandle group = resources.getKey(category);
            if (group.isDictionary()) {
                for (auto [name, object] : group.ditems()) {
                    Form(object, chain, unknown, depth + 1);
                }
            }
        }
    }

    // A form XObject, tiling pattern, soft mask group or glyph procedure: its own resources
    // first, then those of the content that uses it (older files rely on that).
    void Form(QPDFObjectHandle stream, const Chain& outer, const FontState& inherited, int depth) {
        if (!stream.isStream()) {
            return;
        }
        // The chain grows by one level per nesting, innermost first, so the stream's own resources
        // are searched before every enclosing level.
        QPDFObjectHandle own = stream.getDict().getKey("/Resources");
        Chain chain;
        if (own.isDictionary()) {
            chain.push_back(own);
        }
        chain.insert(chain.end(), outer.begin(), outer.end());
        // A stream is walked once for each combination of the stream, the inherited font's kind,
        // that font's object id and the innermost resource dictionary. Repeat visits, including a
        // form that draws itself, stop here.
        const auto key = std::make_tuple(stream.getObjGen(), inherited.kind, inherited.Key(),
                                         chain.empty() ? QPDFObjGen() : chain.front().getObjGen());
        if (!seen_.insert(key).second) {
            return;
        }
        Content(stream, chain, inherited, depth);
    }

    // Joins a content into `data`: either one stream, or an array of streams separated by newlines
    // so the last token of one part cannot run into the first token of the next. Each part is
    // given only the room left under kMaxContentSize. Null contents count as readable and empty;
    // any other type, or any part that fails to decode, makes the whole content unreadable.
    static bool ReadContent(QPDFObjectHandle contents, std::string& data) {
        if (contents.isStream()) {
            return DecodedStream(contents, kMaxContentSize, data);
        }
        if (contents.isArray()) {
            for (QPDFObjectHandle part : contents.aitems()) {
                std::string partData;
                if (!part.isStream() ||
                    !DecodedStream(part, kMaxContentSize - data.size(), partData)) {
                    return false;
                }
                data += partData;
                data += '\n';
            }
            return true;
        }
        return contents.isNull();
    }

    // `font` is a copy, so Tf, gs and Q here never reach the caller. The q stack is local too, so
    // an unmatched Q is ignored rather than restoring a state saved outside this content.
    void Content(QPDFObjectHandle contents, const Chain& chain, FontState font, int depth) {
        std::string data;
        if (depth > kMaxDepth || !ReadContent(contents, data)) {
            Unreadable(chain, font, depth);
            return;
        }
        // An empty content draws nothing and needs no tokenising.
        if (data.empty()) {
            return;
        }
        auto input = std::make_shared<BufferInputSource>("content", data);
        QPDFTokenizer tokenizer;
        // Makes end of data a normal end, so the last operator needs no trailing whitespace.
        tokenizer.allowEOF();
        std::vector<QPDFTokenizer::Token> operands;
        std::vector<FontState> saved;
        for (;;) {
            // The third argument returns malformed input as tt_bad instead of throwing, so it can
            // be handled below.
            QPDFTokenizer::Token token = tokenizer.readToken(input, "content", true);
            const auto type = token.getType();
            if (type == QPDFTokenizer::tt_eof) {
                return;
            }
            // A bad token, or an operand run longer than kMaxOperands, abandons the content as
            // unreadable. Codes recorded from its earlier part stay recorded.
            if (type == QPDFTokenizer::tt_bad || operands.size() > kMaxOperands) {
                Unreadable(chain, font, depth);
                return;
            }
            // Every token that is not an operator word, including array brackets and the strings
            // inside a TJ array, piles up until the next operator.
            if (type != QPDFTokenizer::tt_word) {
                operands.push_back(token);
                continue;
            }
            const std::string& op = token.getValue();
            if (op == "ID") {
                // The bytes between ID and EI are binary and must come back as a single
                // inline-image token; if they do not, the rest of the content cannot be tokenised.
                tokenizer.expectInlineImage(input);
                if (tokenizer.readToken(input, "content", true).getType() !=
                    QPDFTokenizer::tt_inline_image) {
                    Unreadable(chain, font, depth);
                    return;
                }
            } else if (op == "q") {
                saved.push_back(font);
            } else if (op == "Q") {
                if (!saved.empty()) {
                    font = saved.back();
                    saved.pop_back();
                }
            } else if (op == "Tf") {
                // Tf takes its font name as the first name operand, before the size.
                const std::string name = FirstName(operands);
                QPDFObjectHandle found = Lookup(chain, "/Font", name);
                // A name the resources do not hold draws with no font of ours.
                font = FontState{FontState::kKnown, found};
            } else if (op == "Tj" || op == "TJ" || op == "'" || op == "\"") {
                // Each string operand is shown: for TJ these are the array's strings, and for "
                // the string after the two spacing numbers.
                for (const auto& operand : operands) {
                    if (operand.getType() == QPDFTokenizer::tt_string) {
                        Show(font, operand.getValue(), chain, depth);
                    }
                }
            } else if (op == "Do") {
                // Only form XObjects can hold text, so images are skipped. The current font passes
                // into the form one level deeper.
                QPDFObjectHandle xobject = Lookup(chain, "/XObject", LastName(operands));
                if (xobject.isStream() &&
                    xobject.getDict().getKey("/Subtype").isNameAndEquals("/Form")) {
                    Form(xobject, chain, font, depth + 1);
                }
            } else if (op == "scn" || op == "SCN") {
                // The pattern name is the last operand, after any colour components. Only tiling
                // patterns are streams, so shading patterns are skipped.
                QPDFObjectHandle pattern = Lookup(chain, "/Pattern", LastName(operands));
                if (pattern.isStream()) {
                    Form(pattern, chain, font, depth + 1);
                }
            } else if (op == "gs") {
                // A graphics state's /Font entry is an array of font and size, and its first item
                // replaces the current font as Tf would. A soft mask's group is walked afterwards,
                // so it sees that new font.
                QPDFObjectHandle state = Lookup(chain, "/ExtGState", LastName(operands));
                if (state.isDictionary()) {
                    QPDFObjectHandle entry = state.getKey("/Font");
                    if (entry.isArray() && entry.getArrayNItems() > 0) {
                        QPDFObjectHandle set = entry.getArrayItem(0);
                        font = FontState{FontState::kKnown, set};
                    }
                    QPDFObjectHandle mask = state.getKey("/SMask");
                    if (mask.isDictionary()) {
                        Form(mask.getKey("/G"), chain, font, depth + 1);
                    }
                }
            }
            // The operands belong to a single operator, including operators this walk does not
            // handle.
            operands.clear();
        }
    }

    // Returns the value of the first name operand, or an empty string when there is none.
    static std::string FirstName(const std::vector<QPDFTokenizer::Token>& operands) {
        for (const auto& operand : operands) {
            if (operand.getType() == QPDFTokenizer::tt_name) {
                return operand.getValue();
            }
        }
        return {};
    }

    // Like FirstName but searching from the end, for operators whose resource name is their last
    // operand.
    static std::string LastName(const std::vector<QPDFTokenizer::Token>& operands) {
        for (auto it = operands.rbegin(); it != operands.rend(); ++it) {
            if (it->getType() == QPDFTokenizer::tt_name) {
                return it->getValue();
            }
        }
        return {};
    }

    // Records the codes of one shown string. Text with no font set, or with an unknown font,
    // clears certain. A non-dictionary font, or one without a subsettable program, records
    // nothing, and a Type 3 font is followed into its glyph procedures.
    void Show(const FontState& state, const std::string& bytes, const Chain& chain, int depth) {
        if (state.kind != FontState::kKnown) {
            use_.certain = false;
            return;
        }
        QPDFObjectHandle font = state.font;
        if (!font.isDictionary()) {
            return;
        }
        if (font.getKey("/Subtype").isNameAndEquals("/Type3")) {
            Type3(font, chain, depth);
            return;
        }
        QPDFObjectHandle program = SubsettableProgram(font);
        if (!program.isStream()) {
            return;
        }
        // Codes are filed under the program and then under each font dictionary, so a program
        // shared by several fonts keeps each font's codes apart.
        ProgramUse& use = use_.programs[program.getObjGen()];
        // Codes are keyed by the font's object id, which a direct dictionary lacks, so that
        // program is frozen instead.
        if (!font.isIndirect()) {
            use.untouchable = true;
            return;
        }
        FontCodes& codes = use.fonts[font.getObjGen()];
        codes.font = font;
        if (font.getKey("/Subtype").isNameAndEquals("/Type0")) {
            QPDFObjectHandle encoding = font.getKey("/Encoding");
            if (!encoding.isNameAndEquals("/Identity-H") &&
                !encoding.isNameAndEquals("/Identity-V")) {
                use.untouchable = true;  // codes that a CMap maps
                return;
            }
            // Identity-H and Identity-V read each big-endian byte pair as one code. For example,
            // bytes 0x01 0x2A give 0x012A, and an odd trailing byte is dropped.
            for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
                codes.codes.insert(static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]))
                                       << 8 |
                                   static_cast<unsigned char>(bytes[i + 1]));
            }
        } else {
            // A simple font shows one byte per code, 0 to 255.
            for (char byte : bytes) {
                codes.codes.insert(static_cast<unsigned char>(byte));
            }
        }
    }

    // Every glyph procedure of a Type 3 font that shows text, once.
    void Type3(QPDFObjectHandle font, const Chain& chain, int depth) {
        // Each indirect Type 3 font is followed once, whatever codes it shows and under whatever
        // resources. A direct one is followed each time, though Form still skips repeated visits.
        if (font.isIndirect() && !type3Seen_.insert(font.getObjGen()).second) {
            return;
        }
        QPDFObjectHandle procs = font.getKey("/CharProcs");
        if (!procs.isDictionary()) {
            return;
        }
        // Glyph procedures see the font's resources first, then those of the content showing the
        // text.
        QPDFObjectHandle own = font.getKey("/Resources");
        Chain inner;
        if (own.isDictionary()) {
            inner.push_back(own);
        }
        inner.insert(inner.end(), chain.begin(), chain.end());
        // Every procedure is walked, not only those the shown codes select, and each starts with
        // no font set.
        for (auto [name, proc] : procs.ditems()) {
            Form(proc, inner, {}, depth + 1);
        }
    }

    QPDF& pdf_;
    GlyphUse& use_;
    // Keys of the streams Form has already walked.
    std::set<std::tuple<QPDFObjGen, FontState::Kind, QPDFObjGen, QPDFObjGen>> seen_;
    // Type 3 fonts already followed.
    std::set<QPDFObjGen> type3Seen_;
};

}  // namespace

// Decodes `stream` into `data` through a LimitedSink of `limit`, and any exception thrown while
// piping gives false. Success needs both the pipe's result and the flag showing the filters were
// applied; without filtering, still-encoded bytes would be delivered.
bool DecodedStream(QPDFObjectHandle stream, size_t limit, std::string& data) {
    data.clear();
    try {
        LimitedSink sink(data, limit);
        // Warnings stay out of the log: a stream that cannot be read is simply left alone.
        bool decoded = false;
        return stream.pipeStreamData(&sink, &decoded, 0, qpdf_dl_specialized, true) && decoded;
    } catch (const std::exception&) {
        return false;
    }
}

// Finds the program a font can be subset through. A Type0 font moves to its single descendant, and
// any other descendant count gives null. Then the descriptor's FontFile2 is taken, else a
// FontFile3 whose subtype is OpenType. Anything else, including a font with no descriptor, gives
// null, so callers test isStream.
QPDFObjectHandle SubsettableProgram(QPDFObjectHandle font) {
    if (!font.isDictionary()) {
        return QPDFObjectHandle::newNull();
    }
    if (font.getKey("/Subtype").isNameAndEquals("/Type0")) {
        QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
        if (!descendants.isArray() || descendants.getArrayNItems() != 1) {
            return QPDFObjectHandle::newNull();
        }
        font = descendants.getArrayItem(0);
        if (!font.isDictionary()) {
            return QPDFObjectHandle::newNull();
        }
    }
    QPDFObjectHandle descriptor = font.getKey("/FontDescriptor");
    if (!descriptor.isDictionary()) {
        return QPDFObjectHandle::newNull();
    }
    QPDFObjectHandle program = descriptor.getKey("/FontFile2");
    if (program.isStream()) {
        return program;
    }
    program = descriptor.getKey("/FontFile3");
    if (program.isStream() && program.getDict().getKey("/Subtype").isNameAndEquals("/OpenType")) {
        return program;
    }
    return QPDFObjectHandle::newNull();
}

// Each call starts from a fresh GlyphUse and Walker, so nothing carries over between calls.
GlyphUse FindGlyphUse(QPDF& pdf) {
    GlyphUse use;
    Walker(pdf, use).Run();
    return use;
}

}  // namespace kpdf
