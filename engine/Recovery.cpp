#include "engine/Recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/InputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QPDFWriter.hh>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "engine/WorkerPool.h"

namespace kpdf {
namespace {

// Object numbers above this are taken for noise, not for objects of the file.
constexpr long long kMaxObjectNumber = 99'999'999;
// The objects added after the file are numbered from here.
constexpr int kFirstOwnObject = static_cast<int>(kMaxObjectNumber) + 1;
// How far after an object header its dictionary is looked for.
constexpr size_t kDictWindow = 64 * 1024;
// The block of the file that the reader keeps.
constexpr size_t kCacheBlock = 64 * 1024;
// The scan reads the file in chunks of this size, each with this much of the text before it.
constexpr size_t kScanChunk = 4 * 1024 * 1024;
constexpr size_t kLookBack = 256;
// Trailer candidates tried, from the last one back.
constexpr size_t kTrailerTries = 16;
// Page-tree nodes deeper than this are left out.
constexpr size_t kMaxTreeDepth = 256;
// A page object read again is at most this long, and keeps this much of its nesting.
constexpr size_t kMaxNestedObject = 1024 * 1024;
constexpr int kKeptNesting = 64;
// Content streams are checked up to this many decoded bytes.
constexpr size_t kProbedContent = 64 * 1024 * 1024;
// Compressed content waiting for the workers is held up to about this size.
constexpr size_t kPendingContent = 64 * 1024 * 1024;

bool IsSpace(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

bool IsBoundary(char c) {
    return IsSpace(c) || (c != 0 && std::strchr("()<>[]{}/%", c) != nullptr);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

std::runtime_error SystemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// A file descriptor, closed with its owner.
class Descriptor {
public:
    explicit Descriptor(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) {
            throw SystemError("Cannot open the file");
        }
    }
    ~Descriptor() { close(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    qpdf_offset_t Size() const {
        struct stat info {};
        if (fstat(fd_, &info) != 0) {
            throw SystemError("Cannot read the file");
        }
        return info.st_size;
    }

private:
    int fd_;
};

// The file's bytes followed by text of our own (a cross-reference), read through a cache of one
// block, so that memory does not follow the file's size.
class ExtendedSource : public InputSource {
public:
    ExtendedSource(const std::string& path, std::string suffix)
        : file_(path), fileSize_(file_.Size()), suffix_(std::move(suffix)), name_("input") {}

    qpdf_offset_t FileSize() const { return fileSize_; }

    qpdf_offset_t findAndSkipNextEOL() override {
        const qpdf_offset_t end = Total();
        if (pos_ >= end) {
            last_offset = end;
            pos_ = end;
            return end;
        }
        qpdf_offset_t at = pos_;
        while (at < end && !IsEol(At(at))) {
            ++at;
        }
        if (at == end) {
            pos_ = end;
            return end;
        }
        pos_ = at + 1;
        while (pos_ < end && IsEol(At(pos_))) {
            ++pos_;
        }
        return at;
    }
    std::string const& getName() const override { return name_; }
    qpdf_offset_t tell() override { return pos_; }
    void seek(qpdf_offset_t offset, int whence) override {
        const qpdf_offset_t base = whence == SEEK_END ? Total() : whence == SEEK_CUR ? pos_ : 0;
        if (offset < -base || offset > std::numeric_limits<qpdf_offset_t>::max() - base) {
            throw std::runtime_error("seek before the start of the file");
        }
        pos_ = base + offset;
    }
    void rewind() override { pos_ = 0; }
    size_t read(char* buffer, size_t length) override {
        last_offset = pos_;
        const size_t n = Copy(buffer, pos_, length);
        pos_ += static_cast<qpdf_offset_t>(n);
        return n;
    }
    void unreadCh(char) override {
        if (pos_ > 0) {
            --pos_;
        }
    }

private:
    static bool IsEol(char c) { return c == '\r' || c == '\n'; }
    qpdf_offset_t Total() const { return fileSize_ + static_cast<qpdf_offset_t>(suffix_.size()); }

    char At(qpdf_offset_t at) {
        char c = 0;
        Copy(&c, at, 1);
        return c;
    }

    size_t Copy(char* out, qpdf_offset_t at, size_t length) {
        if (at >= Total()) {
            return 0;
        }
        const size_t n = std::min<size_t>(length, static_cast<size_t>(Total() - at));
        size_t done = 0;
        while (done < n) {
            const qpdf_offset_t p = at + static_cast<qpdf_offset_t>(done);
            if (p >= fileSize_) {
                std::memcpy(out + done, suffix_.data() + (p - fileSize_), n - done);
                break;
            }
            const size_t want = std::min<size_t>(n - done, static_cast<size_t>(fileSize_ - p));
            if (p < blockStart_ || p >= blockStart_ + static_cast<qpdf_offset_t>(block_.size())) {
                if (want >= kCacheBlock) {
                    const ssize_t got = pread(file_.get(), out + done, want, p);
                    if (got <= 0) {
                        throw std::runtime_error("The file changed while it was read");
                    }
                    done += static_cast<size_t>(got);
                    continue;
                }
                Load(p - p % static_cast<qpdf_offset_t>(kCacheBlock));
            }
            const size_t k = std::min<size_t>(
                want,
                static_cast<size_t>(blockStart_ + static_cast<qpdf_offset_t>(block_.size()) - p));
            std::memcpy(out + done, block_.data() + (p - blockStart_), k);
            done += k;
        }
        return n;
    }

    void Load(qpdf_offset_t start) {
        const size_t size = std::min<size_t>(kCacheBlock, static_cast<size_t>(fileSize_ - start));
        block_.resize(size);
        size_t done = 0;
        while (done < size) {
            const ssize_t got = pread(file_.get(), block_.data() + done, size - done,
                                      start + static_cast<qpdf_offset_t>(done));
            if (got <= 0) {
                block_.clear();
                throw std::runtime_error("The file changed while it was read");
            }
            done += static_cast<size_t>(got);
        }
        blockStart_ = start;
    }

    Descriptor file_;
    qpdf_offset_t fileSize_;
    std::string suffix_;
    std::string name_;
    qpdf_offset_t pos_ = 0;
    std::vector<char> block_;
    qpdf_offset_t blockStart_ = 0;
};

enum class Kind { Other, XRef, ObjectStream, Catalog, Encryption };

struct Header {
    int num = 0;
    int gen = 0;
    size_t offset = 0;  // of the object number
    size_t body = 0;    // just after "obj"
    Kind kind = Kind::Other;
};

struct ScanResult {
    std::vector<Header> headers;
    std::vector<size_t> trailers;  // just after each "trailer" keyword
};

// True when `name` occurs in `text` as a whole name.
bool HasName(std::string_view text, std::string_view name) {
    for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        const size_t end = at + name.size();
        if (end == text.size() || IsBoundary(text[end])) {
            return true;
        }
    }
    return false;
}

// The kind of an object from the text after its header (at most kDictWindow bytes).
Kind KindOf(std::string_view body) {
    body = body.substr(0, std::min(body.find("stream"), body.find("endobj")));
    if (HasName(body, "/XRef")) {
        return Kind::XRef;
    }
    if (HasName(body, "/ObjStm")) {
        return Kind::ObjectStream;
    }
    if (HasName(body, "/Catalog")) {
        return Kind::Catalog;
    }
    if (HasName(body, "/Standard") && HasName(body, "/O") && HasName(body, "/U")) {
        return Kind::Encryption;
    }
    return Kind::Other;
}

// Reads "N G" backwards from just before "obj" at `at`.
bool HeaderBefore(std::string_view data, size_t at, Header& header) {
    size_t k = at;
    const auto spaces = [&] {
        const size_t end = k;
        while (k > 0 && end - k < 64 && IsSpace(data[k - 1])) {
            --k;
        }
        return k != end;
    };
    const auto digits = [&](size_t most, long long& value) {
        const size_t end = k;
        while (k > 0 && end - k <= most && IsDigit(data[k - 1])) {
            --k;
        }
        if (k == end || end - k > most) {
            return false;
        }
        value = 0;
        for (size_t i = k; i < end; ++i) {
            value = value * 10 + (data[i] - '0');
        }
        return true;
    };
    long long gen = 0;
    long long num = 0;
    if (!spaces() || !digits(5, gen) || !spaces() || !digits(10, num)) {
        return false;
    }
    if ((k > 0 && !IsBoundary(data[k - 1])) || num <= 0 || num > kMaxObjectNumber || gen > 65535) {
        return false;
    }
    header.num = static_cast<int>(num);
    header.gen = static_cast<int>(gen);
    header.offset = k;
    header.body = at + 3;
    return true;
}

// `length` bytes of `file` from `offset`, fewer at its end.
std::string ReadAt(const Descriptor& file, size_t offset, size_t length) {
    std::string out(length, '\0');
    size_t done = 0;
    while (done < length) {
        const ssize_t got =
            pread(file.get(), out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            throw SystemError("Cannot read the file");
        }
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    out.resize(done);
    return out;
}

// True when `word` occurs in `file` at or after `offset`.
bool OccursAfter(const Descriptor& file, size_t offset, size_t size, std::string_view word) {
    for (size_t at = offset; at < size; at += kScanChunk) {
        if (ReadAt(file, at, kScanChunk + word.size()).find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The one pass over the file: object headers with the kind of their dictionary, and the places
// of the "trailer" keywords. The file is read in chunks; memory stays the same whatever its size.
ScanResult ScanFile(const std::string& path) {
    Descriptor file(path);
    const auto size = static_cast<size_t>(file.Size());
    ScanResult result;
    const auto classify = [&](Header& header, size_t end) {
        header.kind = KindOf(
            ReadAt(file, header.body, std::min(end, header.body + kDictWindow) - header.body));
    };
    for (size_t chunk = 0; chunk < size; chunk += kScanChunk) {
        // Each chunk comes with the bytes before it that a header can reach back into, and a
        // few after it for the words that cross its end.
        const size_t base = chunk - std::min(chunk, kLookBack);
        const std::string buffer = ReadAt(file, base, chunk - base + kScanChunk + 16);
        const std::string_view data(buffer);
        const size_t end = std::min(chunk + kScanChunk, base + data.size());
        const char* d = data.data();
        const size_t n = data.size();
        for (size_t at = chunk; at < end; ++at) {
            const size_t i = at - base;
            if (d[i] == 'o') {
                Header header;
                if (i + 3 <= n && d[i + 1] == 'b' && d[i + 2] == 'j' &&
                    (i + 3 == n || IsBoundary(d[i + 3])) && HeaderBefore(data, i, header)) {
                    header.offset += base;
                    header.body += base;
                    if (!result.headers.empty()) {
                        classify(result.headers.back(), header.offset);
                    }
                    result.headers.push_back(header);
                }
            } else if (d[i] == 't' && n - i >= 7 && std::memcmp(d + i, "trailer", 7) == 0 &&
                       (i == 0 || IsBoundary(d[i - 1])) && (i + 7 == n || IsBoundary(d[i + 7]))) {
                result.trailers.push_back(at + 7);
            }
        }
    }
    if (!result.headers.empty()) {
        // The file's last object is cut off when no "endobj" follows it; it is left out, so that
        // reading it never runs into the cross-reference that is added after the file.
        Header& last = result.headers.back();
        if (!OccursAfter(file, last.body, size, "endobj")) {
            result.headers.pop_back();
        } else {
            classify(last, size);
        }
    }
    return result;
}

// One cross-reference entry: type 1 (offset, generation) or type 2 (object stream, index).
struct Entry {
    int type = 1;
    long long field2 = 0;
    long long field3 = 0;
    size_t position = 0;  // where the definition stands in the file; the last one wins
};

void Put(std::map<int, Entry>& entries, int num, const Entry& entry) {
    auto [it, added] = entries.emplace(num, entry);
    if (!added && it->second.position <= entry.position) {
        it->second = entry;
    }
}

struct TrailerKeys {
    std::string root;
    std::string encrypt;
    std::string id;
    std::string info;
    bool fromTrailer = false;
};

void AppendBigEndian(std::string& out, unsigned long long value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// A cross-reference stream after the file's last byte, with `extra` objects before it.
std::string CrossReference(qpdf_offset_t fileSize, std::map<int, Entry> entries,
                           const TrailerKeys& keys, const std::vector<std::string>& extra = {}) {
    // Numbers above any that the scan takes from the file: a reference to an object that the
    // file has lost must not find one of ours.
    int next = kFirstOwnObject;
    std::string out = "\n";
    for (const std::string& object : extra) {
        entries[next] = {1, fileSize + static_cast<qpdf_offset_t>(out.size()), 0, 0};
        out += std::to_string(next++) + " 0 obj\n" + object + "\nendobj\n";
    }
    const int self = next;
    const qpdf_offset_t selfOffset = fileSize + static_cast<qpdf_offset_t>(out.size());
    entries[self] = {1, selfOffset, 0, 0};
    entries[0] = {0, 0, 65535, 0};
    std::string rows;
    std::string index;
    int runStart = -1;
    int previous = -2;
    for (const auto& [num, entry] : entries) {
        if (num != previous + 1) {
            if (runStart >= 0) {
                index +=
                    std::to_string(runStart) + " " + std::to_string(previous - runStart + 1) + " ";
            }
            runStart = num;
        }
        previous = num;
        AppendBigEndian(rows, static_cast<unsigned long long>(entry.type), 1);
        AppendBigEndian(rows, static_cast<unsigned long long>(entry.field2), 8);
        AppendBigEndian(rows, static_cast<unsigned long long>(entry.field3), 4);
    }
    index += std::to_string(runStart) + " " + std::to_string(previous - runStart + 1);
    out += std::to_string(self) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(self + 1) +
           " /W [1 8 4] /Index [" + index + "] /Root " + keys.root;
    if (!keys.encrypt.empty()) {
        out += " /Encrypt " + keys.encrypt;
    }
    if (!keys.id.empty()) {
        out += " /ID " + keys.id;
    }
    if (!keys.info.empty()) {
        out += " /Info " + keys.info;
    }
    out += " /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows +
           "\nendstream\nendobj\nstartxref\n" + std::to_string(selfOffset) + "\n%%EOF\n";
    return out;
}

// The keys of the last trailer or cross-reference stream dictionary that names a catalog.
bool TrailerFromFile(const std::string& path, const ScanResult& scan, TrailerKeys& keys) {
    std::vector<size_t> places = scan.trailers;
    for (const Header& header : scan.headers) {
        if (header.kind == Kind::XRef) {
            places.push_back(header.body);
        }
    }
    std::sort(places.rbegin(), places.rend());
    places.resize(std::min(places.size(), kTrailerTries));
    auto source = std::make_shared<ExtendedSource>(path, std::string());
    QPDF context;  // resolves nothing: references only keep their numbers
    for (size_t place : places) {
        try {
            source->seek(static_cast<qpdf_offset_t>(place), SEEK_SET);
            QPDFTokenizer tokenizer;
            bool empty = false;
            QPDFObjectHandle dict =
                QPDFObjectHandle::parse(source, "trailer", tokenizer, empty, nullptr, &context);
            if (!dict.isDictionary() || !dict.getKey("/Root").isIndirect()) {
                continue;
            }
            keys.root = dict.getKey("/Root").unparse();
            QPDFObjectHandle encrypt = dict.getKey("/Encrypt");
            if (encrypt.isIndirect() || encrypt.isDictionary()) {
                keys.encrypt = encrypt.unparse();
            }
            QPDFObjectHandle id = dict.getKey("/ID");
            if (id.isArray() && id.getArrayNItems() == 2 && id.getArrayItem(0).isString() &&
                id.getArrayItem(1).isString()) {
                keys.id = id.unparse();
            }
            if (dict.getKey("/Info").isIndirect()) {
                keys.info = dict.getKey("/Info").unparse();
            }
            keys.fromTrailer = true;
            return true;
        } catch (const std::exception&) {
            // not a readable dictionary; the one before may be
        }
    }
    return false;
}

std::string Reference(const Header& header) {
    return std::to_string(header.num) + " " + std::to_string(header.gen) + " R";
}

// Takes the first `limit` bytes given to it (keeping them in `text` when asked to), then stops
// the decoding by throwing: the rest of the stream is never decoded.
class Head : public Pipeline {
public:
    struct Full : std::exception {};
    explicit Head(size_t limit, bool keep = true)
        : Pipeline("head", nullptr), limit_(limit), keep_(keep) {}
    void write(unsigned char const* data, size_t len) override {
        const size_t take = std::min(len, limit_ - std::min(limit_, count));
        if (keep_) {
            text.append(reinterpret_cast<const char*>(data), take);
        }
        count += take;
        if (count >= limit_) {
            throw Full();
        }
    }
    bool IsFull() const { return count >= limit_; }
    // Decodes the start of `stream`; true when it decoded without error or filled the head.
    bool Read(QPDFObjectHandle stream) {
        if (limit_ == 0) {
            return true;
        }
        try {
            bool filtered = false;
            return stream.pipeStreamData(this, &filtered, 0, qpdf_dl_generalized, true, false) ||
                   IsFull();
        } catch (const std::exception&) {
            return IsFull();
        }
    }
    void finish() override {}
    std::string text;
    size_t count = 0;

private:
    size_t limit_;
    bool keep_;
};

// Adds the objects that the object streams found by the scan hold; `pdf` reads the file with
// the direct objects only.
void AddCompressedObjects(QPDF& pdf, const ScanResult& scan, std::map<int, Entry>& entries) {
    for (const Header& header : scan.headers) {
        if (header.kind != Kind::ObjectStream) {
            continue;
        }
        const auto found = entries.find(header.num);
        if (found == entries.end() || found->second.type != 1 ||
            found->second.field2 != static_cast<long long>(header.offset)) {
            continue;  // a later definition of the same number replaced it
        }
        try {
            QPDFObjectHandle stream = pdf.getObject(header.num, header.gen);
            if (!stream.isStream()) {
                continue;
            }
            QPDFObjectHandle dict = stream.getDict();
            QPDFObjectHandle n = dict.getKey("/N");
            QPDFObjectHandle first = dict.getKey("/First");
            if (!n.isInteger() || !first.isInteger() || n.getIntValue() <= 0 ||
                first.getIntValue() <= 0 || first.getIntValue() > 16 * 1024 * 1024) {
                continue;
            }
            Head head(static_cast<size_t>(first.getIntValue()));
            head.Read(stream);
            const char* p = head.text.c_str();
            for (long long index = 0; index < n.getIntValue(); ++index) {
                char* end = nullptr;
                const long long num = std::strtoll(p, &end, 10);
                if (end == p) {
                    break;
                }
                p = end;
                std::strtoll(p, &end, 10);
                if (end == p) {
                    break;
                }
                p = end;
                if (num > 0 && num <= kMaxObjectNumber && num != header.num) {
                    Put(entries, static_cast<int>(num),
                        {2, header.num, index, header.offset + static_cast<size_t>(index)});
                }
            }
        } catch (const std::exception&) {
            // an object stream that cannot be read adds nothing
        }
    }
}

// With the document catalog lost, the page tree of our own catalog takes every page
// dictionary in the file, in the order of their numbers, each with the attributes it inherited
// from the tree it was in. Throws when there is none.
void AdoptLostPages(QPDF& pdf, const RepairNote& note) {
    constexpr std::array<const char*, 4> kInheritable = {"/MediaBox", "/CropBox", "/Resources",
                                                         "/Rotate"};
    constexpr int kMaxAncestors = 64;
    QPDFObjectHandle tree = pdf.getRoot().getKey("/Pages");
    QPDFObjectHandle kids = QPDFObjectHandle::newArray();
    for (QPDFObjectHandle& object : pdf.getAllObjects()) {
        if (!object.isDictionary() || !object.getKey("/Type").isNameAndEquals("/Page")) {
            continue;
        }
        QPDFObjectHandle parent = object.getKey("/Parent");
        for (int depth = 0; depth < kMaxAncestors && parent.isDictionary(); ++depth) {
            for (const char* key : kInheritable) {
                if (!object.hasKey(key) && parent.hasKey(key)) {
                    object.replaceKey(key, parent.getKey(key));
                }
            }
            parent = parent.getKey("/Parent");
        }
        object.replaceKey("/Parent", tree);
        kids.appendItem(object);
    }
    if (kids.getArrayNItems() == 0) {
        throw std::runtime_error("The file has no trailer, no document catalog and no page");
    }
    tree.replaceKey("/Kids", kids);
    tree.replaceKey("/Count", QPDFObjectHandle::newInteger(kids.getArrayNItems()));
    note("The document catalog is lost; the " + std::to_string(kids.getArrayNItems()) +
         " pages found in the file make a new one");
}

}  // namespace

std::unique_ptr<QPDF> RecoverFile(const std::string& path, const std::string& password,
                                  const std::function<std::unique_ptr<QPDF>()>& newQpdf,
                                  const RepairNote& note, RecoveryFacts* facts) {
    const ScanResult scan = ScanFile(path);
    const auto last = [&](Kind kind) {
        const Header* found = nullptr;
        for (const Header& header : scan.headers) {
            found = header.kind == kind ? &header : found;
        }
        return found;
    };
    // The last catalog in the file as the root; without one the root stays empty, and a
    // catalog of our own takes the pages found (see below).
    const auto useCatalog = [&](TrailerKeys& keys) {
        const Header* catalog = last(Kind::Catalog);
        if (catalog == nullptr) {
            keys.root.clear();
            return;
        }
        keys.root = Reference(*catalog);
        note("The trailer is missing; the document catalog " + std::to_string(catalog->num) + " " +
             std::to_string(catalog->gen) + " is used");
    };
    TrailerKeys keys;
    if (!TrailerFromFile(path, scan, keys)) {
        useCatalog(keys);
        if (const Header* encryption = last(Kind::Encryption); encryption != nullptr) {
            keys.encrypt = Reference(*encryption);
        }
    }
    if (facts != nullptr) {
        facts->trailerFound = keys.fromTrailer;
        facts->idFound = !keys.id.empty();
    }
    std::map<int, Entry> entries;
    bool objectStreams = false;
    for (const Header& header : scan.headers) {
        Put(entries, header.num,
            {1, static_cast<long long>(header.offset), header.gen, header.offset});
        objectStreams = objectStreams || header.kind == Kind::ObjectStream;
    }
    const qpdf_offset_t fileSize = Descriptor(path).Size();
    if (objectStreams) {
        // A first reading with the direct objects and a catalog of our own, only to read the
        // object streams (decrypted when the file is encrypted).
        TrailerKeys first = keys;
        const int next = kFirstOwnObject;
        first.root = std::to_string(next) + " 0 R";
        auto pdf = newQpdf();
        pdf->processInputSource(std::make_shared<ExtendedSource>(
                                    path, CrossReference(fileSize, entries, first,
                                                         {"<< /Type /Catalog /Pages " +
                                                              std::to_string(next + 1) + " 0 R >>",
                                                          "<< /Type /Pages /Kids [] /Count 0 >>"})),
                                password.c_str());
        AddCompressedObjects(*pdf, scan, entries);
    }
    const auto open = [&] {
        auto pdf = newQpdf();
        if (keys.root.empty()) {
            TrailerKeys own = keys;
            own.root = std::to_string(kFirstOwnObject) + " 0 R";
            pdf->processInputSource(
                std::make_shared<ExtendedSource>(
                    path, CrossReference(fileSize, entries, own,
                                         {"<< /Type /Catalog /Pages " +
                                              std::to_string(kFirstOwnObject + 1) + " 0 R >>",
                                          "<< /Type /Pages /Kids [] /Count 0 >>"})),
                password.c_str());
            note("The cross-reference was rebuilt from the " + std::to_string(entries.size()) +
                 " objects found in the file");
            AdoptLostPages(*pdf, note);
            return pdf;
        }
        pdf->processInputSource(
            std::make_shared<ExtendedSource>(path, CrossReference(fileSize, entries, keys)),
            password.c_str());
        note("The cross-reference was rebuilt from the " + std::to_string(entries.size()) +
             " objects found in the file");
        return pdf;
    };
    if (keys.fromTrailer) {
        try {
            auto pdf = open();
            if (pdf->getRoot().getKey("/Pages").isDictionary()) {
                return pdf;
            }
        } catch (const QPDFExc& e) {
            if (e.getErrorCode() == qpdf_e_password) {
                throw;
            }
        } catch (const std::runtime_error&) {
            // the catalog that the trailer names is lost; the last one in the file may serve
        }
        useCatalog(keys);
    }
    return open();
}

namespace {

constexpr std::array<const char*, 4> kInherited = {"/MediaBox", "/CropBox", "/Resources",
                                                   "/Rotate"};

struct TreeFrame {
    QPDFObjectHandle node;
    int next = 0;
    size_t leavesBefore = 0;
    std::array<QPDFObjectHandle, kInherited.size()> inherited;
};

// A page whose content cannot be read: its /Contents is there but is no stream, or an array
// with something other than streams in it.
bool ContentsLost(QPDFObjectHandle page) {
    // A reference to a lost object reads as null, which hasKey does not see.
    if (page.getDictAsMap().count("/Contents") == 0) {
        return false;
    }
    QPDFObjectHandle contents = page.getKey("/Contents");
    if (contents.isStream()) {
        return false;
    }
    if (!contents.isArray()) {
        return true;
    }
    for (auto& part : contents.aitems()) {
        if (!part.isStream()) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool CleanTokens(std::string& text) {
    auto input = std::make_shared<BufferInputSource>("content", text);
    QPDFTokenizer tokenizer;
    tokenizer.allowEOF();
    tokenizer.includeIgnorable();
    std::string out;
    std::vector<QPDFTokenizer::token_type_e> open;
    bool changed = false;
    for (;;) {
        const QPDFTokenizer::Token token = tokenizer.readToken(input, "content", true);
        const auto type = token.getType();
        if (type == QPDFTokenizer::tt_eof) {
            break;
        }
        const bool closes =
            type == QPDFTokenizer::tt_array_close || type == QPDFTokenizer::tt_dict_close;
        const auto opener = type == QPDFTokenizer::tt_array_close ? QPDFTokenizer::tt_array_open
                                                                  : QPDFTokenizer::tt_dict_open;
        if (type == QPDFTokenizer::tt_bad || type == QPDFTokenizer::tt_brace_open ||
            type == QPDFTokenizer::tt_brace_close ||
            (closes && (open.empty() || open.back() != opener))) {
            changed = true;
            out += ' ';
            continue;
        }
        if (closes) {
            open.pop_back();
        } else if (type == QPDFTokenizer::tt_array_open || type == QPDFTokenizer::tt_dict_open) {
            open.push_back(type);
        }
        out += token.getRawValue();
        if (type == QPDFTokenizer::tt_word && token.getValue() == "ID") {
            char c = 0;
            if (input->read(&c, 1) == 1) {
                out += c;
            }
            tokenizer.expectInlineImage(input);
        }
    }
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        out += *it == QPDFTokenizer::tt_array_open ? "]" : ">>";
        changed = true;
    }
    if (changed) {
        text = std::move(out);
    }
    return changed;
}

void KeepWholeLines(std::string& text) {
    const size_t end = text.find_last_of("\r\n");
    text.resize(end == std::string::npos ? 0 : end + 1);
    CleanTokens(text);
}

namespace {

enum class Contents { Whole, Repaired, Lost };

// Decodes the content streams of `page` (each up to kProbedContent bytes). A stream that stops
// decoding at a fault keeps the whole lines decoded before it; the page is lost when nothing of
// its contents can be read.
std::vector<QPDFObjectHandle> ContentStreams(QPDFObjectHandle page) {
    QPDFObjectHandle contents = page.getKey("/Contents");
    std::vector<QPDFObjectHandle> streams;
    if (contents.isStream()) {
        streams.push_back(contents);
    } else if (contents.isArray()) {
        for (QPDFObjectHandle& part : contents.getArrayAsVector()) {
            if (part.isStream()) {
                streams.push_back(part);
            }
        }
    }
    return streams;
}

// True when `raw` inflates to its end without error, or to `limit` bytes.
bool InflatesWhole(const std::string& raw, size_t limit) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        return false;
    }
    std::vector<unsigned char> out(64 * 1024);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    zs.avail_in = static_cast<uInt>(raw.size());
    size_t produced = 0;
    int status = Z_OK;
    while (status == Z_OK && produced < limit) {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        status = inflate(&zs, Z_NO_FLUSH);
        produced += out.size() - zs.avail_out;
        if (status == Z_BUF_ERROR || (status == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
            break;  // the data ends before the stream does
        }
    }
    inflateEnd(&zs);
    return status == Z_STREAM_END || produced >= limit;
}

// Whether the data of each content stream of `pages` that is compressed with Flate alone
// inflates whole, checked on the engine's workers; the data is taken from qpdf on this thread, a
// bounded amount at a time.
std::map<QPDFObjGen, bool> FlateContentsWhole(const std::vector<QPDFObjectHandle>& pages) {
    std::map<QPDFObjGen, bool> whole;
    std::set<QPDFObjGen> seen;
    WorkerPool workers(EngineThreadCount());
    struct Pending {
        QPDFObjGen og;
        size_t size;
        std::future<bool> whole;
    };
    std::deque<Pending> pending;
    size_t pendingBytes = 0;
    const auto settle = [&] {
        Pending& first = pending.front();
        whole[first.og] = first.whole.get();
        pendingBytes -= first.size;
        pending.pop_front();
    };
    for (const QPDFObjectHandle& page : pages) {
        for (QPDFObjectHandle& stream : ContentStreams(page)) {
            if (!stream.isIndirect() || !seen.insert(stream.getObjGen()).second) {
                continue;
            }
            QPDFObjectHandle dict = stream.getDict();
            QPDFObjectHandle filter = dict.getKey("/Filter");
            if (filter.isArray() && filter.getArrayNItems() == 1) {
                filter = filter.getArrayItem(0);
            }
            if (!filter.isNameAndEquals("/FlateDecode") || dict.hasKey("/DecodeParms")) {
                continue;
            }
            Head raw(std::numeric_limits<size_t>::max());
            try {
                bool filtered = false;
                if (!stream.pipeStreamData(&raw, &filtered, 0, qpdf_dl_none, true, false)) {
                    continue;
                }
            } catch (const std::exception&) {
                continue;
            }
            auto data = std::make_shared<std::string>(std::move(raw.text));
            pendingBytes += data->size();
            pending.push_back({stream.getObjGen(), data->size(), workers.Submit([data] {
                                   return InflatesWhole(*data, kProbedContent);
                               })});
            while (pendingBytes > kPendingContent) {
                settle();
            }
        }
    }
    while (!pending.empty()) {
        settle();
    }
    return whole;
}

Contents CheckContents(QPDFObjectHandle page, const std::map<QPDFObjGen, bool>& flateWhole) {
    size_t damaged = 0;
    size_t readable = 0;
    for (QPDFObjectHandle& stream : ContentStreams(page)) {
        const auto checked = flateWhole.find(stream.getObjGen());
        if (checked != flateWhole.end() && checked->second) {
            ++readable;
            continue;
        }
        Head head(kProbedContent);
        // Flate data that ends early decodes without an error in qpdf, but is cut all the same.
        if (head.Read(stream) && checked == flateWhole.end()) {
            if (head.IsFull()) {
                ++readable;  // too long to check further; left as it is
                continue;
            }
            // Compressed data that decodes passed its checksum: only text stored as it stands
            // can have lost bytes of its syntax.
            QPDFObjectHandle filter = stream.getDict().getKey("/Filter");
            const bool plain =
                filter.isNull() || (filter.isArray() && filter.getArrayNItems() == 0);
            if (plain && CleanTokens(head.text)) {
                ++damaged;
                stream.replaceStreamData(head.text, QPDFObjectHandle::newNull(),
                                         QPDFObjectHandle::newNull());
            }
            ++readable;
            continue;
        }
        // Decoding stopped at a fault: the whole lines before it are kept.
        ++damaged;
        std::string text = head.text;
        KeepWholeLines(text);
        if (text.find_first_not_of(std::string(" \t\r\n\f\0", 6)) != std::string::npos) {
            ++readable;
        }
        stream.replaceStreamData(text, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    }
    return damaged == 0 ? Contents::Whole : readable > 0 ? Contents::Repaired : Contents::Lost;
}

// `text` with every array or dictionary nested deeper than `limit` replaced by null.
std::string Flatten(std::string_view text, int limit) {
    std::string out;
    int depth = 0;
    int skipFrom = 0;  // the depth whose closing ends the part left out; 0 while copying
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dictOpen = c == '<' && i + 1 < text.size() && text[i + 1] == '<';
        const bool dictClose = c == '>' && i + 1 < text.size() && text[i + 1] == '>';
        size_t end = i + 1;  // just after the token
        if (c == '%') {
            end = text.find_first_of("\r\n", i);
            end = end == std::string_view::npos ? text.size() : end;
        } else if (c == '(') {
            int parens = 0;
            for (end = i; end < text.size(); ++end) {
                if (text[end] == '\\') {
                    ++end;
                } else if (text[end] == '(') {
                    ++parens;
                } else if (text[end] == ')' && --parens == 0) {
                    break;
                }
            }
            end = std::min(end + 1, text.size());
        } else if (c == '<' && !dictOpen) {
            end = text.find('>', i);
            end = end == std::string_view::npos ? text.size() : end + 1;
        } else if (dictOpen || dictClose) {
            end = i + 2;
        }
        if (c == '[' || dictOpen) {
            ++depth;
            if (skipFrom == 0 && depth > limit) {
                skipFrom = depth;
                out += " null ";
            }
        }
        if (skipFrom == 0) {
            out.append(text.substr(i, end - i));
        }
        if (c == ']' || dictClose) {
            if (depth == skipFrom) {
                skipFrom = 0;
            }
            --depth;
        }
        i = end - 1;
    }
    return out;
}

// Reads the page object `og` again from the file when qpdf could not, leaving out data nested
// too deeply; the page then keeps everything else. Gives a null handle when that fails too.
QPDFObjectHandle ReadNestedPage(QPDF& pdf, const std::map<QPDFObjGen, QPDFXRefEntry>& table,
                                const std::string& path, QPDFObjGen og) {
    const auto found = table.find(og);
    if (path.empty() || pdf.isEncrypted() || found == table.end() || found->second.getType() != 1) {
        return {};
    }
    try {
        ExtendedSource source(path, std::string());
        source.seek(found->second.getOffset(), SEEK_SET);
        std::string text(kMaxNestedObject, '\0');
        text.resize(source.read(text.data(), text.size()));
        const size_t start = text.find("obj");
        const size_t end = text.find("endobj");
        if (start == std::string::npos || end == std::string::npos || end < start) {
            return {};
        }
        QPDFObjectHandle page = QPDFObjectHandle::parse(
            &pdf, Flatten(std::string_view(text).substr(start + 3, end - start - 3), kKeptNesting));
        if (!page.isDictionary()) {
            return {};
        }
        pdf.replaceObject(og, page);
        return pdf.getObject(og);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

void Renumber(std::unique_ptr<QPDF>& pdf, const std::function<std::unique_ptr<QPDF>()>& newQpdf,
              const RepairNote& note) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), std::fclose);
    if (!file) {
        throw SystemError("Cannot create a temporary file");
    }
    {
        QPDFWriter writer(*pdf);
        writer.setOutputFile("renumbered", file.get(), false);
        writer.setPreserveEncryption(false);
        writer.setCompressStreams(false);
        writer.setDecodeLevel(qpdf_dl_none);
        writer.setObjectStreamMode(qpdf_o_disable);
        writer.write();
    }
    if (std::fflush(file.get()) != 0) {
        throw SystemError("Cannot write a temporary file");
    }
    std::rewind(file.get());
    auto renumbered = newQpdf();
    renumbered->processFile("input", file.release(), true);
    pdf = std::move(renumbered);
    note("The objects were numbered afresh: the file uses numbers too high to add objects");
}

bool NoRoomForObjects(const std::exception& e) {
    return dynamic_cast<const std::range_error*>(&e) != nullptr &&
           std::string_view(e.what()).find("max object id") != std::string_view::npos;
}

size_t RepairPageTree(QPDF& pdf, const std::string& path, bool checkContents,
                      const RepairNote& warn, const RepairNote& error) {
    QPDFObjectHandle top = pdf.getRoot().getKey("/Pages");
    if (!top.isDictionary()) {
        return 0;
    }
    struct Candidate {
        QPDFObjectHandle page;
        std::array<QPDFObjectHandle, kInherited.size()> inherited;
        std::string where;
    };
    std::vector<Candidate> pages;
    std::optional<std::map<QPDFObjGen, QPDFXRefEntry>> table;
    std::set<QPDFObjGen> nodes;
    nodes.insert(top.getObjGen());
    bool damaged = false;
    size_t entry = 0;
    const auto inheritedOf = [](QPDFObjectHandle node, const TreeFrame* parent) {
        std::array<QPDFObjectHandle, kInherited.size()> values;
        for (size_t i = 0; i < kInherited.size(); ++i) {
            values[i] = node.hasKey(kInherited[i]) ? node.getKey(kInherited[i])
                        : parent != nullptr        ? parent->inherited[i]
                                                   : QPDFObjectHandle();
        }
        return values;
    };
    std::vector<TreeFrame> stack;
    stack.push_back({top, 0, 0, inheritedOf(top, nullptr)});
    while (!stack.empty()) {
        TreeFrame& frame = stack.back();
        QPDFObjectHandle kids = frame.node.getKey("/Kids");
        if (!kids.isArray() || frame.next >= kids.getArrayNItems()) {
            QPDFObjectHandle count = frame.node.getKey("/Count");
            if (!kids.isArray() || !count.isInteger() ||
                count.getIntValue() != static_cast<long long>(pages.size() - frame.leavesBefore)) {
                damaged = true;
            }
            stack.pop_back();
            continue;
        }
        QPDFObjectHandle kid = kids.getArrayItem(frame.next++);
        ++entry;
        const std::string where = "Page tree entry " + std::to_string(entry);
        if (kid.isDictionary() && kid.getKey("/Kids").isArray()) {
            if (kid.isIndirect() && !nodes.insert(kid.getObjGen()).second) {
                warn(where + " refers back into the tree and is left out");
                damaged = true;
            } else if (stack.size() >= kMaxTreeDepth) {
                error(where + " lies too deep in the page tree and is left out");
                damaged = true;
            } else {
                const TreeFrame* parent = &frame;
                TreeFrame child{kid, 0, pages.size(), inheritedOf(kid, parent)};
                stack.push_back(std::move(child));
            }
            continue;
        }
        if (kid.isIndirect() && kid.isNull()) {
            if (!table) {
                table = pdf.getXRefTable();  // once: it is a copy
            }
            if (QPDFObjectHandle again = ReadNestedPage(pdf, *table, path, kid.getObjGen());
                again.isInitialized()) {
                warn("Page object " + again.getObjGen().unparse(' ') +
                     ": data nested too deeply is left out");
                kid = again;
            }
        }
        QPDFObjectHandle type = kid.isDictionary() ? kid.getKey("/Type") : kid;
        if (!kid.isDictionary() || (type.isName() && type.getName() != "/Page")) {
            error(where + " is not a page that can be read and is left out");
            damaged = true;
            continue;
        }
        if (ContentsLost(kid)) {
            error(where + " is a page whose contents cannot be read and is left out");
            damaged = true;
            continue;
        }
        pages.push_back({kid, inheritedOf(kid, &frame), where});
    }
    std::vector<QPDFObjectHandle> candidates;
    for (const Candidate& page : pages) {
        candidates.push_back(page.page);
    }
    const std::map<QPDFObjGen, bool> flateWhole =
        checkContents ? FlateContentsWhole(candidates) : std::map<QPDFObjGen, bool>();
    const auto lost = [&](const Candidate& page) {
        const Contents state =
            checkContents ? CheckContents(page.page, flateWhole) : Contents::Whole;
        if (state == Contents::Lost) {
            error(page.where + " is a page whose contents cannot be read and is left out");
            damaged = true;
        } else if (state == Contents::Repaired) {
            error(page.where +
                  " is a page with damaged contents; what can be read of them is kept");
        }
        return state == Contents::Lost;
    };
    pages.erase(std::remove_if(pages.begin(), pages.end(), lost), pages.end());
    if (!damaged || pages.empty()) {
        return pages.size();
    }
    QPDFObjectHandle kids = QPDFObjectHandle::newArray();
    for (auto& [page, inherited, where] : pages) {
        for (size_t i = 0; i < kInherited.size(); ++i) {
            if (!page.hasKey(kInherited[i]) && inherited[i].isInitialized()) {
                page.replaceKey(kInherited[i], inherited[i]);
            }
        }
        page.replaceKey("/Parent", top);
        kids.appendItem(page);
    }
    top.replaceKey("/Type", QPDFObjectHandle::newName("/Pages"));
    top.replaceKey("/Kids", kids);
    top.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(pages.size())));
    warn("The page tree was rebuilt with " + std::to_string(pages.size()) + " pages");
    pdf.updateAllPagesCache();
    return pages.size();
}

void RepairTrailerId(QPDF& pdf, const RepairNote& note) {
    QPDFObjectHandle trailer = pdf.getTrailer();
    if (!trailer.hasKey("/ID")) {
        return;
    }
    QPDFObjectHandle id = trailer.getKey("/ID");
    if (id.isArray() && id.getArrayNItems() == 2 && id.getArrayItem(0).isString() &&
        id.getArrayItem(1).isString()) {
        return;
    }
    trailer.removeKey("/ID");
    note("The file identifier in the trailer is not two strings and is replaced");
}

}  // namespace kpdf
