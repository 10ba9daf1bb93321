// The sponsor window with the real browser module against pages served on 127.0.0.1.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <functional>
#include <optional>

#include "SponsorWindowFixture.h"
#include "core/ClientRoutines.h"
#include "platform/Application.h"
#include "platform/BrowserHost.h"
#include "platform/Registry.h"
#include "support/HttpsTestServer.h"
#include "support/ModalWatcher.h"
#include "support/TestSupport.h"

namespace kestrano::test {

namespace {

// The store key that holds the window's saved bounds; tests read and write it directly to prepare
// or check them.
const QString kFormStoreKey =
    QStringLiteral("Software\\Velquist\\Tessaly\\FormStore\\WebBrowserFm");

// Wraps `body` in a minimal HTML document and marks it as HTML for the test server.
HttpResponse Page(const QByteArray& body) {
    HttpResponse response;
    response.body = "<html><body>" + body + "</body></html>";
    response.headers = {{"Content-Type", "text/html"}};
    return response;
}

// The saved bounds as stored: Right and Bottom are one past the last column and row, left plus
// width and top plus height.
struct StoredBounds {
    qint32 left, top, right, bottom, windowState;
};

StoredBounds ReadStoredBounds() {
    Registry registry;
    // EXPECT rather than ASSERT, since this returns a value; a missing key fails the test but the
    // reads still run.
    EXPECT_TRUE(registry.OpenKey(kFormStoreKey, false));
    return {registry.ReadInteger(QStringLiteral("Left")),
            registry.ReadInteger(QStringLiteral("Top")),
            registry.ReadInteger(QStringLiteral("Right")),
            registry.ReadInteger(QStringLiteral("Bottom")),
            registry.ReadInteger(QStringLiteral("WindowState"))};
}

void StoreBounds(const QRect& bounds, bool withBottom = true) {
    Registry registry;
    // A failing ASSERT returns from StoreBounds only, leaving the values unwritten.
    ASSERT_TRUE(registry.OpenKey(kFormStoreKey, true));
    registry.WriteInteger(QStringLiteral("Left"), bounds.x());
    registry.WriteInteger(QStringLiteral("Top"), bounds.y());
    // Right and Bottom are exclusive: QRect(5, 7, 900, 700) is stored as Left 5, Top 7, Right 905,
    // Bottom 707.
    registry.WriteInteger(QStringLiteral("Right"), bounds.x() + bounds.width());
    // Leaving Bottom out gives a set of bounds that cannot be read back in full.
    if (withBottom) {
        registry.WriteInteger(QStringLiteral("Bottom"), bounds.y() + bounds.height());
    }
}

// Where the frame of a window whose own area has `size` lands when it is centred over the main
// window; `frame` is what the frame adds to the window's size.
QRect CentredOverMainWindow(const QSize& size, const QSize& frame) {
    const QRect main = Application::MainWindow()->frameGeometry();
    const QSize outer = size + frame;
    // Integer halves: a main window at x 100 and 1000 wide with an outer width of 820 gives x 100
    // + 180 / 2 = 190.
    return QRect(main.x() + (main.width() - outer.width()) / 2,
                 main.y() + (main.height() - outer.height()) / 2, outer.width(), outer.height());
}

// What the frame adds to the size of `window`.
QSize FrameSize(const QWidget& window) {
    // Frame geometry minus the widget's own size: what the decorations add in width and height.
    return window.frameGeometry().size() - window.size();
}

}  // namespace

// Where the window showed, frame included, and what its frame adds to its size.
struct ShownBounds {
    QRect frameGeometry;
    QSize frame;
};

// Adds a plain-HTTP test server to the window fixture and a helper that measures where the window
// opens.
class SponsorPage : public SponsorWindowTest {
protected:
    // Shows the window without a page and closes it again at once.
    ShownBounds ShowAndClose() {
        ShownBounds shown;
        // A blank address shows the window without loading a page; the geometry is read inside the
        // callback because the window is only shown while it runs.
        ShowWhile(QStringLiteral(" "), [&] {
            shown = {fm->frameGeometry(), FrameSize(*fm)};
            fm->done(mrCancel);
        });
        return shown;
    }

    HttpsTestServer server{HttpsTestServer::Scheme::Http};
};

TEST_F(SponsorPage, PageThatLoadsIsShownAndClosingStoresTheBoundsWithoutPause) {
    server.Route(QStringLiteral("/news.html"), Page("<h1>Sponsor</h1>"));
    qint64 closeMs = -1;
    QRect boundsAtClose;
    const int result = ShowWhile(server.Url(QStringLiteral("/news.html")), [&] {
        // Closing before the navigation report arrives would count the page as not shown.
        ASSERT_TRUE(WaitForNavigations(1));
        // With the page on screen the window is still the one that takes input.
        EXPECT_EQ(QApplication::activeModalWidget(), fm.get());
        // Taken before the close, since the close stores exactly these bounds.
        boundsAtClose = fm->geometry();
        closeMs = CloseByButton();
    });

    EXPECT_EQ(result, mrOk);
    EXPECT_EQ(creations, QList<qint32>{kBrowserCreated});
    ASSERT_EQ(navigations.size(), 1);
    EXPECT_TRUE(navigations[0].isSuccess);
    ASSERT_EQ(server.Requests().size(), 1);
    EXPECT_EQ(server.Requests()[0].path, "/news.html");
    // A shown page closes without the 500 ms pause the failing cases expect.
    EXPECT_LT(closeMs, 500);
    EXPECT_FALSE(fm->isVisible());

    const StoredBounds stored = ReadStoredBounds();
    // The stored right and bottom are exclusive, so subtracting 1 gives QRect's inclusive corners:
    // Left 5 and Right 905 make a rect 900 wide.
    EXPECT_EQ(QRect(QPoint(stored.left, stored.top), QPoint(stored.right - 1, stored.bottom - 1)),
              boundsAtClose);
    // 0 for a window closed in its normal state; the maximised test expects 2.
    EXPECT_EQ(stored.windowState, 0);

    // The browser keeps its user data in the user's own temp folder.
    EXPECT_EQ(fm->EBrowser->UserDataFolder(), GetTempDir());
    EXPECT_FALSE(QDir(GetTempDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

// Pages that fail to load: with any status but "disconnected" the page counts as not shown
// because nothing loaded before; the close pauses for 500 ms.
struct FailingPage {
    const char* name;
    // Takes the server so a case can set up its own route before it names the address.
    std::function<QString(HttpsTestServer&)> address;
    qint32 status;
};

class SponsorPageFailing : public SponsorPage, public ::testing::WithParamInterface<FailingPage> {};

TEST_P(SponsorPageFailing, CountsAsNotShownAndPausesTheClose) {
    qint64 closeMs = -1;
    const int result = ShowWhile(GetParam().address(server), [&] {
        ASSERT_TRUE(WaitForNavigations(1));
        closeMs = CloseByButton();
    });

    EXPECT_EQ(result, mrCancel);
    EXPECT_EQ(creations, QList<qint32>{kBrowserCreated});
    ASSERT_EQ(navigations.size(), 1);
    EXPECT_FALSE(navigations[0].isSuccess);
    EXPECT_EQ(navigations[0].webErrorStatus, GetParam().status);
    // Failing pages make the close wait at least 500 ms.
    EXPECT_GE(closeMs, 500);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, SponsorPageFailing,
    ::testing::Values(
        FailingPage{"ConnectionRefused", [](HttpsTestServer&) { return RefusedAddress(); },
                    qint32(WebErrorStatus::CannotConnect)},
        FailingPage{"NotFound",
                    [](HttpsTestServer& server) {
                        // The navigation fails on the 404 answer although a body comes with it.
                        HttpResponse missing = Page("missing");
                        missing.status = 404;
                        server.Route(QStringLiteral("/news.html"), missing);
                        return server.Url(QStringLiteral("/news.html"));
                    },
                    qint32(WebErrorStatus::Unknown)},
        FailingPage{"NoAnswer",
                    [](HttpsTestServer& server) {
                        HttpResponse dropped;
                        dropped.dropConnection = true;
                        server.Route(QStringLiteral("/news.html"), dropped);
                        return server.Url(QStringLiteral("/news.html"));
                    },
                    qint32(WebErrorStatus::ErrorHttpInvalidServerResponse)},
        FailingPage{"NotAWebAddress",
                    [](HttpsTestServer&) { return QStringLiteral("file:///etc/hostname"); },
                    qint32(WebErrorStatus::OperationCanceled)}),
    [](const ::testing::TestParamInfo<FailingPage>& p) { return p.param.name; });

// A second server built without the Http scheme the fixture uses; the test expects its certificate
// to fail the navigation with CertificateIsInvalid.
TEST_F(SponsorPage, UntrustedCertificateCountsAsNotShown) {
    HttpsTestServer https;
    https.Route(QStringLiteral("/news.html"), Page("secure"));
    const int result = ShowWhile(https.Url(QStringLiteral("/news.html")), [&] {
        ASSERT_TRUE(WaitForNavigations(1));
        CloseByButton();
    });

    EXPECT_EQ(result, mrCancel);
    ASSERT_EQ(navigations.size(), 1);
    EXPECT_FALSE(navigations[0].isSuccess);
    EXPECT_EQ(navigations[0].webErrorStatus, qint32(WebErrorStatus::CertificateIsInvalid));
}

// After a successful load the page itself goes on to an address that fails: the page still
// counts as shown. Addresses other than http and https are not followed.
struct NextAddress {
    const char* name;
    // A function, so the address is made when the case runs rather than when the table is built.
    std::function<QString()> address;
    qint32 status;
};

class SponsorPageMovingOn : public SponsorPage,
                            public ::testing::WithParamInterface<NextAddress> {};

TEST_P(SponsorPageMovingOn, FailureAfterSuccessKeepsThePageShown) {
    // The script moves on 50 ms after load, giving a second navigation; the address goes unescaped
    // into a quoted JavaScript string.
    server.Route(QStringLiteral("/news.html"),
                 Page("<script>window.onload = () => setTimeout(() => { location.href = '" +
                      GetParam().address().toUtf8() + "'; }, 50);</script>moving on"));
    const int result = ShowWhile(server.Url(QStringLiteral("/news.html")), [&] {
        // Both the page's own load and the move that follows must be reported before the close.
        ASSERT_TRUE(WaitForNavigations(2));
        CloseByButton();
    });

    EXPECT_EQ(result, mrOk);
    ASSERT_EQ(navigations.size(), 2);
    EXPECT_TRUE(navigations[0].isSuccess);
    EXPECT_FALSE(navigations[1].isSuccess);
    EXPECT_EQ(navigations[1].webErrorStatus, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, SponsorPageMovingOn,
    ::testing::Values(
        NextAddress{"Unreachable", RefusedAddress, qint32(WebErrorStatus::CannotConnect)},
        NextAddress{"OtherScheme", [] { return QStringLiteral("mailto:news@127.0.0.1"); },
                    qint32(WebErrorStatus::OperationCanceled)}),
    [](const ::testing::TestParamInfo<NextAddress>& p) { return p.param.name; });

TEST_F(SponsorPage, BlankAddressMakesTheBrowserButLoadsNothing) {
    qint64 closeMs = -1;
    // An address of blanks alone creates the browser but starts no navigation.
    const int result = ShowWhile(QStringLiteral("   "), [&] {
        ASSERT_TRUE(WaitUntil([&] { return !creations.isEmpty(); }));
        // Time for a navigation that must not come.
        WaitUntil([&] { return !navigations.isEmpty(); }, std::chrono::milliseconds(1500));
        closeMs = CloseByButton();
    });

    EXPECT_EQ(result, mrCancel);
    EXPECT_EQ(creations, QList<qint32>{kBrowserCreated});
    // value(0) is false for an empty list, so a missing creation fails instead of reading out of
    // range.
    EXPECT_TRUE(createdWhileShown.value(0));
    EXPECT_TRUE(navigations.isEmpty());
    EXPECT_TRUE(server.Requests().isEmpty());
    EXPECT_GE(closeMs, 500);
}

TEST_F(SponsorPage, ClosingWhileThePageLoadsCountsAsNotShown) {
    HttpResponse slow = Page("late");
    // The answer waits 3 s, so the close below lands while the page is still loading.
    slow.delayMs = 3000;
    server.Route(QStringLiteral("/news.html"), slow);
    qint64 closeMs = -1;
    const int result = ShowWhile(server.Url(QStringLiteral("/news.html")), [&] {
        // Closing only after the request reached the server makes sure loading had begun.
        ASSERT_TRUE(WaitUntil([&] { return !server.Requests().isEmpty(); }));
        closeMs = CloseByButton();
    });

    EXPECT_EQ(result, mrCancel);
    // No navigation report came, since the close happened before the answer.
    EXPECT_TRUE(navigations.isEmpty());
    EXPECT_GE(closeMs, 500);
}

// Every way of closing asks the close query, which stores the bounds.
struct CloseWay {
    const char* name;
    std::function<void(TWebBrowserFm&)> close;
};

class SponsorPageClosing : public SponsorPage, public ::testing::WithParamInterface<CloseWay> {};

TEST_P(SponsorPageClosing, StoresTheBoundsAndCloses) {
    // Each way closes a window with no page loaded, so the result is mrCancel.
    const int result = ShowWhile(QStringLiteral(" "), [&] { GetParam().close(*fm); });

    EXPECT_EQ(result, mrCancel);
    EXPECT_FALSE(fm->isVisible());
    const StoredBounds stored = ReadStoredBounds();
    EXPECT_EQ(stored.right - stored.left, fm->width());
    EXPECT_EQ(stored.bottom - stored.top, fm->height());
}

// Covers the toolbar button, the window's close, the Escape key and setting the result directly.
INSTANTIATE_TEST_SUITE_P(
    Ways, SponsorPageClosing,
    ::testing::Values(CloseWay{"ToolBarButton", [](TWebBrowserFm& w) { w.dxBarButton1->click(); }},
                      CloseWay{"CloseButton", [](TWebBrowserFm& w) { w.close(); }},
                      CloseWay{"Escape",
                               [](TWebBrowserFm& w) { QTest::keyClick(&w, Qt::Key_Escape); }},
                      CloseWay{"ModalResult", [](TWebBrowserFm& w) { w.done(mrCancel); }}),
    [](const ::testing::TestParamInfo<CloseWay>& p) { return p.param.name; });

// The window opens at the stored size (or its layout size), centred over the main window.
struct OpeningBounds {
    const char* name;
    std::optional<QRect> stored;
    QSize expectedSize;
};

class SponsorPageBounds : public SponsorPage,
                          public ::testing::WithParamInterface<OpeningBounds> {};

TEST_P(SponsorPageBounds, OpensCentredOverTheMainWindow) {
    if (GetParam().stored) {
        StoreBounds(*GetParam().stored);
    }
    const auto [shown, frame] = ShowAndClose();

    // The stored position is not used; the window is placed from the main window.
    EXPECT_EQ(shown, CentredOverMainWindow(GetParam().expectedSize, frame));
}

// StoredFarAway shows that a stored position far off screen does not change the placement; with
// nothing stored the layout size 812 by 638 is expected.
INSTANTIATE_TEST_SUITE_P(
    Stores, SponsorPageBounds,
    ::testing::Values(OpeningBounds{"NothingStored", std::nullopt, QSize(812, 638)},
                      OpeningBounds{"Stored900x700", QRect(5, 7, 900, 700), QSize(900, 700)},
                      OpeningBounds{"StoredFarAway", QRect(-3000, 4000, 640, 480),
                                    QSize(640, 480)}),
    [](const ::testing::TestParamInfo<OpeningBounds>& p) { return p.param.name; });

TEST_F(SponsorPage, UnreadableStoredBoundsAreReportedAndTheWindowOpensAllTheSame) {
    // Without Bottom the stored bounds cannot be read back.
    StoreBounds(QRect(5, 7, 900, 700), /*withBottom=*/false);
    // Answers the error box and leaves the sponsor window to the test.
    ModalWatcher watcher([](QWidget* modal, const SeenModal& seen) {
        if (qobject_cast<QMessageBox*>(modal)) {
            ModalWatcher::Press(QMessageBox::Ok)(modal, seen);
        }
    });
    const auto [shown, frame] = ShowAndClose();

    EXPECT_EQ(shown, CentredOverMainWindow(QSize(812, 638), frame));
    ASSERT_GE(watcher.Seen().size(), 2);
    // The error box comes first, before the window itself shows.
    const SeenModal& box = watcher.Seen()[0];
    EXPECT_EQ(box.className, "QMessageBox");
    // The message names 'Bottom', the value that is missing.
    EXPECT_EQ(box.text, QStringLiteral("Fehler beim Holen der Daten für 'Bottom'"));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(watcher.Seen()[1].objectName, "WebBrowserFm");
}

TEST_F(SponsorPage, WindowIsCentredNoFurtherLeftOrUpThanTheWorkArea) {
    // Centred over the main window, this window would stick out 100 pixels to the left of and
    // 150 pixels above the work area, which starts at the screen's top left corner here.
    const QRect work = Application::MainWindow()->screen()->availableGeometry();
    // The expected top left below relies on this; on any other screen the test stops here.
    ASSERT_EQ(work.topLeft(), QPoint(0, 0));
    // A 2000 by 1600 window centred over the main window would start left of and above the work
    // area.
    StoreBounds(QRect(0, 0, 2000, 1600));
    const QRect shown = ShowAndClose().frameGeometry;

    EXPECT_EQ(shown.topLeft(), work.topLeft());
}

TEST_F(SponsorPage, AWindowLargerThanTheWorkAreaIsFittedIntoIt) {
    const QRect work = Application::MainWindow()->screen()->availableGeometry();
    // Wider than the work area, one pixel taller than it, and larger in both directions.
    const QSize tooLarge[] = {
        {work.width() + 300, 400}, {500, work.height() + 1}, {work.width() * 3, work.height() * 2}};
    for (const QSize& stored : tooLarge) {
        // Labels failures with the stored size, e.g. a work area 1920 wide gives "2220x400" for
        // the first.
        SCOPED_TRACE(
            QStringLiteral("%1x%2").arg(stored.width()).arg(stored.height()).toStdString());
        StoreBounds(QRect(QPoint(-50, 30), stored));
        const auto [shown, frame] = ShowAndClose();
        EXPECT_TRUE(work.contains(shown))
            << shown.x() << "," << shown.y() << " " << shown.width() << "x" << shown.height();
        // Each side is capped at the work area less the frame: with a 1920 by 1080 work area and a
        // 0 by 30 frame, 2220 by 400 becomes 1920 by 400.
        EXPECT_EQ(shown.size() - frame, stored.boundedTo(work.size() - frame));
    }
}

}  // namespace kestrano::test

namespace kestrano::test {

TEST_F(SponsorPage, WindowClosedWhileMaximisedStoresTheMaximisedBounds) {
    QRect maximised;
    ShowWhile(QStringLiteral(" "), [&] {
        fm->showMaximized();
        // The state is waited for before the geometry is read, as the showMaximized request may
        // take effect later.
        ASSERT_TRUE(WaitUntil([&] { return fm->isMaximized(); }));
        maximised = fm->geometry();
        fm->done(mrCancel);
    });

    const StoredBounds stored = ReadStoredBounds();
    // The stored bounds are those of the maximised window, not its earlier normal ones.
    EXPECT_EQ(QRect(QPoint(stored.left, stored.top), QPoint(stored.right - 1, stored.bottom - 1)),
              maximised);
    // 2 marks a window closed while maximised, against 0 for a normal one.
    EXPECT_EQ(stored.windowState, 2);
}

TEST_F(SponsorPage, LayoutPutsTheBrowserBetweenToolBarAndStatusBarWithThreePixelMargins) {
    QRect browser, statusBar, client;
    ShowWhile(QStringLiteral(" "), [&] {
        browser = fm->EBrowser->geometry();
        statusBar = fm->dxStatusBar1->geometry();
        client = fm->rect();
        fm->done(mrCancel);
    });

    EXPECT_EQ(fm->dxBarManager->height(), 39);
    EXPECT_FALSE(fm->dxBarManager1Bar1->isMovable());
    EXPECT_FALSE(fm->dxBarManager1Bar1->isFloatable());
    EXPECT_EQ(fm->dxBarManager1Bar1->actions(), QList<QAction*>{fm->acClose});
    EXPECT_FALSE(fm->acClose->icon().isNull());
    EXPECT_EQ(fm->acClose->text(), QStringLiteral("acClose"));
    EXPECT_TRUE(fm->acClose->shortcut().isEmpty());
    // 39 pixels of toolbar area plus a 3 pixel margin give the browser's top at 42.
    EXPECT_EQ(browser.topLeft(), QPoint(3, 42));
    EXPECT_EQ(browser.right(), client.right() - 3);
    // QRect's bottom and top are inclusive, so bottom = top - 4 leaves exactly 3 free rows between
    // browser and status bar.
    EXPECT_EQ(browser.bottom(), statusBar.top() - 4);
    EXPECT_EQ(statusBar.bottom(), client.bottom());
}

}  // namespace kestrano::test

namespace kestrano::test {

// Bounds that cannot be stored: the error is shown, the window stays open, and a later close
// goes through. The store cannot be changed while its lock file cannot be opened.
TEST_F(SponsorPage, CloseIsAbandonedWhileTheBoundsCannotBeStored) {
    // Bounds are stored first so the key already exists before the close tries to change it.
    StoreBounds(QRect(5, 7, 900, 700));
    const QString lock =
        QFileInfo(Registry::StoreFilePath()).absolutePath() + QStringLiteral("/registry.lock");
    QFile::remove(lock);
    // A folder at the lock path cannot be opened as a file, so storing fails until it is removed.
    ASSERT_TRUE(QDir().mkdir(lock));
    ModalWatcher watcher([](QWidget* modal, const SeenModal& seen) {
        if (qobject_cast<QMessageBox*>(modal)) {
            ModalWatcher::Press(QMessageBox::Ok)(modal, seen);
        }
    });
    bool openAfterFirstClose = false;
    const int result = ShowWhile(QStringLiteral(" "), [&] {
        // The first close fails to store the bounds; the error box is answered and the window
        // stays open.
        fm->dxBarButton1->click();
        openAfterFirstClose = fm->isVisible();
        // Removing the folder lets the second close store and go through.
        QDir().rmdir(lock);
        fm->dxBarButton1->click();
    });

    EXPECT_EQ(result, mrCancel);
    EXPECT_TRUE(openAfterFirstClose);
    EXPECT_FALSE(fm->isVisible());
    // Exactly two: the window, then one error box from the first close; the second close shows
    // none.
    ASSERT_EQ(watcher.Seen().size(), 2);
    EXPECT_EQ(watcher.Seen()[0].objectName, "WebBrowserFm");
    EXPECT_EQ(watcher.Seen()[1].text, QStringLiteral("Fehler beim Setzen der Daten für 'Left'"));
    EXPECT_EQ(watcher.Seen()[1].icon, QMessageBox::Critical);
}

}  // namespace kestrano::test
