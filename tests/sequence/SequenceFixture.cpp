/*
 * Implements the sequence fixture. SetUp routes the program to the test HTTPS site through
 * environment variables, serves a news page and installs a modal watcher that answers message
 * boxes. RunProgram queues a callback that runs once the program's own event loop starts, then
 * calls the program entry, which blocks until the program ends. That callback checks the start-up
 * windows, hooks the caption, browser and timer signals, and starts a poll and a watchdog. The
 * poll closes the update or sponsor window when the test's conditions hold, and the timer hook
 * records the main window's state into `after`; the remaining helpers read back what the watcher
 * and servers recorded.
 */
#include "SequenceFixture.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include "app/Main.h"
#include "app/StartUp.h"
#include "online/UpdateCheck.h"
#include "online/WebBrowser.h"
#include "platform/Application.h"
#include "platform/BrowserHost.h"
#include "platform/Registry.h"
#include "support/BrowserEngine.h"

namespace kestrano::test {

namespace {

// The poll looks at the modal window every 10 ms; the watchdog ends a run that is still going
// after 120 s.
constexpr int kPollMs = 10;
constexpr int kWatchdogMs = 120000;

// Message boxes get Yes when they ask, OK otherwise; the sequence's windows are closed by the
// test's poll.
void AnswerBoxes(QWidget* modal, const SeenModal& seen) {
    // Only message boxes are pressed here; the update and sponsor windows are left to the poll in
    // RunProgram.
    if (qobject_cast<QMessageBox*>(modal)) {
        const bool asks = seen.buttons.contains(QMessageBox::Yes);
        ModalWatcher::Press(asks ? QMessageBox::Yes : QMessageBox::Ok)(modal, seen);
    }
}

}  // namespace

void WriteLongJobPdf(const QString& path, int megabytes) {
    std::string content;
    quint32 noise = 1;
    // Lines are appended until the stream reaches megabytes × 1,000,000 bytes, so 24 gives a
    // little over 24 MB in roughly a million lines.
    while (content.size() < static_cast<size_t>(megabytes) * 1000000) {
        // A linear congruential step in quint32 arithmetic, which wraps modulo 2^32, so every run
        // builds the same content: from 1 it gives 1015568748, which yields offsets 65 and 968,
        // and the first line "q 1 0 0 1 65 968 cm Q".
        noise = noise * 1664525u + 1013904223u;
        // Each line saves the graphics state, translates by offsets in 0..999 and restores it, so
        // the page draws nothing while the stream stays large.
        content += "q 1 0 0 1 " + std::to_string((noise >> 8) % 1000) + " " +
                   std::to_string((noise >> 20) % 1000) + " cm Q\n";
    }
    QPDF pdf;
    // The page dictionary is built by hand with empty resources, and the generated stream is
    // attached as its contents before it is added.
    pdf.emptyPDF();
    QPDFObjectHandle page = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] /Resources << >> >>"));
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
    const std::string fileName = path.toStdString();  // the writer keeps the pointer
    QPDFWriter writer(pdf, fileName.c_str());
    writer.write();
}

void SequenceTest::SetUp() {
    ASSERT_TRUE(dir.isValid());
    AllowBrowserAsRoot();
    // The program under test gets the test server's CA file and host:port from the environment;
    // TearDown removes both.
    qputenv("KESTRANO_CA_CERTS", HttpsTestServer::CaCertificateFile().toUtf8());
    qputenv("KESTRANO_HOST", site.HostAndPort().toUtf8());
    // Each run starts with no store file, so no values saved by an earlier test reach this one.
    QFile::remove(Registry::StoreFilePath());
    HttpResponse page;
    page.body = "<html><body><h1>Neuigkeiten</h1></body></html>";
    page.headers = {{"Content-Type", "text/html"}};
    pages.Route(QStringLiteral("/news.html"), page);
    watcher = std::make_unique<ModalWatcher>(AnswerBoxes);
}

void SequenceTest::TearDown() {
    // The watcher is released first, before the environment variables are unset.
    watcher.reset();
    qunsetenv("KESTRANO_HOST");
    qunsetenv("KESTRANO_CA_CERTS");
}

void SequenceTest::ServeInfo(const QByteArray& lines, int delayMs) {
    HttpResponse info;
    info.body = "[Kestrano 1.0]\r\n" + lines;
    info.delayMs = delayMs;
    site.Route(QStringLiteral("/info2/Kestrano.info"), info);
}

QString SequenceTest::NewsPage() {
    return pages.Url(QStringLiteral("/news.html"));
}

QString SequenceTest::RefusedNewsPage() {
    return QStringLiteral("http://%1/news.html").arg(HttpsTestServer::RefusingHostAndPort());
}

int SequenceTest::RunProgram() {
    // A zero-delay single shot fires only once an event loop runs, which happens inside
    // ProgramEntry below, so the program's windows already exist when it runs.
    QTimer::singleShot(0, [this] {
        // The main loop runs: the entry has made its windows and shown the main one.
        windowsMadeHidden = MainFm && fmUpdateCheck && WebBrowserFm &&
                            Application::MainWindow() == MainFm && MainFm->isVisible() &&
                            !fmUpdateCheck->isVisible() && !WebBrowserFm->isVisible();
        EXPECT_TRUE(windowsMadeHidden);
        // The timer's interval is read before the sequence runs, so a test can compare it with the
        // interval the program set up.
        timerInterval = MainFm->WebTimer->interval();
        // The native window and its id are taken now, so the timer hook can tell whether the main
        // window's handle was replaced; the id is 0 when there is no handle.
        const QPointer<QWindow> native = MainFm->windowHandle();
        const WId nativeId = native ? native->winId() : 0;
        const QRect geometry = MainFm->geometry();

        // Each caption is stored with whether the update and sponsor windows were visible at that
        // moment.
        QObject::connect(MainFm, &QWidget::windowTitleChanged, MainFm, [this](const QString& t) {
            captions << Caption{t, fmUpdateCheck->isVisible(), WebBrowserFm->isVisible()};
        });
        QObject::connect(WebBrowserFm->EBrowser, &BrowserHost::CreateWebViewCompleted, WebBrowserFm,
                         [this] { browserCreated = true; });
        QObject::connect(WebBrowserFm->EBrowser, &BrowserHost::NavigationCompleted, WebBrowserFm,
                         [this] { ++browserNavigations; });
        // Connected after the window's own handler, so this runs once that has returned.
        QObject::connect(MainFm->WebTimer, &QTimer::timeout, MainFm, [=, this] {
            after.returned = true;
            QWindow* window = MainFm->windowHandle();
            after.stayOnTop = window && window->flags().testFlag(Qt::WindowStaysOnTopHint);
            after.sameNativeWindow = window && window == native && window->winId() == nativeId;
            after.sameGeometry = MainFm->geometry() == geometry;
            after.dragPanelVisible = MainFm->DragPanel->isVisible();
            after.acceptDrops = MainFm->acceptDrops();
            after.terminationPending = Application::TerminationPending();
            after.timerActive = MainFm->WebTimer->isActive();
            if (afterSequence) {
                afterSequence();
            } else if (!after.terminationPending) {
                MainFm->close();
            }
        });

        // Parented to the main window, so the poll is destroyed together with it.
        auto* poll = new QTimer(MainFm);
        QObject::connect(poll, &QTimer::timeout, MainFm, [this] {
            if (onPoll) {
                onPoll();
            }
            // A window is closed only once the watcher has recorded it. A click runs nested
            // event loops, in which this poll comes again.
            const QWidget* modal = QApplication::activeModalWidget();
            // The poll waits until the watcher's last record has the active modal's class, so
            // ModalClasses and Boxes always include the window being closed.
            if (!modal || watcher->Seen().isEmpty() ||
                watcher->Seen().last().className != modal->metaObject()->className()) {
                return;
            }
            QAbstractButton* close = nullptr;
            // With the defaults, the update window closes at the first poll that sees it, and the
            // sponsor window once the browser has completed at least one navigation.
            if (modal == fmUpdateCheck && closeUpdateWhen()) {
                close = pressUpdate ? fmUpdateCheck->btnUpdate : fmUpdateCheck->btnCancel;
            } else if (modal == WebBrowserFm &&
                       (closeSponsorWhen ? closeSponsorWhen() : browserNavigations > 0)) {
                close = WebBrowserFm->dxBarButton1;
            }
            // The click runs nested event loops in which this poll fires again; `closing` stops a
            // second click until the first has returned.
            if (close && !closing) {
                closing = true;
                close->click();
                closing = false;
            }
        });
        poll->start(kPollMs);
        // The watchdog sets timedOut before closing, so a run that had to be ended this way fails
        // the check after ProgramEntry.
        QTimer::singleShot(kWatchdogMs, MainFm, [this] {
            timedOut = true;
            MainFm->close();
        });
    });
    // ProgramEntry returns only when the program has ended, so every check below sees its final
    // state, including the window pointers it cleared.
    const int exitCode = ProgramEntry(*Application::instance());
    EXPECT_FALSE(timedOut) << "the program had to be closed by the watchdog";
    // The application released its windows at the end.
    EXPECT_EQ(MainFm, nullptr);
    EXPECT_EQ(fmUpdateCheck, nullptr);
    EXPECT_EQ(WebBrowserFm, nullptr);
    return exitCode;
}

void SequenceTest::ExpectOnTopInPlace() const {
    EXPECT_TRUE(after.returned);
    EXPECT_TRUE(after.stayOnTop);
    EXPECT_TRUE(after.sameNativeWindow);
    EXPECT_TRUE(after.sameGeometry);
    EXPECT_TRUE(after.acceptDrops);
    EXPECT_FALSE(after.timerActive);
}

QStringList SequenceTest::ModalClasses() const {
    QStringList classes;
    for (const SeenModal& seen : watcher->Seen()) {
        // The namespace prefix is removed, so "kestrano::TfmUpdateCheck" becomes "TfmUpdateCheck"
        // and matches the names tests compare against.
        classes << QString(seen.className).remove(QStringLiteral("kestrano::"));
    }
    return classes;
}

QList<SeenModal> SequenceTest::Boxes() const {
    QList<SeenModal> boxes;
    for (const SeenModal& seen : watcher->Seen()) {
        if (seen.className == QLatin1String("QMessageBox")) {
            boxes << seen;
        }
    }
    return boxes;
}

namespace {

// Counts requests whose path matches exactly; it is used for both the HTTPS site and the plain
// HTTP page server.
int RequestsFor(const HttpsTestServer& server, const QByteArray& path) {
    int count = 0;
    for (const HttpRequest& request : server.Requests()) {
        count += request.path == path ? 1 : 0;
    }
    return count;
}

}  // namespace

int SequenceTest::InfoRequests() const {
    return RequestsFor(site, "/info2/Kestrano.info");
}

int SequenceTest::NewsRequests() const {
    return RequestsFor(pages, "/news.html");
}

}  // namespace kestrano::test
