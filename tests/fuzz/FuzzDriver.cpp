// A bounded fuzz pass over the engine's path from bytes to a written file: open, import,
// optimise, write, in this process through the engine library's exports, as the job calls them.
//
//   engine_fuzz [--iterations N] [--seconds S] [--seed N] [--input-seconds S] --work FOLDER
//               [SEED-FILE-OR-FOLDER...]
//
// The seeds are the given PDF files (folders stand for the PDF files in them) and PDFs the
// engine and image tests make. Each iteration takes a seed and applies a few mutations drawn
// from a seeded generator: bit flips, byte runs overwritten with numbers that PDF readers
// find awkward, truncations, splices of two seeds, swaps of PDF tokens. The pass ends after N
// iterations or S seconds, whichever comes first; the same seed number gives the same inputs.
// It fails only on a crash, a sanitizer report (the sanitizers abort the process) or an input
// that runs longer than --input-seconds: the input in work is then kept as "current.pdf" to
// reproduce it. Whether the engine accepts an input is not judged here.
#include <QGuiApplication>
#include <QString>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/EngineFixtures.h"
#include "images/ImageFixtures.h"

namespace fs = std::filesystem;
using namespace kestrano::test;

namespace {

struct Options {
    long iterations = 2000;
    double seconds = 120;
    unsigned seed = 1;
    double inputSeconds = 60;
    std::string work;
    std::vector<std::string> seeds;
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--iterations" && hasValue) {
            o.iterations = std::atol(argv[++i]);
        } else if (arg == "--seconds" && hasValue) {
            o.seconds = std::atof(argv[++i]);
        } else if (arg == "--seed" && hasValue) {
            o.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--input-seconds" && hasValue) {
            o.inputSeconds = std::atof(argv[++i]);
        } else if (arg == "--work" && hasValue) {
            o.work = argv[++i];
        } else if (arg.rfind("--", 0) == 0) {
            return false;
        } else {
            o.seeds.push_back(arg);
        }
    }
    return !o.work.empty() && o.iterations > 0 && o.seconds > 0;
}

// PDFs of the shapes the engine and image tests use: text pages plain, in object streams,
// encrypted and with the catalog's extras; a two-page file written by hand; pages with a JPEG
// photo, a Group 4 scan and a gray image drawn through nested forms.
std::vector<std::string> MadeSeeds(const std::string& folder) {
    std::vector<std::string> made;
    auto add = [&](const std::string& name) {
        made.push_back(folder + "/" + name);
        return made.back();
    };
    WriteSourcePdf(add("text.pdf"), {.pages = 2, .linesPerPage = 8});
    WriteSourcePdf(add("object-streams.pdf"),
                   {.pages = 2, .linesPerPage = 8, .objectStreams = true});
    WriteSourcePdf(add("extras.pdf"), {.pages = 2, .linesPerPage = 4, .extras = true});
    WriteSourcePdf(add("encrypted.pdf"),
                   {.pages = 1, .linesPerPage = 4, .encrypt = true, .ownerPassword = "owner"});
    WriteFile(add("hand-written.pdf"), HandWrittenPdf());

    QPDF pdf;
    pdf.emptyPDF();
    Samples photo = PhotoPattern(96, 64, 3);
    photo.data = JpegOf(photo, 80);
    QPDFObjectHandle jpeg = AddImage(pdf, photo, "/DeviceRGB", "/DCTDecode");
    AddPage(pdf, 100, 100, "q 20 0 0 15 0 0 cm /Im Do Q", {{"/Im", jpeg}});
    Samples scan = BilevelPattern(128, 96, 3);
    scan.data = GroupFourOf(scan, false);
    QPDFObjectHandle g4 = AddImage(pdf, scan, "/DeviceGray", "/CCITTFaxDecode");
    g4.getDict().replaceKey("/DecodeParms", QPDFObjectHandle::parse("<< /K -1 /Columns 128 >>"));
    AddPage(pdf, 100, 100, "q 30 0 0 20 0 0 cm /Im Do Q", {{"/Im", g4}});
    QPDFObjectHandle gray = AddImage(pdf, PhotoPattern(64, 64, 1), "/DeviceGray");
    QPDFObjectHandle inner = AddForm(pdf, "q 10 0 0 10 0 0 cm /Im Do Q", {{"/Im", gray}});
    QPDFObjectHandle outer = AddForm(pdf, "q 0.5 0 0 0.5 0 0 cm /F Do Q", {{"/F", inner}});
    AddPage(pdf, 100, 100, "/F Do", {{"/F", outer}});
    WritePdf(pdf, QString::fromStdString(add("images.pdf")));
    return made;
}

std::vector<std::string> SeedFiles(const Options& o) {
    std::vector<std::string> files;
    for (const std::string& s : o.seeds) {
        if (fs::is_directory(s)) {
            for (const auto& entry : fs::directory_iterator(s)) {
                if (entry.is_regular_file() && entry.path().extension() == ".pdf") {
                    files.push_back(entry.path().string());
                }
            }
        } else if (fs::is_regular_file(s)) {
            files.push_back(s);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Bounded mutations of PDF bytes.
class Mutator {
public:
    explicit Mutator(unsigned seed) : random_(seed) {}

    std::string Mutate(const std::vector<std::string>& seeds) {
        std::string data = seeds[Below(seeds.size())];
        const size_t rounds = 1 + Below(4);
        for (size_t r = 0; r < rounds && !data.empty(); ++r) {
            switch (Below(5)) {
                case 0:  // bit flips
                    for (size_t n = 1 + Below(8); n > 0; --n) {
                        data[Below(data.size())] ^= static_cast<char>(1 << Below(8));
                    }
                    break;
                case 1:  // a number that readers find awkward, over some bytes
                    Overwrite(data, Awkward());
                    break;
                case 2:  // truncation
                    data.resize(Below(data.size()));
                    break;
                case 3: {  // splice: the head of this one, the tail of another
                    const std::string& other = seeds[Below(seeds.size())];
                    const size_t at = Below(data.size());
                    data = data.substr(0, at) + other.substr(Below(other.size() + 1));
                    break;
                }
                default:  // one PDF token in place of another
                    SwapToken(data);
                    break;
            }
        }
        return data;
    }

private:
    size_t Below(size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(random_);
    }

    std::string Awkward() {
        static const char* const values[] = {
            "0",     "-1",          "2147483647", "2147483648", "4294967295", "-2147483648",
            "1e308", "99999999999", "65536",      "0.0000001",  "NaN",        "268435456"};
        return values[Below(std::size(values))];
    }

    void Overwrite(std::string& data, const std::string& value) {
        const size_t at = Below(data.size());
        data.replace(at, std::min(value.size(), data.size() - at), value);
    }

    void SwapToken(std::string& data) {
        static const char* const tokens[] = {
            "obj",       "endobj",     "stream",      "endstream", "xref",     "trailer",
            "startxref", " R",         "<<",          ">>",        "[",        "]",
            "/Kids",     "/Parent",    "/Contents",   "/XObject",  "/Form",    "/Image",
            "/Width",    "/Height",    "/Length",     "/Filter",   "/Columns", "/Predictor",
            "/SMask",    "/Resources", "/Type /XRef", "/Count",    "null",     "/Root",
            "/Encrypt",  "/ID",        "Do",          "q",         "Q",        "cm"};
        const std::string from = tokens[Below(std::size(tokens))];
        const std::string to = tokens[Below(std::size(tokens))];
        const size_t at = data.find(from, Below(data.size()));
        if (at != std::string::npos) {
            data.replace(at, from.size(), to);
        } else {
            data.insert(Below(data.size()), to);
        }
    }

    std::mt19937 random_;
};

// Aborts the process when one input runs too long, so that a hang fails the pass.
class Watchdog {
public:
    explicit Watchdog(double seconds) : limit_(std::chrono::duration<double>(seconds)) {
        thread_ = std::thread([this] { Watch(); });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void Start(long iteration) {
        std::lock_guard<std::mutex> lock(mutex_);
        iteration_ = iteration;
        started_ = std::chrono::steady_clock::now();
        running_ = true;
    }
    void Stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            wake_.wait_for(lock, std::chrono::milliseconds(200));
            if (running_ && std::chrono::steady_clock::now() - started_ > limit_) {
                std::fprintf(
                    stderr,
                    "engine_fuzz: input %ld still runs after %.0f s (kept as current.pdf)\n",
                    iteration_, limit_.count());
                std::abort();
            }
        }
    }

    std::chrono::duration<double> limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool running_ = false;
    long iteration_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: engine_fuzz [--iterations N] [--seconds S] [--seed N] "
                     "[--input-seconds S] --work FOLDER [SEED-FILE-OR-FOLDER...]\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);  // Qt's JPEG writer makes the photo seed
    fs::create_directories(options.work + "/seeds");
    std::vector<std::string> files = MadeSeeds(options.work + "/seeds");
    for (const std::string& f : SeedFiles(options)) {
        files.push_back(f);
    }
    std::vector<std::string> seeds;
    for (const std::string& f : files) {
        seeds.push_back(ReadFile(f));
    }

    const std::string input = options.work + "/current.pdf";
    const std::string output = options.work + "/output.pdf";
    Mutator mutator(options.seed);
    Watchdog watchdog(options.inputSeconds);
    const auto start = std::chrono::steady_clock::now();
    long done = 0, written = 0;
    // Every seed once as it is, then mutations.
    for (long i = 0; i < options.iterations; ++i) {
        if (std::chrono::steady_clock::now() - start >
            std::chrono::duration<double>(options.seconds)) {
            break;
        }
        WriteFile(input, size_t(i) < seeds.size() ? seeds[size_t(i)] : mutator.Mutate(seeds));
        watchdog.Start(i);
        {
            Engine engine;
            written += Convert(engine, input, output) ? 1 : 0;
        }
        watchdog.Stop();
        fs::remove(output);
        ++done;
    }
    fs::remove(input);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("engine_fuzz: %ld inputs from %zu seeds in %.1f s, %ld written, no crash\n", done,
                seeds.size(), seconds, written);
    return 0;
}
