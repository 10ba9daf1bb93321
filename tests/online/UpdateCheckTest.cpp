// The update check and the update window against the maker's site on a real HTTPS server.
#include <QAction>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>

#include "UpdateWindowFixture.h"
#include "platform/Application.h"
#include "platform/HttpClient.h"
#include "platform/Registry.h"

namespace kestrano::test {
namespace {

// Tests the update check and the update window against an HTTPS test server. ShowEx(true) fetches
// the information file, reads its values, logs the outcome and reports crRead or crNotRead. The
// remaining tests cover the window's buttons, closing it during a check, the last-look day in the
// registry, its layout and its placement. Results are read back from the log, the window's fields,
// the boxes the fixture saw, the requests the server recorded and the temporary folder.
const QString kChecking = QString::fromUtf8("Prüfe auf Updates..");
const QString kNoNewVersion = QStringLiteral("Keine neue Version vorhanden");

// Returns -1 when the key cannot be opened, so a missing key is told apart from a stored day.
qint32 LastLook() {
    Registry registry(KEY_READ);
    if (!registry.OpenKey(QStringLiteral("Software\\Velquist\\Kestrano\\Version"), false)) {
        return -1;
    }
    return registry.ReadInteger(QStringLiteral("LastLook"));
}

// The expected try-later text with the host in the middle.
QString FailureMessage(const QString& host) {
    return QString::fromUtf8("Versuche es später noch einmal, der Internetzugang zu ") + host +
           QString::fromUtf8(" ist im Moment nicht möglich.");
}

TEST_F(UpdateWindowTest, ReadsTheBuildAndLogsWhatTheFileSays) {
    struct Case {
        const char* name;
        QByteArray lines;
        QStringList log;
        bool newer;
    };
    // Build 1601 counts as newer; 1600, a missing, empty or non-numeric build do not. Values are
    // trimmed. A newer build logs the version, the message and an empty line.
    const Case cases[] = {
        {"build 1600",
         "Build=1600\nVersion=1.6\nUpdateMsg=Alt\n",
         {kChecking, kNoNewVersion},
         false},
        {"build 1601",
         "Build=1601\nVersion=1.7, Beta \nUpdateMsg= Kleiner, schneller \n",
         {kChecking, "Neuere Version: 1.7, Beta", "Kleiner, schneller", ""},
         true},
        {"build 1601 without texts", "Build=1601\n", {kChecking, "Neuere Version: ", "", ""}, true},
        {"build missing", "Version=1.7\n", {kChecking, kNoNewVersion}, false},
        {"build empty", "Build=\n", {kChecking, kNoNewVersion}, false},
        {"build not a number", "Build=16o1\n", {kChecking, kNoNewVersion}, false},
    };
    // The temp folder's information files before the checks. Each check must leave the same list,
    // so its downloaded file is removed.
    const QStringList filesBefore = TempFiles("KestranoUpdate.ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window = std::make_unique<TfmUpdateCheck>();
        // Blanks around NewsUrl are dropped, but the comma and blank inside it are kept.
        ServeInfo(c.lines + "NewsUrl = https://news.example/a, b \n");
        EXPECT_EQ(window->ShowEx(true), TfmUpdateCheck::crRead);
        EXPECT_EQ(LogLines(), c.log);
        EXPECT_EQ(window->NewUpdateExist, c.newer);
        EXPECT_EQ(window->acDownload->isEnabled(), c.newer);
        EXPECT_EQ(window->btnUpdate->isEnabled(), c.newer);
        EXPECT_EQ(window->NewsUrlStr, "https://news.example/a, b");
        EXPECT_EQ(TempFiles("KestranoUpdate.ini"), filesBefore) << "deleted after reading";
    }
    EXPECT_TRUE(Boxes().isEmpty());
    EXPECT_FALSE(Application::TerminationPending());
    // The last request is a GET for the information path with a plain user agent.
    const HttpRequest request = server.Requests().last();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/info2/Kestrano.info");
    EXPECT_EQ(request.headers.value("user-agent"), "Kestrano");
}

TEST_F(UpdateWindowTest, FileWithoutTheSectionGivesTheDefaults) {
    ServeInfo("Build=1601\nNewsUrl=https://news.example/\n");
    ASSERT_EQ(window->ShowEx(true), TfmUpdateCheck::crRead);
    // Served as is, this body has no section line. The values in it are not read, and even the
    // news address from the first check falls back to empty.
    ServeInfoFile("<html><body>Build=1601 NewsUrl=https://other.example/</body></html>\n");
    EXPECT_EQ(window->ShowEx(true), TfmUpdateCheck::crRead);
    EXPECT_EQ(LogLines(), QStringList({kChecking, kNoNewVersion}));
    EXPECT_FALSE(window->NewUpdateExist);
    EXPECT_EQ(window->NewsUrlStr, "");
    EXPECT_TRUE(Boxes().isEmpty());
}

// A second, older file clears NewUpdateExist and replaces the news address. The button stays
// enabled with the first file's download, because the second file names no page.
TEST_F(UpdateWindowTest, CheckWithoutNewerBuildKeepsTheSetupOfTheEarlierOne) {
    ServeInfo("Build=1601\nDownLoadUrl=" + server.Url("/setup-1.sh").toUtf8() +
              "\nFileName=setup-1.sh\nSHA256=00\nNewsUrl=https://news.example/1\n"
              "UpPage=https://page.example/1\n");
    ASSERT_EQ(window->ShowEx(true), TfmUpdateCheck::crRead);
    ServeInfo("Build=1600\nDownLoadUrl=" + server.Url("/setup-2.sh").toUtf8() +
              "\nFileName=setup-2.sh\nNewsUrl=https://news.example/2\n");
    ASSERT_EQ(window->ShowEx(true), TfmUpdateCheck::crRead);
    EXPECT_FALSE(window->NewUpdateExist);
    EXPECT_TRUE(window->btnUpdate->isEnabled());
    EXPECT_EQ(window->NewsUrlStr, "https://news.example/2");

    // The update page is gone with the second file, so the button downloads the first setup.
    HttpResponse setup;
    setup.body = "#!/bin/sh\n";
    server.Route("/setup-1.sh", setup);
    EXPECT_EQ(PressUpdate().result, mrCancel);
    EXPECT_GT(RequestsFor("/setup-1.sh"), 0);
    EXPECT_EQ(RequestsFor("/setup-2.sh"), 0);
    EXPECT_EQ(ReadFile(GetTempDir() + "/setup-1.sh"), "#!/bin/sh\n");
    EXPECT_TRUE(Opened().isEmpty());
}

TEST_F(UpdateWindowTest, AnswerWithoutBodyReturnsZeroAndKeepsEveryField) {
    ServeInfo("Build=1601\nNewsUrl=https://news.example/1\nUpPage=https://page.example/1\n");
    ASSERT_EQ(window->ShowEx(true), TfmUpdateCheck::crRead);
    // An empty body reads nothing. The result is crNotRead, only the checking line is logged, and
    // every field keeps the first check's value.
    ServeInfoFile({});
    const QStringList filesBefore = TempFiles("KestranoUpdate.ini");
    const QDate before = QDate::currentDate();
    EXPECT_EQ(window->ShowEx(true), TfmUpdateCheck::crNotRead);
    // Either day is accepted, so a check that crosses midnight still passes.
    EXPECT_TRUE(
        QList<qint32>({DayNumber(before), DayNumber(QDate::currentDate())}).contains(LastLook()));
    EXPECT_EQ(LogLines(), QStringList({kChecking}));
    EXPECT_TRUE(window->NewUpdateExist);
    EXPECT_EQ(window->NewsUrlStr, "https://news.example/1");
    EXPECT_TRUE(Boxes().isEmpty());
    EXPECT_FALSE(Application::TerminationPending());
    EXPECT_EQ(TempFiles("KestranoUpdate.ini"), filesBefore);
    // The update page is still the first file's.
    EXPECT_EQ(PressUpdate().result, mrCancel);
    EXPECT_TRUE(WaitUntil([this] { return !Opened().isEmpty(); }));
    EXPECT_EQ(Opened(), QStringList({"https://page.example/1"}));
}

TEST_F(UpdateWindowTest, FailedRequestTellsToTryLaterAndRequestsTermination) {
    const QString refusedHost = HttpsTestServer::RefusingHostAndPort();
    HttpsTestServer untrusted;
    untrusted.UseUntrustedCertificate();
    HttpResponse info;
    info.body = "[Kestrano 1.0]\nBuild=1601\n";
    untrusted.Route("/info2/Kestrano.info", info);
    HttpResponse missing;
    missing.status = 404;
    missing.body = info.body;
    server.Route("/info2/Kestrano.info", missing);

    // A refused connection, an untrusted certificate and a 404 each end the check the same way.
    const std::pair<const char*, QString> cases[] = {
        {"refused connection", refusedHost},
        {"untrusted certificate", untrusted.HostAndPort()},
        {"status 404", server.HostAndPort()},
    };
    const QStringList filesBefore = TempFiles("KestranoUpdate.ini");
    for (const auto& [name, host] : cases) {
        SCOPED_TRACE(name);
        // The check goes to this host, whose name then appears in the message.
        qputenv("KESTRANO_HOST", host.toUtf8());
        window = std::make_unique<TfmUpdateCheck>();
        const int boxesBefore = static_cast<int>(Boxes().size());
        EXPECT_EQ(window->ShowEx(true), TfmUpdateCheck::crNotRead);
        // One box per failure, with the try-later text, and the program's end is requested.
        ASSERT_EQ(Boxes().size(), boxesBefore + 1);
        EXPECT_EQ(Boxes().last().text, FailureMessage(host));
        EXPECT_TRUE(Application::TerminationPending());
        EXPECT_EQ(LogLines(), QStringList({kChecking}));
        EXPECT_FALSE(window->NewUpdateExist);
        EXPECT_EQ(TempFiles("KestranoUpdate.ini"), filesBefore) << "nothing was written";
        Application::instance()->Run();  // clears the request for the next case
    }
    // The untrusted server never saw a request; the handshake failed first.
    EXPECT_TRUE(untrusted.Requests().isEmpty());
}

TEST_F(UpdateWindowTest, ClientErrorIsLoggedAndTheCheckEndsWithoutAFile) {
    ServeInfo("Build=1601\n");
    QString localFile;
    server.SetHandler([&](const HttpRequest&) {
        // The body cannot be stored where a folder stands.
        localFile = window->ipwHTTP->LocalFile();
        QDir().mkpath(localFile);
        HttpResponse response;
        response.body = "[Kestrano 1.0]\nBuild=1601\n";
        return response;
    });
    EXPECT_EQ(window->ShowEx(true), TfmUpdateCheck::crNotRead);
    ASSERT_FALSE(localFile.isEmpty());
    const auto removeFolder = qScopeGuard([&] { QDir(localFile).removeRecursively(); });
    EXPECT_EQ(QFileInfo(localFile).path(), GetTempDir());
    // The stored file's name is 0 or a number of up to six digits without a leading zero, followed
    // by the information file's name.
    EXPECT_TRUE(QRegularExpression("^(0|[1-9][0-9]{0,5})KestranoUpdate\\.ini$")
                    .match(QFileInfo(localFile).fileName())
                    .hasMatch())
        << localFile.toStdString();
    const QStringList log = LogLines();
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(log[0], kChecking);
    // The client error is logged as a positive number, then the text naming the file that could
    // not be created.
    EXPECT_TRUE(QRegularExpression("^[1-9][0-9]* Cannot create .*KestranoUpdate\\.ini: ")
                    .match(log[1])
                    .hasMatch())
        << log[1].toStdString();
    EXPECT_FALSE(window->NewUpdateExist);
    EXPECT_TRUE(Boxes().isEmpty());
    EXPECT_FALSE(Application::TerminationPending());

    // The error event's "%d %s" line, whatever reports it.
    window->ipwHTTP->error(404, "Not Found, really");
    EXPECT_EQ(LogLines().last(), "404 Not Found, really");
}

// Day 1 is 1 January of year 1, so 31 December of that year is 365, and 1 January 2024 is 738886.
// The loop checks that each year boundary adds exactly one day, including the leap-rule years 1900
// and 2000.
TEST(DayNumberTest, CountsDaysFromTheFirstOfJanuaryOfYearOne) {
    EXPECT_EQ(DayNumber(QDate(1, 1, 1)), 1);
    EXPECT_EQ(DayNumber(QDate(1, 12, 31)), 365);
    EXPECT_EQ(DayNumber(QDate(2024, 1, 1)), 738886);
    for (const int year : {1, 99, 1582, 1899, 1900, 2000, 2023, 2024, 9998}) {
        EXPECT_EQ(DayNumber(QDate(year + 1, 1, 1)), DayNumber(QDate(year, 12, 31)) + 1) << year;
    }
}

TEST_F(UpdateWindowTest, EveryCheckWritesTodayAsLastLook) {
    HttpResponse missing;
    missing.status = 404;
    server.Route("/info2/Kestrano.info", missing);
    const QDate before = QDate::currentDate();
    // A check that fails with 404 still stores today as the last look.
    EXPECT_EQ(window->ShowEx(true), TfmUpdateCheck::crNotRead);
    EXPECT_TRUE(
        QList<qint32>({DayNumber(before), DayNumber(QDate::currentDate())}).contains(LastLook()));
}

TEST_F(UpdateWindowTest, CancelButtonPausesAndCtrlQClosesAtOnce) {
    QElapsedTimer timer;
    timer.start();
    // The cancel button returns mrCancel only after at least one second.
    EXPECT_EQ(ShowWith([this] { QTest::mouseClick(window->btnCancel, Qt::LeftButton); }), mrCancel);
    EXPECT_GE(timer.elapsed(), 1000);

    timer.start();
    bool wasVisible = false;
    EXPECT_EQ(ShowWith([&] {
                  wasVisible = window->isVisible();
                  // Ctrl+Q hides the window at once, and the whole show returns within a second.
                  QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
                  EXPECT_FALSE(window->isVisible()) << "Ctrl+Q closes the window";
              }),
              mrCancel);
    EXPECT_TRUE(wasVisible);
    EXPECT_LT(timer.elapsed(), 1000);
}

TEST_F(UpdateWindowTest, ShowingTheWindowEmptiesTheStatusLineAndClearsNewUpdateExist) {
    ServeInfo("Build=1601\nVersion=1.7\nUpdateMsg=Neu\n");
    ASSERT_EQ(window->ShowEx(true), TfmUpdateCheck::crRead);
    ASSERT_TRUE(window->NewUpdateExist);
    // A stale progress text and half opacity are set before showing.
    window->cxLabel1->setText("1,00 Kb, speed 1,00 Kb/sec");
    window->setWindowOpacity(0.5);
    QString label = "not shown";
    bool newUpdate = true;
    QStringList log;
    double opacity = 0;
    EXPECT_EQ(ShowWith([&] {
                  label = window->cxLabel1->text();
                  newUpdate = window->NewUpdateExist;
                  log = LogLines();
                  opacity = window->windowOpacity();
              }),
              mrCancel);
    // Showing empties the label, clears NewUpdateExist and restores full opacity. The log still
    // holds the lines of the earlier check.
    EXPECT_EQ(label, "");
    EXPECT_FALSE(newUpdate);
    EXPECT_EQ(log, QStringList({kChecking, "Neuere Version: 1.7", "Neu", ""}));
    EXPECT_EQ(opacity, 1.0);
}

TEST_F(UpdateWindowTest, SearchButtonRunsACheckInTheShownWindow) {
    ServeInfo("Build=1600\n");
    QStringList log;
    EXPECT_EQ(ShowWith([&] {
                  // The search button runs one check inside the shown window.
                  window->cxButton1->click();
                  log = LogLines();
              }),
              mrCancel);
    EXPECT_EQ(log, QStringList({kChecking, kNoNewVersion}));
    EXPECT_EQ(RequestsFor("/info2/Kestrano.info"), 1);
}

TEST_F(UpdateWindowTest, DoubleClickOnSearchRunsOneCheckAndTheWindowStillCloses) {
    HttpResponse info;
    info.body = "[Kestrano 1.0]\nBuild=1601\nVersion=1.7\n";
    // The answer comes after 300 ms, so the second click 100 ms later falls inside the check.
    info.delayMs = 300;
    server.Route("/info2/Kestrano.info", info);
    bool enabledDuringCheck = true;
    QStringList log;
    EXPECT_EQ(ShowWith([&] {
                  QTimer::singleShot(100, window.get(), [&] {
                      enabledDuringCheck = window->cxButton1->isEnabled();
                      QTest::mouseClick(window->cxButton1, Qt::LeftButton);
                  });
                  QTest::mouseClick(window->cxButton1, Qt::LeftButton);
                  log = LogLines();
              }),
              mrCancel);
    // The button is disabled during the check, so the second click sends no request.
    EXPECT_FALSE(enabledDuringCheck);
    EXPECT_EQ(RequestsFor("/info2/Kestrano.info"), 1);
    // Without UpdateMsg the message line is empty, followed by the closing empty line.
    EXPECT_EQ(log, QStringList({kChecking, "Neuere Version: 1.7", "", ""}));
    EXPECT_TRUE(window->cxButton1->isEnabled()) << "usable again after the check";
}

TEST_F(UpdateWindowTest, CloseRequestedDuringACheckWaitsForItsEnd) {
    HttpResponse info;
    info.body = "[Kestrano 1.0]\nBuild=1600\n";
    info.delayMs = 400;
    server.Route("/info2/Kestrano.info", info);
    // Each way of closing, used while a 400 ms check runs, must wait for the check's end.
    const std::pair<const char*, std::function<void(TfmUpdateCheck&)>> cases[] = {
        {"Abbrechen", [](TfmUpdateCheck& w) { QTest::mouseClick(w.btnCancel, Qt::LeftButton); }},
        {"Escape", [](TfmUpdateCheck& w) { QTest::keyClick(&w, Qt::Key_Escape); }},
        {"Ctrl+Q", [](TfmUpdateCheck& w) { QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier); }},
    };
    for (const auto& [name, close] : cases) {
        SCOPED_TRACE(name);
        bool visibleAfterClose = false;
        bool visibleAfterCheck = false;
        QStringList log;
        EXPECT_EQ(ShowWith([&] {
                      QTimer::singleShot(100, window.get(), [&] {
                          // Keys reach the active window only.
                          window->activateWindow();
                          EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
                          close(*window);
                          visibleAfterClose = window->isVisible();
                      });
                      QTest::mouseClick(window->cxButton1, Qt::LeftButton);
                      visibleAfterCheck = window->isVisible();
                      log = LogLines();
                  }),
                  mrCancel);
        EXPECT_TRUE(visibleAfterClose) << "the window stays while the check runs";
        // The close request is carried out once the check has finished.
        EXPECT_FALSE(visibleAfterCheck) << "and closes when it has ended";
        EXPECT_EQ(log, QStringList({kChecking, kNoNewVersion}));
    }
}

TEST_F(UpdateWindowTest, LayoutIsTheWindowsOwnAndTheButtonsFitTheirCaptions) {
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(window->windowTitle(), "Tessaly Updates");
    EXPECT_EQ(window->size(), QSize(436, 219));
    EXPECT_EQ(window->Panel1->geometry(), QRect(0, 0, 436, 219));
    EXPECT_EQ(window->cxGroupBox->geometry(), QRect(6, 6, 424, 207));
    EXPECT_EQ(window->cxGroupBox->title(), "Status");
    EXPECT_TRUE(window->ConnectLogBox->isReadOnly());
    EXPECT_EQ(window->ConnectLogBox->geometry(), QRect(19, 24, 386, 97));
    EXPECT_EQ(window->cxLabel1->geometry(), QRect(19, 127, 386, 17));
    EXPECT_EQ(window->cxLabel1->text(), "");
    EXPECT_FALSE(window->acDownload->isEnabled());
    EXPECT_FALSE(window->btnUpdate->isEnabled());
    EXPECT_EQ(window->acClose->shortcut(), QKeySequence("Ctrl+Q"));

    // The buttons keep their row, order and at least their layout width; each is wide enough
    // for its caption, in the platform's look and in the program's own.
    for (const bool programStyle : {false, true}) {
        SCOPED_TRACE(programStyle ? "program style" : "platform style");
        if (programStyle) {
            ASSERT_TRUE(Application::TrySetStyle("Windows10 Clear Day"));
        }
        const auto plainStyle = qScopeGuard([] { Application::instance()->setStyleSheet({}); });
        window = std::make_unique<TfmUpdateCheck>();
        struct Button {
            QPushButton* button;
            QString caption;
            int layoutWidth;
        };
        // Each button with its caption and its width in the layout.
        const Button buttons[] = {{window->cxButton1, "Nach Updates Suchen", 137},
                                  {window->btnUpdate, "Update", 114},
                                  {window->btnCancel, "Abbrechen", 75}};
        for (const Button& b : buttons) {
            EXPECT_EQ(b.button->parentWidget(), window->cxGroupBox);
            EXPECT_EQ(b.button->text(), b.caption);
            EXPECT_EQ(b.button->y(), 157);
            EXPECT_EQ(b.button->height(), 25);
            EXPECT_GE(b.button->width(), b.layoutWidth) << b.caption.toStdString();
            EXPECT_GE(b.button->width(), b.button->sizeHint().width()) << b.caption.toStdString();
            // Wide enough for the caption's text plus 6 pixels.
            EXPECT_GE(b.button->width(), b.button->fontMetrics().horizontalAdvance(b.caption) + 6)
                << b.caption.toStdString();
        }
        EXPECT_EQ(window->cxButton1->x(), 19);
        EXPECT_LT(window->cxButton1->geometry().right(), window->btnUpdate->x());
        EXPECT_LT(window->btnUpdate->geometry().right(), window->btnCancel->x());
        // The cancel button's right edge is at 404, and the buttons do not overlap.
        EXPECT_EQ(window->btnCancel->geometry().right(), 404);
    }
}

TEST_F(UpdateWindowTest, ShownCentredOverTheMainWindowAndInsideTheWorkArea) {
    const QRect work = window->screen()->availableGeometry();
    const QSize size = window->size();
    struct Case {
        const char* name;
        QRect main;  // empty: no main window
        QPoint topLeft;
    };
    // The window centred in the work area: its centre minus half the window's size.
    const QPoint centred = work.center() - QPoint(size.width() / 2, size.height() / 2);
    // Over a large main window the dialog is centred on it. A small main window at the top left
    // would push it off the area, so it sits at the work area's top left. Near the bottom right it
    // is moved until its bottom right meets the area's. QRect's bottomRight is inclusive, hence
    // the added 1. Without a main window it is centred in the work area.
    const Case cases[] = {
        {"over the main window", QRect(work.center() - QPoint(250, 200), QSize(500, 400)),
         work.center() - QPoint(size.width() / 2, size.height() / 2)},
        {"small main window at the top left corner", QRect(work.topLeft(), QSize(200, 100)),
         work.topLeft()},
        {"main window partly off the bottom right",
         QRect(work.bottomRight() - QPoint(150, 80), QSize(400, 300)),
         work.bottomRight() + QPoint(1, 1) - QPoint(size.width(), size.height())},
        {"no main window", QRect(), centred},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* main = nullptr;
        if (!c.main.isEmpty()) {
            Application::CreateForm(main);
            main->setGeometry(c.main);
            main->show();
        }
        QRect shown;
        EXPECT_EQ(ShowWith([&] { shown = window->frameGeometry(); }), mrCancel);
        // Up to two pixels of difference are allowed, and the frame must lie inside the work area.
        EXPECT_LE((shown.topLeft() - c.topLeft).manhattanLength(), 2)
            << shown.x() << "," << shown.y();
        EXPECT_TRUE(work.contains(shown)) << shown.x() << "," << shown.y();
        if (main) {
            // Ends the main window made for this case before the next one.
            Application::Terminate();  // releases the main window
            Application::instance()->Run();
        }
    }
}

}  // namespace
}  // namespace kestrano::test
