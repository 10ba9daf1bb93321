// The built program itself on an X server of its own, driven from outside as a user's desktop
// drives it: a file named on its command line is ignored, a PDF dropped from outside is
// processed, closing the window or a signal while that job runs ends the program normally once
// the job's output is complete, a kill leaves nothing behind, dropped names that are not UTF-8
// are refused, private files stay private, and under a window manager that frames windows the
// news window keeps its size over restarts and every window stays on the screen.
#include <gtest/gtest.h>
#include <zlib.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>

#include "X11Remote.h"
#include "core/PdfFixtures.h"
#include "platform/Registry.h"
#include "support/HttpsTestServer.h"
#include "support/TestSupport.h"

namespace kestrano::test {
namespace {

using namespace std::chrono_literals;

// A PDF whose pages each draw a 2000 x 2000 pixel image on one square inch, so that the job
// has plenty of resampling to do.
void WriteHeavyPdf(const QString& path, int pages) {
    constexpr int kSide = 2000;
    std::string pixels(static_cast<size_t>(kSide) * kSide * 3, '\0');
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<char>((i / 3 % kSide + i / 3 / kSide + i % 3 * 85) & 0xff);
    }
    std::string packed(compressBound(pixels.size()), '\0');
    uLongf packedSize = packed.size();
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                  reinterpret_cast<const Bytef*>(pixels.data()), pixels.size(), 1) != Z_OK) {
        throw std::runtime_error("zlib failed");
    }
    packed.resize(packedSize);

    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper helper(pdf);
    for (int i = 0; i < pages; ++i) {
        QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf, packed);
        // A dictionary of its own per page keeps the images from being stored as one.
        image.replaceDict(QPDFObjectHandle::parse(
            "<< /Type /XObject /Subtype /Image /Width 2000 /Height 2000 /ColorSpace /DeviceRGB "
            "/BitsPerComponent 8 /Filter /FlateDecode /Name /Im" +
            std::to_string(i) + " >>"));
        QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Page /MediaBox [0 0 612 792] /Resources << /XObject << >> >> >>"));
        page.getKey("/Resources").getKey("/XObject").replaceKey("/Im1", image);
        page.replaceKey("/Contents",
                        QPDFObjectHandle::newStream(&pdf, "q 72 0 0 72 72 600 cm /Im1 Do Q"));
        helper.addPage(QPDFPageObjectHelper(page), false);
    }
    const std::string fileName = path.toStdString();  // the writer keeps the pointer
    QPDFWriter writer(pdf, fileName.c_str());
    writer.write();
}

// An X server of the test's own, on the first free display, with a screen of 1280 x 800 and,
// when asked, openbox as the window manager: it frames every window, as desktops do.
class XServer {
public:
    explicit XServer(bool windowManager = false) {
        process_.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                                QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                                QStringLiteral("-screen"), QStringLiteral("0"),
                                                QStringLiteral("1280x800x24")});
        QByteArray number;
        WaitUntil([&] {
            number += process_.readAllStandardOutput();
            return number.contains('\n') || process_.state() == QProcess::NotRunning;
        });
        display_ = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
        if (windowManager) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("DISPLAY"), display_);
            manager_.setProcessEnvironment(environment);
            manager_.start(QStringLiteral("openbox"), {});
        }
    }
    ~XServer() {
        for (QProcess* process : {&manager_, &process_}) {
            process->terminate();
            process->waitForFinished();
        }
    }
    QString Display() const { return display_; }
    bool ManagerStarted() { return manager_.waitForStarted(); }

private:
    QProcess process_;
    QProcess manager_;
    QString display_;
};

// Runs of the built program on one X server, against a stand-in for the maker's site, with a
// settings folder that is kept from one run to the next.
class ProgramRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral("tmp"))));
        ServeInfo("Build=1600\r\n");
    }

    void StartX(bool windowManager) {
        server = std::make_unique<XServer>(windowManager);
        ASSERT_NE(server->Display(), QStringLiteral(":")) << "Xvfb did not start";
        remote = std::make_unique<X11Remote>(server->Display());
        if (windowManager) {
            ASSERT_TRUE(server->ManagerStarted()) << "openbox did not start";
            // Windows mapped before the window manager has taken over the screen would keep
            // the places it found them at.
            ASSERT_TRUE(WaitUntil([&] { return remote->WindowManagerRunning(); }))
                << "openbox did not take over the screen";
        }
    }

    // The information file with these lines below "[Kestrano 1.0]".
    void ServeInfo(const QByteArray& lines) {
        HttpResponse info;
        info.body = "[Kestrano 1.0]\r\n" + lines;
        site.Route(QStringLiteral("/info2/Kestrano.info"), info);
    }

    void Start(QProcess& program, const QStringList& arguments = {},
               const QString& executable = QStringLiteral(KESTRANO_BIN_DIR "/kestrano64")) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), server->Display());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("KESTRANO_HOST"), site.HostAndPort());
        environment.insert(QStringLiteral("KESTRANO_CA_CERTS"),
                           HttpsTestServer::CaCertificateFile());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), ConfigHome());
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("TMPDIR"), tmpDir.value_or(home.filePath("tmp")));
        // The browser engine does not start as root inside its sandbox.
        environment.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"),
                           QStringLiteral("--no-sandbox"));
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(executable, arguments);
        ASSERT_TRUE(program.waitForStarted());
    }

    unsigned long WaitForWindow(const QString& title,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        unsigned long window = 0;
        WaitUntil([&] { return (window = remote->FindWindow(title)) != 0; }, timeout);
        return window;
    }

    // The window's frame, as the window manager drew it around the window's own area.
    QRect Frame(unsigned long window) {
        return remote->ClientGeometry(window).marginsAdded(remote->FrameExtents(window));
    }

    QString ConfigHome() const { return home.filePath(QStringLiteral("config")); }

    QStringList Entries() const {
        return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    static void EndsWithZero(QProcess& program) {
        ASSERT_TRUE(program.waitForFinished(120000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
    }

    HttpsTestServer site;
    HttpsTestServer pages{HttpsTestServer::Scheme::Http};
    QTemporaryDir dir;
    QTemporaryDir home;
    std::optional<QString> tmpDir;
    std::unique_ptr<XServer> server;
    std::unique_ptr<X11Remote> remote;
};

const QString kMainCaption = QStringLiteral("Velquist Kestrano X64");

TEST_F(ProgramRun, DropFromOutsideThenCloseDuringTheJobEndsWithZero) {
    StartX(false);
    const QString named = dir.filePath(QStringLiteral("named.pdf"));
    const QString dropped = dir.filePath(QStringLiteral("heavy.pdf"));
    WritePdf(named, {});
    WriteHeavyPdf(dropped, 150);

    QProcess program;
    Start(program, {named});
    const unsigned long window = WaitForWindow(kMainCaption);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(remote->DropFiles(window, QStringList{dropped}));
    // The caption shows the file's name while its job runs; close the window right then.
    ASSERT_NE(WaitForWindow(QStringLiteral("heavy.pdf")), 0u);
    remote->Close(window);

    EndsWithZero(program);
    EXPECT_TRUE(QpdfCheckPasses(dir.filePath(QStringLiteral("heavy_NEW.pdf"))));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("named_NEW.pdf"))));
}

TEST_F(ProgramRun, SignalsEndTheProgramAsClosingItsWindowDoes) {
    StartX(false);
    const QString dropped = dir.filePath(QStringLiteral("heavy.pdf"));
    WriteHeavyPdf(dropped, 150);
    const struct {
        const char* name;
        int signal;
    } cases[] = {{"SIGTERM, as at a logout", SIGTERM}, {"SIGINT, as Ctrl+C", SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(dir.filePath(QStringLiteral("heavy_NEW.pdf")));
        QProcess program;
        Start(program);
        const unsigned long window = WaitForWindow(kMainCaption);
        ASSERT_NE(window, 0u);
        ASSERT_TRUE(remote->DropFiles(window, QStringList{dropped}));
        ASSERT_NE(WaitForWindow(QStringLiteral("heavy.pdf")), 0u);
        ASSERT_EQ(kill(pid_t(program.processId()), c.signal), 0);

        // The job runs to its end: the output is complete and nothing else is left.
        EndsWithZero(program);
        EXPECT_TRUE(QpdfCheckPasses(dir.filePath(QStringLiteral("heavy_NEW.pdf"))));
        EXPECT_EQ(Entries(), (QStringList{"heavy.pdf", "heavy_NEW.pdf"}));
    }
}

// A PDF of one page that carries an embedded file of `megabytes` MB of bytes that do not
// compress, so that writing its copy takes a while.
void WriteBulkyPdf(const QString& path, int megabytes) {
    std::string bytes(static_cast<size_t>(megabytes) << 20, '\0');
    std::uint64_t state = 88172645463325252ull;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state >> 56);
    }
    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper(pdf).addPage(
        QPDFPageObjectHelper(pdf.makeIndirectObject(
            QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"))),
        false);
    QPDFObjectHandle file = QPDFObjectHandle::newStream(&pdf, bytes);
    file.replaceDict(QPDFObjectHandle::parse("<< /Type /EmbeddedFile >>"));
    QPDFObjectHandle fileSpec = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Filespec /F (bulk.bin) /EF << >> >>"));
    fileSpec.getKey("/EF").replaceKey("/F", file);
    QPDFObjectHandle names = QPDFObjectHandle::parse("<< /EmbeddedFiles << /Names [] >> >>");
    names.getKey("/EmbeddedFiles")
        .getKey("/Names")
        .appendItem(QPDFObjectHandle::newString("bulk.bin"));
    names.getKey("/EmbeddedFiles").getKey("/Names").appendItem(fileSpec);
    pdf.getRoot().replaceKey("/Names", names);
    const std::string fileName = path.toStdString();
    QPDFWriter writer(pdf, fileName.c_str());
    writer.write();
}

// True while the process holds a file open in `folder` that has no name there (a file made
// with O_TMPFILE reads as "<folder>/#<inode> (deleted)").
bool WritesAnUnnamedFileIn(qint64 pid, const QByteArray& folder) {
    const QByteArray fds = "/proc/" + QByteArray::number(pid) + "/fd";
    bool found = false;
    if (DIR* list = opendir(fds.constData())) {
        while (const dirent* entry = readdir(list)) {
            char target[4096];
            const ssize_t n =
                readlink((fds + "/" + entry->d_name).constData(), target, sizeof target - 1);
            const QByteArray link(target, n > 0 ? n : 0);
            found = found || (link.startsWith(folder + "/") && link.endsWith(" (deleted)"));
        }
        closedir(list);
    }
    return found;
}

TEST_F(ProgramRun, AKillWhileTheOutputIsWrittenLeavesNothingBehind) {
    StartX(false);
    const QString dropped = dir.filePath(QStringLiteral("bulky.pdf"));
    WriteBulkyPdf(dropped, 96);
    QProcess program;
    Start(program);
    const unsigned long window = WaitForWindow(kMainCaption);
    ASSERT_NE(window, 0u);
    // Killed the moment the output is being written, seen from a thread that looks often.
    const qint64 pid = program.processId();
    std::atomic<bool> killed = false;
    std::atomic<bool> stop = false;
    std::thread watcher([&] {
        const QByteArray folder = QFile::encodeName(dir.path());
        while (!stop && !killed) {
            if (WritesAnUnnamedFileIn(pid, folder)) {
                killed = kill(pid_t(pid), SIGKILL) == 0;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    ASSERT_TRUE(remote->DropFiles(window, QStringList{dropped}));
    WaitUntil([&] { return killed || program.state() == QProcess::NotRunning; },
              std::chrono::minutes(2));
    stop = true;
    watcher.join();
    ASSERT_TRUE(killed) << "the output was never seen being written";
    ASSERT_TRUE(program.waitForFinished());
    EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(Entries(), QStringList{"bulky.pdf"});
}

TEST_F(ProgramRun, DroppedNamesThatAreNotUtf8AreCarriedAndPrivateFilesStayPrivate) {
    StartX(false);
    // The program in a folder whose name is not UTF-8, with the engine library beside it, and a
    // TMPDIR that names a missing folder.
    const QByteArray bin = QFile::encodeName(dir.path()) + "/bin-\xe9";
    ASSERT_EQ(mkdir(bin.constData(), 0755), 0);
    for (const char* file : {"kestrano64", "libkestrano-pdfengine.so"}) {
        QFile original(QStringLiteral(KESTRANO_BIN_DIR "/") + QString::fromLatin1(file));
        ASSERT_TRUE(original.open(QIODevice::ReadOnly));
        const QByteArray content = original.readAll();
        const QByteArray copy = bin + "/" + file;
        FILE* out = fopen(copy.constData(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(fwrite(content.constData(), 1, size_t(content.size()), out),
                  size_t(content.size()));
        fclose(out);
        ASSERT_EQ(chmod(copy.constData(), 0755), 0);
    }
    tmpDir = dir.filePath(QStringLiteral("no-such-folder"));

    // A Latin-1 name, and beside it the file a lossy decoding of that name would reach.
    const QByteArray folder = QFile::encodeName(dir.path()) + "/";
    const QString source = dir.filePath(QStringLiteral("source.pdf"));
    WritePdf(source, {});
    const QByteArray latin1 = folder + "caf\xe9.pdf";
    ASSERT_EQ(rename(QFile::encodeName(source).constData(), latin1.constData()), 0);
    const QString replaced = dir.filePath(QStringLiteral("caf\uFFFD.pdf"));
    WritePdf(replaced, {});
    const QByteArray replacedBefore = ReadFile(replaced);
    const QString secret = dir.filePath(QStringLiteral("private.pdf"));
    WritePdf(secret, {.pages = 2});
    ASSERT_EQ(chmod(QFile::encodeName(secret).constData(), 0600), 0);
    const QByteArrayList before = NamesIn(folder);
    const auto beforeAnd = [&](const QByteArray& name) {
        QByteArrayList names = before + QByteArrayList{name};
        std::sort(names.begin(), names.end());
        return names;
    };

    // A path that is not UTF-8 cannot be handed to QProcess as text; the shell finds it by a
    // pattern.
    QProcess program;
    program.setWorkingDirectory(dir.path());
    Start(program, {QStringLiteral("-c"), QStringLiteral("exec bin-*/kestrano64")},
          QStringLiteral("/bin/sh"));
    const unsigned long window = WaitForWindow(kMainCaption);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(remote->DropFiles(window, QList<QByteArray>{latin1}));
    ASSERT_NE(WaitForWindow(QStringLiteral("Fertig"), std::chrono::seconds(60)), 0u);
    EXPECT_EQ(NamesIn(folder), beforeAnd("caf\xe9_NEW.pdf"));
    EXPECT_EQ(ReadFile(replaced), replacedBefore);
    // Checked under a name the checker can be given.
    const QString output = dir.filePath(QStringLiteral("latin1_NEW.pdf"));
    ASSERT_EQ(
        rename((folder + "caf\xe9_NEW.pdf").constData(), QFile::encodeName(output).constData()), 0);
    EXPECT_TRUE(QpdfCheckPasses(output));
    ASSERT_EQ(unlink(QFile::encodeName(output).constData()), 0);

    ASSERT_TRUE(remote->DropFiles(window, QStringList{secret}));
    ASSERT_TRUE(WaitUntil([&] { return NamesIn(folder).contains("private_NEW.pdf"); },
                          std::chrono::seconds(60)));
    ASSERT_NE(WaitForWindow(QStringLiteral("Fertig"), std::chrono::seconds(60)), 0u);
    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(dir.filePath("private_NEW.pdf")).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(QpdfCheckPasses(dir.filePath(QStringLiteral("private_NEW.pdf"))));

    remote->Close(window);
    EndsWithZero(program);
    EXPECT_EQ(NamesIn(folder), beforeAnd("private_NEW.pdf"));
    EXPECT_EQ(unlink(latin1.constData()), 0);
    EXPECT_EQ(unlink((bin + "/kestrano64").constData()), 0);
    EXPECT_EQ(unlink((bin + "/libkestrano-pdfengine.so").constData()), 0);
    EXPECT_EQ(rmdir(bin.constData()), 0);
}

// The news window, as each run shows it under the window manager.
struct NewsRun {
    QRect client;
    QRect frame;
    QRect mainFrame;
};

TEST_F(ProgramRun, NewsWindowKeepsItsSizeOverRestartsWithItsWholeFrameOnTheScreen) {
    StartX(true);
    HttpResponse page;
    page.body = "<html><body><h1>News</h1></body></html>";
    page.headers = {{"Content-Type", "text/html"}};
    pages.Route(QStringLiteral("/news.html"), page);
    ServeInfo("Build=1600\r\nNewsUrl=" + pages.Url(QStringLiteral("/news.html")).toUtf8() + "\r\n");
    const QRect screen(QPoint(0, 0), remote->ScreenSize());

    // One run: the news window is shown, framed, and closed by the user through the window
    // manager; then the session ends the program.
    auto run = [&]() -> NewsRun {
        NewsRun seen;
        QProcess program;
        Start(program);
        const unsigned long main = WaitForWindow(kMainCaption);
        const unsigned long news = WaitForWindow(QStringLiteral("kestrano64"));
        EXPECT_NE(main, 0u);
        EXPECT_NE(news, 0u);
        if (main && news) {
            // Framed by the window manager, and settled.
            EXPECT_TRUE(WaitUntil([&] { return !remote->FrameExtents(news).isNull(); }));
            QRect last;
            WaitUntil(
                [&] {
                    const QRect now = Frame(news);
                    const bool settled = now == last;
                    last = now;
                    QThread::msleep(200);
                    return settled;
                },
                std::chrono::seconds(10));
            seen = {remote->ClientGeometry(news), Frame(news), Frame(main)};
            remote->Close(news);
            WaitUntil([&] { return !remote->IsShown(news); });
        }
        program.terminate();
        EndsWithZero(program);
        return seen;
    };

    QList<NewsRun> runs;
    for (int i = 0; i < 3; ++i) {
        runs << run();
    }
    // A size stored while the window was on a larger screen: the window is fitted in.
    {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(ConfigHome()));
        Registry registry;
        ASSERT_TRUE(registry.OpenKey(
            QStringLiteral("Software\\Velquist\\Tessaly\\FormStore\\WebBrowserFm"), false));
        registry.WriteInteger(QStringLiteral("Left"), -100);
        registry.WriteInteger(QStringLiteral("Top"), -50);
        registry.WriteInteger(QStringLiteral("Right"), 1700);
        registry.WriteInteger(QStringLiteral("Bottom"), 1150);
    }
    runs << run();

    EXPECT_EQ(runs[0].client.size(), QSize(812, 638));
    for (int i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i + 1);
        const NewsRun& r = runs[i];
        std::printf(
            "run %d: news window %dx%d at %d,%d, frame %dx%d at %d,%d; main frame %dx%d at "
            "%d,%d; screen %dx%d\n",
            i + 1, r.client.width(), r.client.height(), r.client.x(), r.client.y(), r.frame.width(),
            r.frame.height(), r.frame.x(), r.frame.y(), r.mainFrame.width(), r.mainFrame.height(),
            r.mainFrame.x(), r.mainFrame.y(), screen.width(), screen.height());
        if (i < 3) {
            EXPECT_EQ(r.client.size(), runs[0].client.size());
            // Centred over the main window (the rounding of halves aside).
            EXPECT_LE((r.frame.center() - r.mainFrame.center()).manhattanLength(), 2);
        }
        EXPECT_GT(r.frame.height(), r.client.height()) << "not framed";
        EXPECT_TRUE(screen.contains(r.frame));
        EXPECT_TRUE(screen.contains(r.mainFrame));
    }
    EXPECT_EQ(runs[3].frame, screen);
}

}  // namespace
}  // namespace kestrano::test
