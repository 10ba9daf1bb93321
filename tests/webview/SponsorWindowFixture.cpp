/*
 * Gives each test a fresh sponsor window and records what its browser reports: each creation
 * result, with whether the window was on screen then, and each navigation result. SetUp makes the
 * main window once per process, deletes the store file, builds the window and connects to its
 * browser host's signals. ShowWhile runs a callback from inside ShowEx's modal loop, and TearDown
 * destroys the window.
 */
#include "SponsorWindowFixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include "platform/Application.h"
#include "platform/BrowserHost.h"
#include "platform/Registry.h"
#include "support/BrowserEngine.h"
#include "support/TestSupport.h"

namespace kestrano::test {

namespace {

// The program's main window: the first window made through the application object.
void EnsureMainWindow() {
    // Static, so the main window is made once for the whole test process and every later test
    // reuses it.
    static QWidget* main = nullptr;
    if (!main) {
        Application::CreateForm(main);
        main->setGeometry(kMainWindowBounds);
    }
}

}  // namespace

void SponsorWindowTest::SetUp() {
    AllowBrowserAsRoot();
    EnsureMainWindow();
    // Each test starts with no store file on disk.
    QFile::remove(Registry::StoreFilePath());
    fm = std::make_unique<TWebBrowserFm>();
    QObject::connect(fm->EBrowser, &BrowserHost::CreateWebViewCompleted,
                     [this](BrowserHost*, qint32 result) {
                         creations << result;
                         createdWhileShown << fm->isVisible();
                     });
    QObject::connect(fm->EBrowser, &BrowserHost::NavigationCompleted,
                     [this](BrowserHost*, bool isSuccess, qint32 status) {
                         navigations << Navigation{isSuccess, status};
                     });
}

void SponsorWindowTest::TearDown() {
    fm.reset();
}

int SponsorWindowTest::ShowWhile(const QString& url, const std::function<void()>& whileShown) {
    bool ran = false;
    QTimer poll;
    // Runs inside ShowEx's modal loop every 10 ms. It waits until the window is visible and no
    // other modal widget is on top, then runs whileShown once.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // On screen, and no message box of the window open on top of it.
        const QWidget* modal = QApplication::activeModalWidget();
        const QWindow* window = fm->windowHandle();
        if (ran || !window || !window->isVisible() || (modal && modal != fm.get())) {
            return;
        }
        ran = true;
        poll.stop();
        whileShown();
        // If whileShown left the window open, cancelling it lets ShowEx return instead of blocking
        // the test.
        if (fm->isVisible()) {
            ADD_FAILURE() << "the window was left open";
            fm->done(mrCancel);
        }
    });
    poll.start(10);
    const int result = fm->ShowEx(url);
    EXPECT_TRUE(ran) << "the window was never shown";
    return result;
}

bool SponsorWindowTest::WaitForNavigations(int count) {
    return WaitUntil([&] { return navigations.size() >= count; });
}

qint64 SponsorWindowTest::CloseByButton() {
    QElapsedTimer timer;
    timer.start();
    fm->dxBarButton1->click();
    return timer.elapsed();
}

QString RefusedAddress() {
    QTcpServer probe;
    // Port 0 lets the system pick a free port. Once the server closes, nothing listens there, so
    // connections are refused.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1/news.html").arg(port);
}

}  // namespace kestrano::test
