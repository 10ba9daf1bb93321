#include "engine/ImagePlacement.h"

#include <qpdf/QPDFPageDocumentHelper.hh>

#include "engine/StreamLimits.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

namespace kpdf {

namespace {

// How deeply forms, patterns and appearances may nest before the walk stops following them.
constexpr int kMaxNesting = 24;

// The linear part of a transformation matrix; translations do not change sizes.
struct Linear {
    double a = 1, b = 0, c = 0, d = 1;

    // This transformation followed by `n`.
    Linear Then(const Linear& n) const {
        return {a * n.a + b * n.c, a * n.b + b * n.d, c * n.a + d * n.c, c * n.b + d * n.d};
    }
    auto Key() const { return std::tie(a, b, c, d); }
};

struct Hit {
    QPDFObjGen image;
    Linear m;

    bool operator<(const Hit& o) const {
        return std::tie(image, m.a, m.b, m.c, m.d) < std::tie(o.image, o.m.a, o.m.b, o.m.c, o.m.d);
    }
    bool operator==(const Hit& o) const { return image == o.image && m.Key() == o.m.Key(); }
};

Linear MatrixOf(QPDFObjectHandle dict) {
    QPDFObjectHandle m = dict.getKey("/Matrix");
    if (!m.isArray() || m.getArrayNItems() != 6) {
        return {};
    }
    double v[4];
    for (int i = 0; i < 4; ++i) {
        if (!m.getArrayItem(i).getValueAsNumber(v[i])) {
            return {};
        }
    }
    return {v[0], v[1], v[2], v[3]};
}

// The tokens of a content stream, as far as the walk needs them. Comments and the brackets of
// arrays are passed over; an inline dictionary reads, up to its first '>', as one operand,
// the way a hexadecimal string does.
class ContentLexer {
public:
    struct Token {
        enum Kind { kNumber, kName, kOperand, kOperator } kind = kOperand;
        double number = 0;      // a number's value
        std::string name;       // a name with its #xx escapes undone and its leading slash
        std::string_view text;  // an operator
    };

    explicit ContentLexer(std::string_view s) : s_(s) {}

    // The next token; false at the end of the content.
    bool Next(Token& token) {
        const size_t n = s_.size();
        while (i_ < n) {
            const char ch = s_[i_];
            if (IsSpace(ch)) {
                ++i_;
            } else if (ch == '%') {
                while (i_ < n && s_[i_] != '\n' && s_[i_] != '\r') {
                    ++i_;
                }
            } else if (ch == '(') {
                SkipString();
                token.kind = Token::kOperand;
                return true;
            } else if (ch == '<' && i_ + 1 < n && s_[i_ + 1] != '<') {
                i_ = s_.find('>', i_);
                i_ = i_ == std::string_view::npos ? n : i_ + 1;
                token.kind = Token::kOperand;
                return true;
            } else if (ch == '/') {
                const size_t end = RegularEnd(i_ + 1);
                token.kind = Token::kName;
                token.name = DecodeName(s_.substr(i_ + 1, end - i_ - 1));
                i_ = end;
                return true;
            } else if (!IsRegular(ch)) {
                ++i_;  // << >> [ ] { }
            } else {
                const size_t end = RegularEnd(i_);
                ReadWord(s_.substr(i_, end - i_), token);
                i_ = end;
                return true;
            }
        }
        return false;
    }

    // Past the data of an inline image, once its ID operator has been read: after ID and one
    // white-space byte, up to an EI that stands between white space and white space or the end.
    void SkipInlineImage() {
        for (size_t at = i_ + 1; at + 1 < s_.size(); ++at) {
            if (s_[at] == 'E' && s_[at + 1] == 'I' && IsSpace(s_[at - 1]) &&
                (at + 2 == s_.size() || IsSpace(s_[at + 2]))) {
                i_ = at + 2;
                return;
            }
        }
        i_ = s_.size();
    }

private:
    static bool IsSpace(char ch) {
        return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\0';
    }

    // A character that belongs to a name, number or operator.
    static bool IsRegular(char ch) {
        return !IsSpace(ch) && std::string_view("()<>[]{}/%").find(ch) == std::string_view::npos;
    }

    // A name with its #xx escapes undone, with the leading slash as qpdf keys have it.
    static std::string DecodeName(std::string_view raw) {
        std::string name = "/";
        for (size_t i = 0; i < raw.size(); ++i) {
            int value = 0;
            if (raw[i] == '#' && i + 2 < raw.size() &&
                std::from_chars(raw.data() + i + 1, raw.data() + i + 3, value, 16).ptr ==
                    raw.data() + i + 3) {
                name += static_cast<char>(value);
                i += 2;
            } else {
                name += raw[i];
            }
        }
        return name;
    }

    // A number, true, false or null is an operand; any other word an operator.
    static void ReadWord(std::string_view word, Token& token) {
        if (word.find_first_not_of("0123456789+-.") == std::string_view::npos) {
            double v = 0;
            const std::string_view digits = word[0] == '+' ? word.substr(1) : word;
            std::from_chars(digits.data(), digits.data() + digits.size(), v);
            token.kind = Token::kNumber;
            token.number = v;
        } else if (word == "true" || word == "false" || word == "null") {
            token.kind = Token::kOperand;
        } else {
            token.kind = Token::kOperator;
            token.text = word;
        }
    }

    // The end of the run of regular characters from `from`.
    size_t RegularEnd(size_t from) const {
        while (from < s_.size() && IsRegular(s_[from])) {
            ++from;
        }
        return from;
    }

    // Past a literal string with its nested parentheses and escapes.
    void SkipString() {
        int nesting = 0;
        for (; i_ < s_.size(); ++i_) {
            if (s_[i_] == '\\') {
                ++i_;
            } else if (s_[i_] == '(') {
                ++nesting;
            } else if (s_[i_] == ')' && --nesting == 0) {
                ++i_;
                break;
            }
        }
    }

    std::string_view s_;
    size_t i_ = 0;
};

class Walker {
public:
    explicit Walker(QPDF& pdf) : pdf_(pdf) {}

    ImageUses Run() {
        for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf_).getAllPages()) {
            try {
                WalkPage(page);
            } catch (std::exception&) {
                // A damaged page keeps its images at the sizes found elsewhere.
            }
        }
        return std::move(uses_);
    }

private:
    void WalkPage(QPDFPageObjectHelper& page) {
        QPDFObjectHandle dict = page.getObjectHandle();
        Linear user;
        double unit = 1;
        if (dict.getKey("/UserUnit").getValueAsNumber(unit) && unit > 0) {
            user = {unit, 0, 0, unit};
        }
        QPDFObjectHandle resources = page.getAttribute("/Resources", false);
        if (HoldsImages(resources, 0)) {
            std::string content;
            QPDFObjectHandle contents = dict.getKey("/Contents");
            std::vector<QPDFObjectHandle> parts = contents.isArray()
                                                      ? contents.getArrayAsVector()
                                                      : std::vector<QPDFObjectHandle>{contents};
            for (QPDFObjectHandle& part : parts) {
                if (!part.isStream()) {
                    continue;
                }
                std::optional<std::string> data = ReadContent(part, content.size());
                if (!data) {
                    MarkUnsized(resources);
                    return;
                }
                content += *data;
                content += '\n';
            }
            Record(StreamHits(content, resources, 0), user);
        }
        QPDFObjectHandle annots = dict.getKey("/Annots");
        for (int i = 0; annots.isArray() && i < annots.getArrayNItems(); ++i) {
            WalkAppearances(annots.getArrayItem(i), user);
        }
    }

    // Appearance streams are mapped onto the annotation's rectangle.
    void WalkAppearances(QPDFObjectHandle annot, const Linear& user) {
        QPDFObjectHandle ap = annot.isDictionary() ? annot.getKey("/AP") : QPDFObjectHandle();
        if (!ap.isDictionary()) {
            return;
        }
        for (const char* key : {"/N", "/R", "/D"}) {
            QPDFObjectHandle entry = ap.getKey(key);
            std::vector<QPDFObjectHandle> forms;
            if (entry.isStream()) {
                forms.push_back(entry);
            } else if (entry.isDictionary()) {
                for (auto& [name, value] : entry.getDictAsMap()) {
                    if (value.isStream()) {
                        forms.push_back(value);
                    }
                }
            }
            for (QPDFObjectHandle& form : forms) {
                if (!HoldsImagesIn(form, 0)) {
                    continue;
                }
                const Linear fit = FitToRect(annot, form);
                Record(FormHits(form, QPDFObjectHandle(), 0),
                       MatrixOf(form.getDict()).Then(fit).Then(user));
            }
        }
    }

    // The scaling that maps the transformed bounding box of an appearance onto /Rect.
    static Linear FitToRect(QPDFObjectHandle annot, QPDFObjectHandle form) {
        QPDFObjectHandle::Rectangle rect = annot.getKey("/Rect").getArrayAsRectangle();
        QPDFObjectHandle::Rectangle box = form.getDict().getKey("/BBox").getArrayAsRectangle();
        const Linear m = MatrixOf(form.getDict());
        double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
        for (double x : {box.llx, box.urx}) {
            for (double y : {box.lly, box.ury}) {
                const double tx = x * m.a + y * m.c, ty = x * m.b + y * m.d;
                x0 = std::min(x0, tx), x1 = std::max(x1, tx);
                y0 = std::min(y0, ty), y1 = std::max(y1, ty);
            }
        }
        const double w = x1 - x0, h = y1 - y0;
        const double rw = std::abs(rect.urx - rect.llx), rh = std::abs(rect.ury - rect.lly);
        return {w > 0 ? rw / w : 1, 0, 0, h > 0 ? rh / h : 1};
    }

    void Record(const std::vector<Hit>& hits, const Linear& base) {
        for (const Hit& hit : hits) {
            const Linear m = hit.m.Then(base);
            DrawnSize& size = uses_.drawn[hit.image];
            size.x = std::max(size.x, std::hypot(m.a, m.b));
            size.y = std::max(size.y, std::hypot(m.c, m.d));
        }
    }

    // The decoded content, nothing when it cannot be read or would take the content read so
    // far (`before` bytes) past the limit.
    static std::optional<std::string> ReadContent(QPDFObjectHandle stream, size_t before = 0) {
        if (before >= kMaxDecodedSize) {
            return std::nullopt;
        }
        try {
            return DecodedData(stream, qpdf_dl_generalized, kMaxDecodedSize - before);
        } catch (std::exception&) {
            return std::nullopt;
        }
    }

    // Every image that `start` (resources, a form or pattern, or a dictionary of them) can reach,
    // with its masks, goes into `unsized`: the walk did not follow it there. The search keeps
    // its own stack and visits each object once over the whole walk.
    void MarkUnsized(QPDFObjectHandle start) {
        std::vector<QPDFObjectHandle> todo{start};
        while (!todo.empty()) {
            QPDFObjectHandle h = todo.back();
            todo.pop_back();
            if (h.isIndirect() && !unsizedSeen_.insert(h.getObjGen()).second) {
                continue;
            }
            if (h.isStream()) {
                QPDFObjectHandle dict = h.getDict();
                if (dict.getKey("/Subtype").isNameAndEquals("/Image")) {
                    uses_.unsized.insert(h.getObjGen());
                }
                todo.push_back(dict);
            } else if (h.isDictionary()) {
                for (auto& [key, value] : h.getDictAsMap()) {
                    if (key != "/Parent" && key != "/P") {
                        todo.push_back(value);
                    }
                }
            } else if (h.isArray()) {
                for (QPDFObjectHandle& item : h.getArrayAsVector()) {
                    todo.push_back(item);
                }
            }
        }
    }

    // Whether a resource dictionary reaches an image; also collects the images it holds.
    bool HoldsImages(QPDFObjectHandle resources, int depth) {
        if (!resources.isDictionary()) {
            return false;
        }
        if (depth > kMaxNesting) {
            MarkUnsized(resources);
            return false;
        }
        const QPDFObjGen og = resources.getObjGen();
        if (og.isIndirect()) {
            auto [it, fresh] = resourceMemo_.try_emplace(og, false);
            if (!fresh) {
                return it->second;
            }
        }
        bool holds = false;
        QPDFObjectHandle xobjects = resources.getKey("/XObject");
        if (xobjects.isDictionary()) {
            for (auto& [name, x] : xobjects.getDictAsMap()) {
                if (!x.isStream()) {
                    continue;
                }
                QPDFObjectHandle subtype = x.getDict().getKey("/Subtype");
                if (subtype.isNameAndEquals("/Image")) {
                    uses_.images.emplace(x.getObjGen(), x);
                    holds = true;
                } else if (subtype.isNameAndEquals("/Form")) {
                    holds = HoldsImagesIn(x, depth + 1) || holds;
                }
            }
        }
        QPDFObjectHandle patterns = resources.getKey("/Pattern");
        if (patterns.isDictionary()) {
            for (auto& [name, p] : patterns.getDictAsMap()) {
                if (p.isStream()) {
                    holds = HoldsImagesIn(p, depth + 1) || holds;
                }
            }
        }
        if (og.isIndirect()) {
            resourceMemo_[og] = holds;
        }
        return holds;
    }

    // Whether a form, pattern or appearance stream reaches an image through its own resources.
    bool HoldsImagesIn(QPDFObjectHandle stream, int depth) {
        const QPDFObjGen og = stream.getObjGen();
        auto [it, fresh] = streamMemo_.try_emplace(og, false);
        if (!fresh) {
            return it->second;
        }
        const bool holds = HoldsImages(stream.getDict().getKey("/Resources"), depth);
        streamMemo_[og] = holds;
        return holds;
    }

    // The images drawn by a form (or tiling pattern), in the form's own space; a form without
    // resources of its own uses those of the content that draws it.
    std::vector<Hit> FormHits(QPDFObjectHandle form, QPDFObjectHandle inherited, int depth) {
        const QPDFObjGen og = form.getObjGen();
        QPDFObjectHandle own = form.getDict().getKey("/Resources");
        const bool cacheable = own.isDictionary();
        if (cacheable) {
            if (auto it = formHits_.find(og); it != formHits_.end()) {
                return it->second;
            }
        }
        QPDFObjectHandle resources = cacheable ? own : inherited;
        if (std::find(active_.begin(), active_.end(), og) != active_.end()) {
            return {};  // a form that draws itself draws nothing more
        }
        std::optional<std::string> content;
        if (depth <= kMaxNesting) {
            content = ReadContent(form);
        }
        if (!content) {
            MarkUnsized(resources);
            return {};
        }
        active_.push_back(og);
        std::vector<Hit> hits = StreamHits(*content, resources, depth + 1);
        active_.pop_back();
        if (cacheable) {
            formHits_[og] = hits;
        }
        return hits;
    }

    // The images drawn by a content stream whose resources are `resources`, in its own space:
    // those of its tiling patterns and those its q/Q/cm/Do operators draw.
    std::vector<Hit> StreamHits(std::string_view s, QPDFObjectHandle resources, int depth) {
        std::vector<Hit> hits;
        if (!resources.isDictionary()) {
            return hits;
        }
        PatternHits(resources, depth, hits);
        QPDFObjectHandle xobjects = resources.getKey("/XObject");
        std::vector<Linear> stack;
        Linear ctm;
        std::vector<double> numbers;  // the numeric operands since the last operator
        std::string name;             // the last name operand
        size_t operands = 0;
        ContentLexer lexer(s);
        ContentLexer::Token token;
        while (lexer.Next(token)) {
            if (token.kind != ContentLexer::Token::kOperator) {
                if (token.kind == ContentLexer::Token::kNumber) {
                    numbers.push_back(token.number);
                } else if (token.kind == ContentLexer::Token::kName) {
                    name = token.name;
                }
                ++operands;
                continue;
            }
            const std::string_view op = token.text;
            if (op == "q") {
                stack.push_back(ctm);
            } else if (op == "Q") {
                if (!stack.empty()) {
                    ctm = stack.back();
                    stack.pop_back();
                }
            } else if (op == "cm" && operands == 6 && numbers.size() == 6) {
                ctm = Linear{numbers[0], numbers[1], numbers[2], numbers[3]}.Then(ctm);
            } else if (op == "Do" && operands == 1 && xobjects.isDictionary()) {
                Draw(xobjects.getKey(name), resources, ctm, depth, hits);
            } else if (op == "ID") {
                lexer.SkipInlineImage();
            }
            numbers.clear();
            operands = 0;
        }
        std::sort(hits.begin(), hits.end());
        hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
        return hits;
    }

    // The images drawn by the tiling patterns of `resources`, mapped onto the space of the
    // content that uses them.
    void PatternHits(QPDFObjectHandle resources, int depth, std::vector<Hit>& hits) {
        QPDFObjectHandle patterns = resources.getKey("/Pattern");
        if (!patterns.isDictionary()) {
            return;
        }
        for (auto& [name, p] : patterns.getDictAsMap()) {
            if (p.isStream() && HoldsImagesIn(p, depth)) {
                const Linear m = MatrixOf(p.getDict());
                for (const Hit& h : FormHits(p, resources, depth)) {
                    hits.push_back({h.image, h.m.Then(m)});
                }
            }
        }
    }

    void Draw(QPDFObjectHandle x, QPDFObjectHandle resources, const Linear& ctm, int depth,
              std::vector<Hit>& hits) {
        if (!x.isStream()) {
            return;
        }
        QPDFObjectHandle subtype = x.getDict().getKey("/Subtype");
        if (subtype.isNameAndEquals("/Image")) {
            hits.push_back({x.getObjGen(), ctm});
        } else if (subtype.isNameAndEquals("/Form")) {
            // A form without resources of its own draws from those of its caller.
            const bool holds = x.getDict().hasKey("/Resources") ? HoldsImagesIn(x, depth)
                                                                : HoldsImages(resources, depth);
            if (holds) {
                const Linear m = MatrixOf(x.getDict()).Then(ctm);
                for (const Hit& h : FormHits(x, resources, depth)) {
                    hits.push_back({h.image, h.m.Then(m)});
                }
            }
        }
    }

    QPDF& pdf_;
    ImageUses uses_;
    std::map<QPDFObjGen, bool> resourceMemo_;
    std::map<QPDFObjGen, bool> streamMemo_;
    std::map<QPDFObjGen, std::vector<Hit>> formHits_;
    std::vector<QPDFObjGen> active_;
    std::set<QPDFObjGen> unsizedSeen_;
};

}  // namespace

ImageUses FindImageUses(QPDF& pdf) {
    return Walker(pdf).Run();
}

}  // namespace kpdf
