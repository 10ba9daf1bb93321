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

bool IsSpace(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\0';
}

// A character that belongs to a name, number or operator.
bool IsRegular(char ch) {
    return !IsSpace(ch) && std::string_view("()<>[]{}/%").find(ch) == std::string_view::npos;
}

// A name with its #xx escapes undone, with the leading slash as qpdf keys have it.
std::string DecodeName(std::string_view raw) {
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

    std::vector<Hit> StreamHits(std::string_view s, QPDFObjectHandle resources, int depth) {
        std::vector<Hit> hits;
        if (!resources.isDictionary()) {
            return hits;
        }
        // Tiling patterns map their space onto this content's own space.
        QPDFObjectHandle patterns = resources.getKey("/Pattern");
        if (patterns.isDictionary()) {
            for (auto& [name, p] : patterns.getDictAsMap()) {
                if (p.isStream() && HoldsImagesIn(p, depth)) {
                    const Linear m = MatrixOf(p.getDict());
                    for (const Hit& h : FormHits(p, resources, depth)) {
                        hits.push_back({h.image, h.m.Then(m)});
                    }
                }
            }
        }
        QPDFObjectHandle xobjects = resources.getKey("/XObject");
        std::vector<Linear> stack;
        Linear ctm;
        std::vector<double> numbers;  // the numeric operands since the last operator
        std::string name;             // the last name operand
        size_t operands = 0;
        size_t i = 0;
        const size_t n = s.size();
        while (i < n) {
            const char ch = s[i];
            if (IsSpace(ch)) {
                ++i;
            } else if (ch == '%') {
                while (i < n && s[i] != '\n' && s[i] != '\r') {
                    ++i;
                }
            } else if (ch == '(') {
                int nesting = 0;
                for (; i < n; ++i) {
                    if (s[i] == '\\') {
                        ++i;
                    } else if (s[i] == '(') {
                        ++nesting;
                    } else if (s[i] == ')' && --nesting == 0) {
                        ++i;
                        break;
                    }
                }
                ++operands;
            } else if (ch == '<' && i + 1 < n && s[i + 1] != '<') {
                i = s.find('>', i);
                i = i == std::string_view::npos ? n : i + 1;
                ++operands;
            } else if (ch == '/') {
                size_t end = i + 1;
                while (end < n && IsRegular(s[end])) {
                    ++end;
                }
                name = DecodeName(s.substr(i + 1, end - i - 1));
                ++operands;
                i = end;
            } else if (!IsRegular(ch)) {
                ++i;  // << >> [ ] { }
            } else {
                size_t end = i;
                while (end < n && IsRegular(s[end])) {
                    ++end;
                }
                const std::string_view token = s.substr(i, end - i);
                i = end;
                if (token.find_first_not_of("0123456789+-.") == std::string_view::npos) {
                    double v = 0;
                    const std::string_view digits = token[0] == '+' ? token.substr(1) : token;
                    std::from_chars(digits.data(), digits.data() + digits.size(), v);
                    numbers.push_back(v);
                    ++operands;
                    continue;
                }
                if (token == "q") {
                    stack.push_back(ctm);
                } else if (token == "Q") {
                    if (!stack.empty()) {
                        ctm = stack.back();
                        stack.pop_back();
                    }
                } else if (token == "cm" && operands == 6 && numbers.size() == 6) {
                    ctm = Linear{numbers[0], numbers[1], numbers[2], numbers[3]}.Then(ctm);
                } else if (token == "Do" && operands == 1 && xobjects.isDictionary()) {
                    Draw(xobjects.getKey(name), resources, ctm, depth, hits);
                } else if (token == "ID") {
                    i = SkipInlineImage(s, i);
                } else if (token == "true" || token == "false" || token == "null") {
                    ++operands;
                    continue;
                }
                numbers.clear();
                operands = 0;
            }
        }
        std::sort(hits.begin(), hits.end());
        hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
        return hits;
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

    // Past the data of an inline image: after ID and one white-space byte, up to an EI that
    // stands between white space and white space or the end.
    static size_t SkipInlineImage(std::string_view s, size_t i) {
        for (size_t at = i + 1; at + 1 < s.size(); ++at) {
            if (s[at] == 'E' && s[at + 1] == 'I' && IsSpace(s[at - 1]) &&
                (at + 2 == s.size() || IsSpace(s[at + 2]))) {
                return at + 2;
            }
        }
        return s.size();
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
