// The update button: the update page, and the download, check and start of a new setup from a
// real HTTPS server.
#include <QAction>
#include <QCryptographicHash>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "UpdateWindowFixture.h"
#include "platform/Application.h"

namespace kestrano::test {
namespace {

class SetupDownloadTest : public UpdateWindowTest {
protected:
    void SetUp() override {
        UpdateWindowTest::SetUp();
        marker = scratch.filePath("setup-ran");
        // The setup: a script that leaves a marker file, padded so that it comes in blocks.
        setup = "#!/bin/sh\n: > '" + marker.toUtf8() + "'\n" + QByteArray(200000, '#') + '\n';
    }

    // Serves the setup and an information file that announces it.
    void Announce(const QByteArray& fileName = "Kestrano-Setup.sh", bool ranges = true,
                  QByteArray digest = {}, QByteArray url = {}) {
        HttpResponse response;
        response.body = setup;
        response.acceptRanges = ranges;
        server.Route("/setup/Kestrano-Setup.sh", response);
        if (digest.isEmpty()) {
            digest = QCryptographicHash::hash(setup, QCryptographicHash::Sha256).toHex();
        }
        if (url.isEmpty()) {
            url = server.Url("/setup/Kestrano-Setup.sh").toUtf8();
        }
        ServeInfo("Build=1601\nVersion=1.7\nDownLoadUrl=" + url + "\nFileName=" + fileName +
                  "\nSHA256=" + digest + "\n");
        ASSERT_EQ(window->ShowEx(true), 1);
    }

    QString LocalSetup() const { return GetTempDir() + "/Kestrano-Setup.sh"; }
    int SetupRequests() const { return RequestsFor("/setup/Kestrano-Setup.sh"); }

    QTemporaryDir scratch;
    QString marker;
    QByteArray setup;
};

TEST_F(SetupDownloadTest, UpdatePageIsOpenedAndNothingDownloaded) {
    ServeInfo(
        "Build=1601\nUpPage=https://page.example/update?from=1600&lang=de\n"
        "FileName=Kestrano-Setup.sh\nDownLoadUrl=" +
        server.Url("/setup/Kestrano-Setup.sh").toUtf8() + "\n");
    ASSERT_EQ(window->ShowEx(true), 1);
    const AfterPress after = PressUpdate();
    EXPECT_EQ(after.result, mrCancel);
    EXPECT_TRUE(after.open);
    EXPECT_TRUE(WaitUntil([this] { return !Opened().isEmpty(); }));
    EXPECT_EQ(Opened(), QStringList({"https://page.example/update?from=1600&lang=de"}));
    EXPECT_EQ(SetupRequests(), 0);
    EXPECT_TRUE(Boxes().isEmpty());
}

TEST_F(SetupDownloadTest, UpdatePageThatCannotBeOpenedShowsTheShellError) {
    ServeInfo("Build=1601\nUpPage=file:///etc/passwd\n");
    ASSERT_EQ(window->ShowEx(true), 1);
    const AfterPress after = PressUpdate();
    EXPECT_EQ(after.result, mrCancel);
    EXPECT_TRUE(after.open);
    ASSERT_EQ(Boxes().size(), 1);
    EXPECT_EQ(Boxes()[0].text, "Shell execute error #31");
    EXPECT_EQ(Boxes()[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(Opened().isEmpty());
}

TEST_F(SetupDownloadTest, WithoutPageAndFileNameTheButtonDoesNothingVisible) {
    ServeInfo("Build=1601\nVersion=1.7\nDownLoadUrl=" +
              server.Url("/setup/Kestrano-Setup.sh").toUtf8() + "\n");
    ASSERT_EQ(window->ShowEx(true), 1);
    const QStringList logBefore = LogLines();
    const AfterPress after = PressUpdate();
    EXPECT_EQ(after.result, mrCancel);
    EXPECT_EQ(after.log, logBefore);
    EXPECT_EQ(after.label, "");
    EXPECT_TRUE(after.open);
    EXPECT_TRUE(Boxes().isEmpty());
    EXPECT_EQ(SetupRequests(), 0);
}

TEST_F(SetupDownloadTest, YesStartsTheDownloadedSetupAndEndsTheProgram) {
    for (const bool ranges : {true, false}) {
        SCOPED_TRACE(ranges ? "with ranges" : "without ranges");
        QFile::remove(marker);
        window = std::make_unique<TfmUpdateCheck>();
        Announce("Kestrano-Setup.sh", ranges);
        WriteFile(LocalSetup(), "an older setup");
        confirmation = QMessageBox::Yes;
        EXPECT_EQ(PressUpdate().result, mrOk);
        EXPECT_GE(sinceConfirmed.elapsed(), 100);
        EXPECT_TRUE(Application::TerminationPending());
        EXPECT_TRUE(WaitUntil([this] { return QFile::exists(marker); }));
        EXPECT_EQ(ReadFile(LocalSetup()), setup);
        ASSERT_EQ(Boxes().size(), 1);
        EXPECT_TRUE(Boxes()[0].text.isEmpty()) << "the confirmation has no text";
        EXPECT_EQ(Boxes()[0].buttons,
                  QList<QMessageBox::StandardButton>({QMessageBox::Yes, QMessageBox::No}));
        const HttpRequest request = server.Requests().last();
        EXPECT_EQ(request.headers.value("user-agent"),
                  "Mozilla/4.0 (" + server.HostAndPort().toUtf8() + ")");
        Application::instance()->Run();  // clears the request for the next case
        watcher = std::make_unique<ModalWatcher>(
            ModalWatcher::Answer([this](QWidget* modal, const SeenModal& seen) {
                if (qobject_cast<QMessageBox*>(modal)) {
                    ModalWatcher::Press(confirmation)(modal, seen);
                }
            }));
    }
}

TEST_F(SetupDownloadTest, NoKeepsTheWindowOpenAndASecondPressDownloadsAnew) {
    Announce();
    int requestsAfterFirst = 0;
    QByteArray firstFile;
    QString label = "not looked at";
    bool stayedOpen = false;
    EXPECT_EQ(ShowWith([&] {
                  window->btnUpdate->click();
                  stayedOpen = window->isVisible();
                  label = window->cxLabel1->text();
                  firstFile = ReadFile(LocalSetup());
                  requestsAfterFirst = SetupRequests();
                  WriteFile(LocalSetup(), "changed meanwhile");
                  window->btnUpdate->click();
              }),
              mrCancel);
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(label, "");
    EXPECT_EQ(firstFile, setup);
    EXPECT_GT(requestsAfterFirst, 0);
    EXPECT_GT(SetupRequests(), requestsAfterFirst);
    EXPECT_EQ(ReadFile(LocalSetup()), setup);
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_EQ(Boxes().size(), 2);  // the two confirmations
    EXPECT_FALSE(Application::TerminationPending());
}

TEST_F(SetupDownloadTest, FailedTransferShowsEachErrorThenTheErrorBoxThenTheConfirmation) {
    Announce();
    HttpResponse missing;
    missing.status = 404;
    server.Route("/setup/Kestrano-Setup.sh", missing);
    confirmation = QMessageBox::Yes;
    EXPECT_EQ(PressUpdate().result, mrCancel);
    const QList<SeenModal> boxes = Boxes();
    ASSERT_GE(boxes.size(), 3);
    QStringList errors;
    for (qsizetype i = 0; i < boxes.size() - 2; ++i) {
        EXPECT_EQ(boxes[i].title, Application::Title());
        EXPECT_EQ(boxes[i].buttons, QList<QMessageBox::StandardButton>({QMessageBox::Ok}));
        errors << boxes[i].text;
    }
    const SeenModal& errorBox = boxes[boxes.size() - 2];
    EXPECT_EQ(errorBox.title, "Error");
    EXPECT_EQ(errorBox.text, errors.join('\n'));
    EXPECT_EQ(errorBox.icon, QMessageBox::NoIcon);
    EXPECT_TRUE(boxes.last().buttons.contains(QMessageBox::Yes));
    EXPECT_TRUE(boxes.last().text.isEmpty());
    EXPECT_FALSE(QFile::exists(LocalSetup()));
    EXPECT_FALSE(Application::TerminationPending());
}

TEST_F(SetupDownloadTest, SetupThatFailsItsChecksIsNeverStarted) {
    struct Case {
        const char* name;
        QByteArray fileName;
        QByteArray digest;
        QByteArray url;
        int result;
        bool downloaded;
        QString logLine;
    };
    const QByteArray wrong = QCryptographicHash::hash("other", QCryptographicHash::Sha256).toHex();
    const QString notStarted = QString::fromUtf8("Das Setup wird nicht gestartet: ");
    const Case cases[] = {
        {"wrong digest",
         "Kestrano-Setup.sh",
         wrong,
         {},
         mrCancel,
         true,
         notStarted + QString::fromUtf8("die Prüfsumme (SHA-256) stimmt nicht.")},
        {"no digest",
         "Kestrano-Setup.sh",
         " ",
         {},
         mrCancel,
         true,
         notStarted + QString::fromUtf8("es ist keine Prüfsumme (SHA-256) angegeben.")},
        {"http address",
         "Kestrano-Setup.sh",
         {},
         "http://127.0.0.1:1/setup/Kestrano-Setup.sh",
         mrCancel,
         false,
         "Das Setup wird nicht geladen: \"http://127.0.0.1:1/setup/Kestrano-Setup.sh\" ist "
         "keine https-Adresse."},
        {"folder in the name",
         "../Kestrano-Setup.sh",
         {},
         {},
         mrCancel,
         false,
         QString::fromUtf8("Das Setup wird nicht geladen: der Dateiname "
                           "\"../Kestrano-Setup.sh\" ist ungültig.")},
        {"dot dot",
         "..",
         {},
         {},
         mrCancel,
         false,
         QString::fromUtf8("Das Setup wird nicht geladen: der Dateiname \"..\" ist ungültig.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window = std::make_unique<TfmUpdateCheck>();
        QFile::remove(LocalSetup());
        const int requestsBefore = SetupRequests();
        Announce(c.fileName, true, c.digest, c.url);
        confirmation = QMessageBox::Yes;
        const AfterPress after = PressUpdate();
        EXPECT_EQ(after.result, c.result);
        EXPECT_EQ(after.log.last(), c.logLine);
        EXPECT_EQ(SetupRequests() > requestsBefore, c.downloaded);
        EXPECT_EQ(QFile::exists(LocalSetup()), c.downloaded);
        if (c.downloaded) {
            EXPECT_FALSE(QFileInfo(LocalSetup()).permissions() & QFileDevice::ExeOwner)
                << "made executable only after the check";
        }
        EXPECT_FALSE(QFile::exists(marker));
        EXPECT_FALSE(Application::TerminationPending());
    }
    // Give a setup that was started after all the time to leave its marker.
    EXPECT_FALSE(WaitUntil([this] { return QFile::exists(marker); }, std::chrono::seconds(1)));
}

TEST_F(SetupDownloadTest, SecondPressDuringATransferIsRefusedAndTheFirstCompletes) {
    Announce();
    server.SetHandler([this](const HttpRequest& request) {
        HttpResponse response;
        if (request.path == "/setup/Kestrano-Setup.sh") {
            response.body = setup;
            response.delayMs = 400;
        } else {
            response.status = 404;
        }
        return response;
    });
    bool pressedDuringTransfer = false;
    QStringList log;
    EXPECT_EQ(ShowWith([&] {
                  QTimer::singleShot(100, window.get(), [&] {
                      pressedDuringTransfer = window->clDownLoader->IsBusy();
                      window->btnUpdate->click();
                  });
                  window->btnUpdate->click();
                  log = LogLines();
              }),
              mrCancel);
    EXPECT_TRUE(pressedDuringTransfer);
    EXPECT_EQ(log.last(), "Operation is in progress");
    EXPECT_EQ(log.count("Operation is in progress"), 1);
    EXPECT_EQ(ReadFile(LocalSetup()), setup);
    EXPECT_EQ(Boxes().size(), 1);  // one confirmation, for the first transfer
}

}  // namespace
}  // namespace kestrano::test
