// The drop window on a real window, with drops as Qt delivers them and real PDFs through the
// real engine library (found beside the test).
#include <gtest/gtest.h>

#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cmath>

#include <cstdio>
#include <memory>

#include "AppFixtures.h"
#include "app/BusyIndicator.h"
#include "app/Main.h"
#include "core/PdfFixtures.h"
#include "core/PdfOptimize.h"
#include "online/UpdateCheck.h"
#include "online/WebBrowser.h"
#include "platform/Error.h"
#include "platform/MakerHost.h"
#include "support/HttpsTestServer.h"
#include "support/ModalWatcher.h"
#include "support/TestSupport.h"

namespace kestrano::test {
namespace {

// Bound for each wait on a job's end; a job still running after 60 seconds fails that wait rather
// than hanging the test.
constexpr auto kJobTimeout = std::chrono::seconds(60);
// The caption the window has before any drop; captions recorded later replace it with file names,
// log lines and "Fertig".
const QString kDesignedCaption = QStringLiteral("Velquist Kestrano X64");

// Each test gets a fresh shown window, a temporary folder for its files, and the list of every
// caption the window takes on afterwards.
class MainWindowTest : public ::testing::Test {
protected:
    // The folder must be usable before any PDF is written into it; the timer is stopped before
    // show() so its 2200 ms handler, checked on its own in MainWindowTimerTest, cannot start the
    // online sequence during these tests.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        window_ = std::make_unique<TMainFm>();
        window_->WebTimer->stop();  // its handler is not under test here
        window_->show();
        // The connection is made after show(), so captions_ holds only changes the test causes, in
        // order; tests compare the whole sequence, not just the last caption.
        QObject::connect(window_.get(), &QWidget::windowTitleChanged, window_.get(),
                         [this](const QString& caption) { captions_ << caption; });
    }

    // A test may end with a job still running; waiting here keeps the job from outliving the
    // window, and the window is destroyed before dir_ because members are destroyed in reverse
    // order.
    void TearDown() override {
        if (window_) {
            EXPECT_TRUE(WaitForJobEnd());
        }
    }

    QString Path(const QString& name) const { return dir_.filePath(name); }

    // Returns the full path so a call can be passed straight to DropFiles; empty content gives
    // whatever default PDF WritePdf makes.
    QString MakePdf(const QString& name, const PdfContent& content = {}) {
        WritePdf(Path(name), content);
        return Path(name);
    }

    // Polls until the window holds no task; returns false, rather than failing, once kJobTimeout
    // has passed.
    bool WaitForJobEnd() {
        return WaitUntil([this] { return !window_->ScanTask(); }, kJobTimeout);
    }

    // All five conditions must hold together, and Busy() negates each one, so a window left half
    // switched between the two views fails both checks.
    bool Idle() const {
        return window_->DragPanel->isVisible() && !window_->ActivityIndicator->isVisible() &&
               !window_->ActivityIndicator->Animate() && window_->acceptDrops() &&
               !window_->ScanTask();
    }

    bool Busy() const {
        return !window_->DragPanel->isVisible() && window_->ActivityIndicator->isVisible() &&
               window_->ActivityIndicator->Animate() && !window_->acceptDrops() &&
               window_->ScanTask();
    }

    // Declared before window_, so the folder is removed only after the window is gone.
    QTemporaryDir dir_;
    std::unique_ptr<TMainFm> window_;
    QStringList captions_;
};

TEST_F(MainWindowTest, StartsIdleInItsDesignedLayout) {
    EXPECT_EQ(window_->windowTitle(), kDesignedCaption);
    EXPECT_EQ(window_->size(), QSize(330, 170));
    EXPECT_TRUE(Idle());
    EXPECT_EQ(window_->DragPanel->text(), QStringLiteral("PDFs drag here"));
    const QImage panel = window_->DragPanel->grab().toImage();
    // A pixel near the corner lies inside the panel but away from its centred text, so it shows
    // the panel's own background.
    EXPECT_EQ(panel.pixelColor(4, 4), QColor(166, 202, 240));
    EXPECT_EQ(window_->Label2->text(), MakerHost());
    EXPECT_TRUE(window_->Label2->font().underline());
    EXPECT_TRUE(window_->Label2->alignment() & Qt::AlignRight);
    EXPECT_EQ(window_->Label2->cursor().shape(), Qt::PointingHandCursor);
    const Qt::WindowFlags flags = window_->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    // Only the close button is asked for; either of the other two hints would fail this.
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
}

TEST_F(MainWindowTest, ResizingKeepsPanelAboveLinkAtBottomAndIndicatorOffTheRightEdge) {
    // The link stays at the bottom edge in every view: idle, idle with the panel hidden (after
    // the news page could not be shown), and busy.
    const QString pdf = MakePdf("many.pdf", {.pages = 300});
    // For each size the idle, hidden-panel and busy views are checked, so every loop pass starts
    // and waits out one job.
    for (const QSize size : {QSize(500, 300), QSize(400, 200), QSize(330, 170)}) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        window_->resize(size);
        // The layout applies the new size only once events run, so the test waits until the panel
        // has taken up the full width.
        ASSERT_TRUE(WaitUntil([&] { return window_->DragPanel->width() == size.width(); }));
        const int w = size.width();
        const int h = size.height();
        // For the designed 330 x 170 this gives a panel at 0,0 of 330 x 148, a link at 3,151 of
        // 324 x 16, and an indicator at 262,16 of 48 x 48, i.e. 20 px in from the right edge.
        const QRect panel(0, 0, w, h - 22);
        const QRect link(3, h - 19, w - 6, 16);
        const QRect indicator(w - 20 - 48, 16, 48, 48);
        EXPECT_EQ(window_->DragPanel->geometry(), panel);
        EXPECT_EQ(window_->Label2->geometry(), link);
        EXPECT_EQ(window_->ActivityIndicator->geometry(), indicator);

        // activate() lays the window out at once, so the link's place is checked without a pass
        // through the event loop.
        window_->DragPanel->hide();
        window_->layout()->activate();
        EXPECT_EQ(window_->Label2->geometry(), link) << "panel hidden";
        window_->DragPanel->show();

        // Checked before the event loop runs again, so the job cannot have ended.
        ASSERT_TRUE(DropFiles(*window_, {pdf}));
        // The 300 pages keep the job running, and no event loop has run since the drop, so the
        // busy view is certain here.
        ASSERT_TRUE(Busy());
        window_->layout()->activate();
        // The busy panel takes exactly the place the drop panel had.
        EXPECT_EQ(window_->BusyPanel->geometry(), panel) << "busy";
        EXPECT_EQ(window_->Label2->geometry(), link) << "busy";
        EXPECT_EQ(window_->ActivityIndicator->geometry(), indicator) << "busy";
        ASSERT_TRUE(WaitForJobEnd());
        EXPECT_FALSE(window_->BusyPanel->isVisible());
    }
}

// The contrast ratio of two colours by their relative luminance (WCAG 2).
double Contrast(const QColor& a, const QColor& b) {
    // Each channel is linearised (the low branch is the straight part near black), then weighted,
    // with green counting most.
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) {
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // The result runs from 1 to 21; white against black gives (1 + 0.05) / (0 + 0.05) = 21, and
    // equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A 300-page job keeps the busy view up while the whole window is grabbed.
TEST_F(MainWindowTest, TheWhiteIndicatorReadsClearlyOnTheBusyBackground) {
    ASSERT_TRUE(DropFiles(*window_, {MakePdf("many.pdf", {.pages = 300})}));
    ASSERT_TRUE(Busy());
    window_->layout()->activate();
    const QImage view = window_->grab().toImage();
    const QRect indicator = window_->ActivityIndicator->geometry();
    // Around the indicator and in its empty centre: the busy view's background.
    const QColor beside = view.pixelColor(indicator.left() - 8, indicator.center().y());
    const QColor centre = view.pixelColor(indicator.center());
    // The indicator's centre is not painted, so it must show the same colour as the spot beside
    // it.
    EXPECT_EQ(beside, centre);
    // White must stand out from that background by at least 3:1, the WCAG minimum for graphics.
    EXPECT_GE(Contrast(Qt::white, beside), 3.0) << beside.name().toStdString();
    // The lit sector is drawn in white on it.
    EXPECT_EQ(view.pixelColor(indicator.center().x(), indicator.top() + 3), QColor(Qt::white));
    // The link below keeps the window's own background, on which its dark text reads.
    const QColor link = view.pixelColor(window_->Label2->geometry().left() + 1,
                                        window_->Label2->geometry().center().y());
    // The link's text colour must reach 4.5:1 on its background, the WCAG minimum for normal text.
    EXPECT_GE(Contrast(window_->Label2->palette().color(QPalette::WindowText), link), 4.5);
    ASSERT_TRUE(WaitForJobEnd());
}

// The text file comes first and is passed over; b.PDF is the first PDF name, and c.pdf in the same
// drop gets no job.
TEST_F(MainWindowTest, DropStartsOneJobForTheFirstPdfName) {
    WriteTextFile(Path("a.txt"));
    const QString b = MakePdf("b.PDF");
    MakePdf("c.pdf");
    ASSERT_TRUE(DropFiles(*window_, {Path("a.txt"), b, Path("c.pdf")}));
    EXPECT_EQ(captions_, QStringList{QStringLiteral("b.PDF")});
    EXPECT_TRUE(Busy());
    ASSERT_TRUE(WaitForJobEnd());
    EXPECT_EQ(captions_, (QStringList{QStringLiteral("b.PDF"), QStringLiteral("Fertig")}));
    EXPECT_TRUE(Idle());
    // The output takes the source's stem plus "_NEW" and keeps the extension in its own letter
    // case.
    EXPECT_TRUE(QpdfCheckPasses(Path("b_NEW.PDF")));
    EXPECT_FALSE(QFileInfo::exists(Path("c_NEW.pdf")));
    EXPECT_FALSE(QFileInfo::exists(Path("a_NEW.txt")));
}

// Each file here holds PDF content, so acceptance rests on the name alone.
TEST_F(MainWindowTest, OnlyTheExtensionPdfInAnyCasePasses) {
    struct Case {
        QString name;
        QString output;  // empty: the drop changes nothing
    };
    const QList<Case> cases = {
        {QStringLiteral("x.pdfx"), {}},
        {QStringLiteral("x.pdf.txt"), {}},
        {QStringLiteral("x"), {}},
        {QStringLiteral("pdf"), {}},
        {QStringLiteral("y.Pdf"), QStringLiteral("y_NEW.Pdf")},
        {QStringLiteral("y_NEW.pdf"), QStringLiteral("y_NEW_NEW.pdf")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        captions_.clear();
        // Files from earlier cases stay in the folder; only the dropped one matters.
        MakePdf(c.name);  // the content is a PDF; only the name decides
        const bool taken = DropFiles(*window_, {Path(c.name)});
        // A refused drop must leave no caption and the window idle, with no job started.
        if (c.output.isEmpty()) {
            EXPECT_FALSE(taken);
            EXPECT_TRUE(captions_.isEmpty());
            EXPECT_TRUE(Idle());
        } else {
            EXPECT_TRUE(taken);
            ASSERT_TRUE(WaitForJobEnd());
            EXPECT_EQ(captions_, (QStringList{c.name, QStringLiteral("Fertig")}));
            EXPECT_TRUE(QpdfCheckPasses(Path(c.output)));
        }
    }
    // A drop with no files at all is refused too.
    EXPECT_FALSE(DropFiles(*window_, {}));
    EXPECT_TRUE(Idle());
}

// The drag-enter answer has to match what a drop of the same URLs would do.
TEST_F(MainWindowTest, TheDragIsWelcomeOnlyWhenItsDropWouldStartAJob) {
    WriteTextFile(Path("notes.txt"));
    ASSERT_TRUE(QDir(dir_.path()).mkdir("folder"));
    const QString pdf = MakePdf("x.Pdf");
    const struct {
        const char* name;
        QList<QUrl> urls;
        bool welcome;
    } cases[] = {
        {"a text file", {QUrl::fromLocalFile(Path("notes.txt"))}, false},
        {"a folder", {QUrl::fromLocalFile(Path("folder"))}, false},
        {"a PDF on the web", {QUrl("https://example.org/x.pdf")}, false},
        {"a PDF name that is not UTF-8",
         {FileUrlOfBytes(QFile::encodeName(Path("")) + "\xe9.pdf")},
         true},
        {"nothing", {}, false},
        {"a PDF in any letter case", {QUrl::fromLocalFile(pdf)}, true},
        {"a text file, then a PDF",
         {QUrl::fromLocalFile(Path("notes.txt")), QUrl::fromLocalFile(pdf)},
         true},
    };
    // Each case is a separate drag enter; none is followed by a drop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DragEnterAccepted(*window_, c.urls), c.welcome);
    }
    // While a job runs, not even a PDF is welcome.
    ASSERT_TRUE(DropFiles(*window_, {MakePdf("many.pdf", {.pages = 300})}));
    // With a job running, the same PDF that was welcome above is turned away, and after the job it
    // is welcome again.
    EXPECT_FALSE(DragEnterAccepted(*window_, {QUrl::fromLocalFile(pdf)}));
    ASSERT_TRUE(WaitForJobEnd());
    EXPECT_TRUE(DragEnterAccepted(*window_, {QUrl::fromLocalFile(pdf)}));
}

// Each name goes from the drop to the output file as the same bytes, never through a lossy decode.
TEST_F(MainWindowTest, NamesAreTakenByteForByte) {
    const QByteArray folder = QFile::encodeName(dir_.path()) + "/";
    // A Latin-1 name, and beside it the name a lossy decoding would turn it into.
    WritePdf(Path("source.pdf"), {});
    // No QString path spells this name, so it is made by rename() on the raw bytes.
    ASSERT_EQ(rename(QFile::encodeName(Path("source.pdf")).constData(),
                     (folder + "caf\xe9.pdf").constData()),
              0);
    // This is the file a lossy decoding would reach instead; its content is kept to show the job
    // never touched it.
    WritePdf(Path(QStringLiteral("caf\uFFFD.pdf")), {});
    const QByteArray replacedBefore = ReadFile(Path(QStringLiteral("caf\uFFFD.pdf")));

    // The URL is built from bytes so the drop carries the exact name.
    ASSERT_TRUE(DropUrls(*window_, {FileUrlOfBytes(folder + "caf\xe9.pdf")}));
    ASSERT_TRUE(WaitForJobEnd());
    // The caption shows the name; its odd byte stands as a character of its own.
    EXPECT_EQ(captions_,
              (QStringList{QStringLiteral("caf") + QChar(0xDCE9) + QStringLiteral(".pdf"),
                           QStringLiteral("Fertig")}));
    // Exactly these three names are in the folder: the output sits beside the original, and
    // nothing was written under the replaced name.
    EXPECT_EQ(NamesIn(folder),
              (QByteArrayList{"caf\xe9.pdf", "caf\xe9_NEW.pdf", "caf\xef\xbf\xbd.pdf"}));
    EXPECT_EQ(ReadFile(Path(QStringLiteral("caf\uFFFD.pdf"))), replacedBefore);
    // Checked under a name the checker can be given.
    ASSERT_EQ(rename((folder + "caf\xe9_NEW.pdf").constData(),
                     QFile::encodeName(Path("output.pdf")).constData()),
              0);
    // The output is checked only after being renamed to a name that can be passed as text.
    EXPECT_TRUE(QpdfCheckPasses(Path("output.pdf")));
    // The temporary folder cannot remove a name that it cannot spell.
    EXPECT_EQ(unlink((folder + "caf\xe9.pdf").constData()), 0);

    // A UTF-8 name with letters beyond ASCII travels whole, there and back.
    captions_.clear();
    // A name whose non-ASCII letters are valid UTF-8 has to come back in the caption and the
    // output name unchanged.
    const QString cafe = dir_.filePath(QStringLiteral("café ü €.pdf"));
    WritePdf(cafe, {});
    ASSERT_TRUE(DropUrls(*window_, {FileUrlOfBytes(QFile::encodeName(cafe))}));
    ASSERT_TRUE(WaitForJobEnd());
    EXPECT_EQ(captions_, (QStringList{QStringLiteral("café ü €.pdf"), QStringLiteral("Fertig")}));
    EXPECT_TRUE(QpdfCheckPasses(dir_.filePath(QStringLiteral("café ü €_NEW.pdf"))));
    // No output may appear under the replacement-character name.
    EXPECT_FALSE(QFileInfo::exists(dir_.filePath(QStringLiteral("caf\uFFFD_NEW.pdf"))));
}

// A damaged file makes the engine log, and each log line becomes the caption in turn between the
// file name and "Fertig".
TEST_F(MainWindowTest, CaptionShowsEachLogLineInTurnThenFertig) {
    WriteDamagedPdf(Path("damaged.pdf"), 2);
    ASSERT_TRUE(DropFiles(*window_, {Path("damaged.pdf")}));
    ASSERT_TRUE(WaitForJobEnd());
    // At least the name, one log line and "Fertig"; the joined captions are printed if fewer
    // arrive.
    ASSERT_GE(captions_.size(), 3) << captions_.join('|').toStdString();
    EXPECT_EQ(captions_.first(), QStringLiteral("damaged.pdf"));
    EXPECT_EQ(captions_.last(), QStringLiteral("Fertig"));
    for (const QString& line : captions_.mid(1, captions_.size() - 2)) {
        EXPECT_FALSE(line.isEmpty());
        EXPECT_NE(line, QStringLiteral("Fertig"));
    }
    EXPECT_TRUE(QpdfCheckPasses(Path("damaged_NEW.pdf")));
    EXPECT_TRUE(Idle());
}

// A locked source ends with only its name as caption, no "Fertig" and no output, yet the window
// must take the next drop.
TEST_F(MainWindowTest, PasswordProtectedSourceKeepsTheNameAndTheWindowTakesDropsAgain) {
    PdfContent locked;
    locked.userPassword = "geheim";
    locked.ownerPassword = "owner";
    const QString source = MakePdf("locked.pdf", locked);
    ASSERT_TRUE(DropFiles(*window_, {source}));
    ASSERT_TRUE(WaitForJobEnd());
    EXPECT_EQ(captions_, QStringList{QStringLiteral("locked.pdf")});
    EXPECT_TRUE(Idle());
    EXPECT_FALSE(QFileInfo::exists(Path("locked_NEW.pdf")));

    ASSERT_TRUE(DropFiles(*window_, {MakePdf("open.pdf")}));
    ASSERT_TRUE(WaitForJobEnd());
    // mid(1) skips the single caption left from the locked job.
    EXPECT_EQ(captions_.mid(1),
              (QStringList{QStringLiteral("open.pdf"), QStringLiteral("Fertig")}));
}

// Only one job runs at a time, and a refused drop is not queued for later.
TEST_F(MainWindowTest, DropWhileAJobRunsIsRefusedAndOneAfterItsEndIsTaken) {
    const QString first = MakePdf("first.pdf");
    const QString second = MakePdf("second.pdf");
    ASSERT_TRUE(DropFiles(*window_, {first}));
    // The task's end reaches the window only through its event loop, so the job still counts
    // as running here.
    EXPECT_FALSE(DropFiles(*window_, {second}));
    EXPECT_EQ(captions_, QStringList{QStringLiteral("first.pdf")});
    ASSERT_TRUE(WaitForJobEnd());
    EXPECT_FALSE(QFileInfo::exists(Path("second_NEW.pdf")));

    ASSERT_TRUE(DropFiles(*window_, {second}));
    ASSERT_TRUE(WaitForJobEnd());
    EXPECT_EQ(captions_, (QStringList{QStringLiteral("first.pdf"), QStringLiteral("Fertig"),
                                      QStringLiteral("second.pdf"), QStringLiteral("Fertig")}));
    EXPECT_TRUE(QpdfCheckPasses(Path("second_NEW.pdf")));
}

// Messages are sent straight to the window's handler without a job; each step gives the caption
// expected afterwards, so id 0 sets the caption to its value and id 4 sets "Fertig".
TEST_F(MainWindowTest, OnlyMessages0And4ChangeTheCaption) {
    struct Step {
        quint16 id;
        QString value;
        QString caption;  // the caption afterwards
    };
    const QString name = QStringLiteral("name.pdf");
    window_->setWindowTitle(name);
    const QList<Step> steps = {
        {1, QStringLiteral("PDF file \"x\" successfully created!"), name},
        {1, QStringLiteral("File is encrypted!"), name},
        {2, QStringLiteral("zwei"), name},
        {3, QStringLiteral("drei"), name},
        {65535, QStringLiteral("viel"), name},
        {0, QStringLiteral("Warning: xref repaired"), QStringLiteral("Warning: xref repaired")},
        {5, QStringLiteral("/tmp/out.pdf"), QStringLiteral("Warning: xref repaired")},
        {4, QStringLiteral("/tmp/out.pdf"), QStringLiteral("Fertig")},
        {1, QStringLiteral("spaet"), QStringLiteral("Fertig")},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.id);
        // The task control is null, so the handler must not need a running task to update the
        // caption.
        emit window_->OmniEventMonitor->taskMessage(nullptr, TaskMessage{step.id, step.value});
        EXPECT_EQ(window_->windowTitle(), step.caption);
    }
}

// The panel hidden before the job must be visible again after it.
TEST_F(MainWindowTest, HiddenPanelShowsAgainWhenTheNextJobEnds) {
    window_->DragPanel->hide();
    ASSERT_TRUE(window_->acceptDrops());
    ASSERT_TRUE(DropFiles(*window_, {MakePdf("p.pdf")}));
    ASSERT_TRUE(WaitForJobEnd());
    EXPECT_TRUE(window_->DragPanel->isVisible());
}

// A second handler, connected after the window's own, throws on one message; the error must
// surface as a dialog while the job still ends normally.
TEST_F(MainWindowTest, ExceptionInAMessageHandlerIsShownAndTheWindowGoesOn) {
    ModalWatcher watcher;
    QObject::connect(window_->OmniEventMonitor, &TaskMonitor::taskMessage, window_.get(),
                     [](const TaskControlPtr&, const TaskMessage& msg) {
                         if (msg.MsgID == jmOutputFile) {
                             throw Error(QStringLiteral("Fehler im Handler"));
                         }
                     });
    ASSERT_TRUE(DropFiles(*window_, {MakePdf("p.pdf")}));
    ASSERT_TRUE(WaitForJobEnd());
    // Exactly one dialog, carrying the thrown message.
    EXPECT_EQ(watcher.Texts(), QStringList{QStringLiteral("Fehler im Handler")});
    EXPECT_TRUE(Idle());
    EXPECT_EQ(captions_.last(), QStringLiteral("Fertig"));
}

// The indicator is grabbed standing still, then run, then stopped.
TEST_F(MainWindowTest, BusyIndicatorTurnsAWhiteRing) {
    BusyIndicator& indicator = *window_->ActivityIndicator;
    indicator.resize(48, 48);
    QImage still = indicator.grab().toImage();
    // The lit sector at the top is opaque white; the centre shows what lies beneath.
    EXPECT_EQ(still.pixelColor(24, 3), QColor(Qt::white));
    EXPECT_NE(still.pixelColor(24, 24), QColor(Qt::white));
    // Frame() is the animation's position; it has to change while animating and hold once stopped.
    const int frame = indicator.Frame();
    indicator.SetAnimate(true);
    EXPECT_TRUE(WaitUntil([&] { return indicator.Frame() != frame; }, std::chrono::seconds(5)));
    indicator.SetAnimate(false);
    const int stopped = indicator.Frame();
    // 200 ms with no frame change shows the animation really stopped.
    QTest::qWait(200);
    EXPECT_EQ(indicator.Frame(), stopped);
}

// The host variable is set before the window is built, and the link's text comes from it.
TEST(MainWindowLinkTest, LinkOpensTheMakersHostAndIgnoresFailures) {
    qputenv("KESTRANO_HOST", "127.0.0.1:4443");
    TMainFm window;
    window.WebTimer->stop();
    window.show();
    EXPECT_EQ(window.Label2->text(), QStringLiteral("127.0.0.1:4443"));
    {
        // While this opener is in scope, link clicks are recorded rather than opening a browser.
        StandInOpener opener;
        QTest::mouseClick(window.Label2, Qt::LeftButton);
        EXPECT_TRUE(WaitUntil([&] { return !opener.Calls().isEmpty(); }));
        EXPECT_EQ(opener.Calls(), QStringList{QStringLiteral("1:https://127.0.0.1:4443")});
    }
    {
        // An opener that fails: the click must neither throw nor bring up a dialog.
        StandInOpener noOpener(false);
        ModalWatcher watcher;
        EXPECT_NO_THROW(QTest::mouseClick(window.Label2, Qt::LeftButton));
        QTest::qWait(200);
        EXPECT_TRUE(watcher.Seen().isEmpty());
    }
    // Cleared so later tests see no host override.
    qunsetenv("KESTRANO_HOST");
}

// The timer is left running here, unlike in the fixture, so its single firing is observed.
TEST(MainWindowTimerTest, WebTimerFiresOnceAfter2200msAndSwitchesItselfOff) {
    // The handler runs the online sequence: its two windows, and the maker's site with an
    // information file that names no news page.
    HttpsTestServer site;
    // The information file gives a build number and no news page.
    HttpResponse info;
    info.body = "[Kestrano 1.0]\nBuild=1600\n";
    site.Route(QStringLiteral("/info2/Kestrano.info"), info);
    qputenv("KESTRANO_HOST", site.HostAndPort().toUtf8());
    qputenv("KESTRANO_CA_CERTS", HttpsTestServer::CaCertificateFile().toUtf8());
    TfmUpdateCheck updateWindow;
    TWebBrowserFm sponsorWindow;
    // The timer's handler reaches these two windows through these pointers; they are reset before
    // the windows go out of scope.
    fmUpdateCheck = &updateWindow;
    WebBrowserFm = &sponsorWindow;
    TMainFm window;
    EXPECT_EQ(window.WebTimer->interval(), 2200);
    EXPECT_TRUE(window.WebTimer->isActive());
    int shots = 0;
    // Connected after the window is built, so shots counts every timeout from here on.
    QObject::connect(window.WebTimer, &QTimer::timeout, [&] { ++shots; });
    // The timer stopping itself is the signal that it has fired; shots then shows it fired just
    // once.
    EXPECT_TRUE(WaitUntil([&] { return !window.WebTimer->isActive(); }, std::chrono::seconds(10)));
    EXPECT_EQ(shots, 1);
    fmUpdateCheck = nullptr;
    WebBrowserFm = nullptr;
    qunsetenv("KESTRANO_HOST");
    qunsetenv("KESTRANO_CA_CERTS");
}

}  // namespace
}  // namespace kestrano::test
