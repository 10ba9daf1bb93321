// The update button: the update page, and the download, check and start of a new setup from a
// real HTTPS server.
#include <QAction>
#include <QCryptographicHash>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "UpdateWindowFixture.h"
#include "platform/Application.h"

namespace kestrano::test {
namespace {

// Tests the update button of the update window against an HTTPS test server. Depending on the
// information file, the button opens an update page, does nothing, or downloads the announced
// setup, checks it and asks for confirmation. A Yes starts the setup and requests the program's
// end. The fixture builds a setup script that creates a marker file when it runs, so a test can
// tell whether the setup was started. Announce serves both the script and an information file
// naming it, then runs one check before the button is pressed. Each test reads the outcome from
// the press result, the log, the boxes the watcher saw, the server's request count and the
// temporary folder.
class SetupDownloadTest : public UpdateWindowTest {
protected:
    void SetUp() override {
        UpdateWindowTest::SetUp();
        // The marker lives in the fixture's own temporary folder, so it goes away with the fixture
        // and cannot be left over from another test.
        marker = scratch.filePath("setup-ran");
        // The setup: a script that leaves a marker file, padded so that it comes in blocks.
        setup = "#!/bin/sh\n: > '" + marker.toUtf8() + "'\n" + QByteArray(200000, '#') + '\n';
    }

    // Serves the setup and an information file that announces it.
    void Announce(const QByteArray& fileName = "Kestrano-Setup.sh", bool ranges = true,
                  QByteArray digest = {}, QByteArray url = {}) {
        HttpResponse response;
        response.body = setup;
        // Whether the server answers range requests; the start test runs the download both ways.
        response.acceptRanges = ranges;
        server.Route("/setup/Kestrano-Setup.sh", response);
        // An empty digest means the true SHA-256 of the setup in hex. A test passes its own digest
        // to make the check fail.
        if (digest.isEmpty()) {
            digest = QCryptographicHash::hash(setup, QCryptographicHash::Sha256).toHex();
        }
        // An empty url means this server's setup route; a test passes another address to be
        // refused before loading.
        if (url.isEmpty()) {
            url = server.Url("/setup/Kestrano-Setup.sh").toUtf8();
        }
        ServeInfo("Build=1601\nVersion=1.7\nDownLoadUrl=" + url + "\nFileName=" + fileName +
                  "\nSHA256=" + digest + "\n");
        // The check must read the file, so the button starts with the announced values. A failed
        // ASSERT here only leaves the helper, and the calling test goes on.
        ASSERT_EQ(window->ShowEx(true), TfmUpdateCheck::crRead);
    }

    // The download is stored in the temp directory under the announced file name.
    QString LocalSetup() const { return GetTempDir() + "/Kestrano-Setup.sh"; }
    // Counts every request for the setup path. Tests only compare it with zero or with an earlier
    // count, since a download may take more than one request.
    int SetupRequests() const { return RequestsFor("/setup/Kestrano-Setup.sh"); }

    QTemporaryDir scratch;
    QString marker;
    // A shell script followed by 200000 '#' characters, large enough to arrive in several blocks.
    QByteArray setup;
};

// An UpPage wins over the FileName and DownLoadUrl given with it. The page is opened, the window
// stays open and the setup is never requested.
TEST_F(SetupDownloadTest, UpdatePageIsOpenedAndNothingDownloaded) {
    ServeInfo(
        "Build=1601\nUpPage=https://page.example/update?from=1600&lang=de\n"
        "FileName=Kestrano-Setup.sh\nDownLoadUrl=" +
        server.Url("/setup/Kestrano-Setup.sh").toUtf8() + "\n");
    ASSERT_EQ(window->ShowEx(true), TfmUpdateCheck::crRead);
    const AfterPress after = PressUpdate();
    EXPECT_EQ(after.result, mrCancel);
    EXPECT_TRUE(after.open);
    // The page may be opened after the press has returned, so the test waits for it.
    EXPECT_TRUE(WaitUntil([this] { return !Opened().isEmpty(); }));
    EXPECT_EQ(Opened(), QStringList({"https://page.example/update?from=1600&lang=de"}));
    EXPECT_EQ(SetupRequests(), 0);
    EXPECT_TRUE(Boxes().isEmpty());
}

// A file address as update page cannot be opened. The shell's error number is shown in one
// critical box and nothing counts as opened.
TEST_F(SetupDownloadTest, UpdatePageThatCannotBeOpenedShowsTheShellError) {
    ServeInfo("Build=1601\nUpPage=file:///etc/passwd\n");
    ASSERT_EQ(window->ShowEx(true), TfmUpdateCheck::crRead);
    const AfterPress after = PressUpdate();
    EXPECT_EQ(after.result, mrCancel);
    EXPECT_TRUE(after.open);
    ASSERT_EQ(Boxes().size(), 1);
    EXPECT_EQ(Boxes()[0].text, "Shell execute error #31");
    EXPECT_EQ(Boxes()[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(Opened().isEmpty());
}

// Without UpPage and FileName the press changes neither the log nor the label, shows no box and
// sends no request.
TEST_F(SetupDownloadTest, WithoutPageAndFileNameTheButtonDoesNothingVisible) {
    ServeInfo("Build=1601\nVersion=1.7\nDownLoadUrl=" +
              server.Url("/setup/Kestrano-Setup.sh").toUtf8() + "\n");
    ASSERT_EQ(window->ShowEx(true), TfmUpdateCheck::crRead);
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
    // The same run with and without range support on the server.
    for (const bool ranges : {true, false}) {
        SCOPED_TRACE(ranges ? "with ranges" : "without ranges");
        // Removes the marker from the previous pass so that only this pass's start counts.
        QFile::remove(marker);
        window = std::make_unique<TfmUpdateCheck>();
        Announce("Kestrano-Setup.sh", ranges);
        // An older local setup is in place. The check at the end of the pass shows that the
        // download replaces it.
        WriteFile(LocalSetup(), "an older setup");
        confirmation = QMessageBox::Yes;
        // Yes to the confirmation gives mrOk, and termination is requested while the setup is
        // started.
        EXPECT_EQ(PressUpdate().result, mrOk);
        EXPECT_GE(sinceConfirmed.elapsed(), 100);
        EXPECT_TRUE(Application::TerminationPending());
        EXPECT_TRUE(WaitUntil([this] { return QFile::exists(marker); }));
        EXPECT_EQ(ReadFile(LocalSetup()), setup);
        ASSERT_EQ(Boxes().size(), 1);
        // The confirmation is the only box of a good run. It has no text and offers just Yes and
        // No.
        EXPECT_TRUE(Boxes()[0].text.isEmpty()) << "the confirmation has no text";
        EXPECT_EQ(Boxes()[0].buttons,
                  QList<QMessageBox::StandardButton>({QMessageBox::Yes, QMessageBox::No}));
        const HttpRequest request = server.Requests().last();
        // The setup request's user agent embeds the server's host and port.
        EXPECT_EQ(request.headers.value("user-agent"),
                  "Mozilla/4.0 (" + server.HostAndPort().toUtf8() + ")");
        Application::instance()->Run();  // clears the request for the next case
        // Rebuilds the watcher for the next pass. It answers only message boxes, pressing whatever
        // confirmation holds at that moment.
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
    // Both presses happen in the shown window. Between them the local file is overwritten, so
    // finding the setup at the end proves that the second press downloaded it again.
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
    // More requests after the second press than after the first, so nothing was reused.
    EXPECT_GT(SetupRequests(), requestsAfterFirst);
    EXPECT_EQ(ReadFile(LocalSetup()), setup);
    EXPECT_FALSE(QFile::exists(marker));
    // Neither confirmation was answered with Yes: no marker and no termination.
    EXPECT_EQ(Boxes().size(), 2);  // the two confirmations
    EXPECT_FALSE(Application::TerminationPending());
}

// A 404 for the setup gives one or more error boxes, then an "Error" box repeating them, then the
// confirmation.
TEST_F(SetupDownloadTest, FailedTransferShowsEachErrorThenTheErrorBoxThenTheConfirmation) {
    Announce();
    HttpResponse missing;
    missing.status = 404;
    server.Route("/setup/Kestrano-Setup.sh", missing);
    confirmation = QMessageBox::Yes;
    EXPECT_EQ(PressUpdate().result, mrCancel);
    const QList<SeenModal> boxes = Boxes();
    // At least one error box, the "Error" box and the confirmation. With one error that is exactly
    // three boxes.
    ASSERT_GE(boxes.size(), 3);
    QStringList errors;
    // All boxes but the last two are the individual errors, each with the program's title and only
    // Ok.
    for (qsizetype i = 0; i < boxes.size() - 2; ++i) {
        EXPECT_EQ(boxes[i].title, Application::Title());
        EXPECT_EQ(boxes[i].buttons, QList<QMessageBox::StandardButton>({QMessageBox::Ok}));
        errors << boxes[i].text;
    }
    const SeenModal& errorBox = boxes[boxes.size() - 2];
    EXPECT_EQ(errorBox.title, "Error");
    // The "Error" box lists the error texts in order, one per line.
    EXPECT_EQ(errorBox.text, errors.join('\n'));
    EXPECT_EQ(errorBox.icon, QMessageBox::NoIcon);
    // The confirmation still asks even though the transfer failed. The result is mrCancel, no file
    // is left and no end is requested.
    EXPECT_TRUE(boxes.last().buttons.contains(QMessageBox::Yes));
    EXPECT_TRUE(boxes.last().text.isEmpty());
    EXPECT_FALSE(QFile::exists(LocalSetup()));
    EXPECT_FALSE(Application::TerminationPending());
}

// Each case breaks one check. A wrong or absent digest is found only after the download. A plain
// http address or a file name leaving the temp directory is refused before anything is loaded.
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
    // A well-formed hex digest of other content, so only the value differs.
    const QByteArray wrong = QCryptographicHash::hash("other", QCryptographicHash::Sha256).toHex();
    const QString notStarted = QString::fromUtf8("Das Setup wird nicht gestartet: ");
    // The digest of the second case is a single blank. It is not empty, so Announce keeps it, and
    // it counts as no digest.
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
    // Set so that the refusal box's title can be checked against it.
    Application::SetTitle("Kestrano x64");
    bool visibleAtRefusal = false;
    // Notes whether the window is still visible when the critical refusal box appears. It answers
    // confirmations with Yes and every other box with Ok.
    watcher = std::make_unique<ModalWatcher>([&](QWidget* modal, const SeenModal& seen) {
        if (seen.icon == QMessageBox::Critical) {
            visibleAtRefusal = window->isVisible();
        }
        ModalWatcher::Press(seen.buttons.contains(QMessageBox::Yes) ? QMessageBox::Yes
                                                                    : QMessageBox::Ok)(modal, seen);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        visibleAtRefusal = false;
        window = std::make_unique<TfmUpdateCheck>();
        // Removes the file of the earlier case, so its existence reflects only this case.
        QFile::remove(LocalSetup());
        const int requestsBefore = SetupRequests();
        Announce(c.fileName, true, c.digest, c.url);
        confirmation = QMessageBox::Yes;
        const AfterPress after = PressUpdate();
        EXPECT_EQ(after.result, c.result);
        // The reason for the refusal is the last log line in every case.
        EXPECT_EQ(after.log.last(), c.logLine);
        if (c.downloaded) {
            // The refusal is shown before the window closes.
            ASSERT_FALSE(Boxes().isEmpty());
            const SeenModal box = Boxes().last();
            EXPECT_EQ(box.text, c.logLine);
            EXPECT_EQ(box.title, "Kestrano x64");
            EXPECT_EQ(box.icon, QMessageBox::Critical);
            EXPECT_TRUE(visibleAtRefusal);
        }
        // Requests were made only in the cases refused after the download.
        EXPECT_EQ(SetupRequests() > requestsBefore, c.downloaded);
        EXPECT_EQ(QFile::exists(LocalSetup()), c.downloaded);
        if (c.downloaded) {
            // A downloaded setup that fails its check keeps no owner execute bit.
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
    // The setup answers after 400 ms; every other path answers 404.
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
                  // Fires 100 ms into the first transfer. It records that the downloader is busy
                  // and presses the button again.
                  QTimer::singleShot(100, window.get(), [&] {
                      pressedDuringTransfer = window->clDownLoader->IsBusy();
                      window->btnUpdate->click();
                  });
                  // The first press returns only after its transfer. The refusal of the second
                  // press is then the last log line.
                  window->btnUpdate->click();
                  log = LogLines();
              }),
              mrCancel);
    EXPECT_TRUE(pressedDuringTransfer);
    EXPECT_EQ(log.last(), "Operation is in progress");
    EXPECT_EQ(log.count("Operation is in progress"), 1);
    EXPECT_EQ(ReadFile(LocalSetup()), setup);
    // The refused press asks nothing. Only the first transfer reaches its confirmation.
    EXPECT_EQ(Boxes().size(), 1);  // one confirmation, for the first transfer
}

TEST_F(SetupDownloadTest, CloseRequestedDuringATransferWaitsForTheConfirmation) {
    Announce();
    HttpResponse slow;
    slow.body = setup;
    // The body comes 8192 bytes every 20 ms. For about 200000 bytes that is some 25 pieces,
    // roughly half a second.
    slow.bodyMode = HttpResponse::Body::Trickle;
    slow.trickleBytes = 8192;
    slow.trickleMs = 20;  // about half a second
    server.Route("/setup/Kestrano-Setup.sh", slow);
    struct Case {
        const char* name;
        std::function<void(TfmUpdateCheck&)> close;
        QMessageBox::StandardButton answer;
        int result;
    };
    // Three ways to ask for the close: the cancel button, Escape and Ctrl+Q.
    const auto cancel = [](TfmUpdateCheck& w) { QTest::mouseClick(w.btnCancel, Qt::LeftButton); };
    const auto escape = [](TfmUpdateCheck& w) { QTest::keyClick(&w, Qt::Key_Escape); };
    const auto ctrlQ = [](TfmUpdateCheck& w) {
        QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier);
    };
    // Every close request waits for the confirmation. Only Yes ends with mrOk, a started setup and
    // a requested end.
    const Case cases[] = {
        {"Abbrechen, then No", cancel, QMessageBox::No, mrCancel},
        {"Escape, then No", escape, QMessageBox::No, mrCancel},
        {"Ctrl+Q, then No", ctrlQ, QMessageBox::No, mrCancel},
        {"Ctrl+Q, then Yes", ctrlQ, QMessageBox::Yes, mrOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool visibleAfterClose = false;
        bool visibleAtConfirmation = false;
        bool transferRan = false;
        // Records the window's visibility when the confirmation appears and answers it with the
        // case's button; other boxes get Ok.
        watcher = std::make_unique<ModalWatcher>([&](QWidget* modal, const SeenModal& seen) {
            if (seen.buttons.contains(QMessageBox::Yes)) {
                visibleAtConfirmation = window->isVisible();
            }
            ModalWatcher::Press(
                seen.buttons.contains(QMessageBox::Yes) ? c.answer : QMessageBox::Ok)(modal, seen);
        });
        EXPECT_EQ(ShowWith([&] {
                      // 150 ms into the transfer the window is activated, since key presses reach
                      // the active window only.
                      QTimer::singleShot(150, window.get(), [&] {
                          transferRan = window->clDownLoader->IsBusy();
                          window->activateWindow();
                          EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
                          c.close(*window);
                          visibleAfterClose = window->isVisible();
                      });
                      window->btnUpdate->click();
                  }),
                  c.result);
        EXPECT_TRUE(transferRan);
        // The close request did not hide the window while the transfer was running.
        EXPECT_TRUE(visibleAfterClose) << "the transfer goes on in the shown window";
        EXPECT_TRUE(visibleAtConfirmation);
        EXPECT_EQ(ReadFile(LocalSetup()), setup);
        // The setup ran only when the confirmation was answered with Yes.
        EXPECT_EQ(QFile::exists(marker), c.result == mrOk);
        EXPECT_EQ(Application::TerminationPending(), c.result == mrOk);
        if (Application::TerminationPending()) {
            Application::instance()->Run();  // clears the request for the next case
        }
    }
}

TEST_F(SetupDownloadTest, EndlessSetupEndsAtTheSizeLimitWithMemoryBoundedAndNoFile) {
    Announce();
    // A second server on its own thread sends an endless body.
    HttpsTestServer endless;
    HttpResponse response;
    response.bodyMode = HttpResponse::Body::Endless;
    endless.Route("/setup/Kestrano-Setup.sh", response);
    endless.RunOnOwnThread();
    // Replaces the information file so that the download goes to the endless server; the digest is
    // never reached.
    ServeInfo("Build=1601\nDownLoadUrl=" + endless.Url("/setup/Kestrano-Setup.sh").toUtf8() +
              "\nFileName=Kestrano-Setup.sh\nSHA256=00\n");
    ASSERT_EQ(window->ShowEx(true), TfmUpdateCheck::crRead);
    // The size limit is set after the check and before the press, so it holds for this transfer.
    window->clDownLoader->SetMaxFileSize(qint64(64) * 1024 * 1024);
    confirmation = QMessageBox::Yes;

    // Resident memory is sampled every 10 ms during the press to find its peak.
    const qint64 before = ResidentKiB();
    qint64 peak = before;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { peak = std::max(peak, ResidentKiB()); });
    sampler.start(10);
    EXPECT_EQ(PressUpdate().result, mrCancel);
    sampler.stop();

    if (kResidentMemoryIsMeaningful) {
        // The growth must stay under 48 MiB while 64 MiB are received, so the body cannot be held
        // in memory whole. The check runs only where resident memory can be measured.
        EXPECT_LT(peak - before, 48 * 1024) << "KiB more than before the transfer";
    }
    QStringList texts;
    for (const SeenModal& box : Boxes()) {
        texts << box.text;
    }
    // One error box, the "Error" box with the same text, and the empty confirmation.
    ASSERT_EQ(texts.size(), 3) << texts.join(" | ").toStdString();
    EXPECT_EQ(texts[0], "The file is larger than 64 MB");
    EXPECT_EQ(texts[1], "The file is larger than 64 MB");  // the "Error" box
    EXPECT_EQ(texts[2], "");                               // the confirmation
    EXPECT_TRUE(TempFiles("Kestrano-Setup.sh").isEmpty());
    // The wildcard also catches any partial file with a suffix.
    EXPECT_TRUE(TempFiles("Kestrano-Setup.sh*").isEmpty()) << "no part of it either";
    EXPECT_FALSE(Application::TerminationPending());
}

TEST_F(SetupDownloadTest, StalledDownloadSaysTheServerDidNotAnswerInTime) {
    Announce();
    HttpResponse stalled;
    stalled.body = setup;
    // The server sends nothing more, and the downloader gives up after 500 ms.
    stalled.bodyMode = HttpResponse::Body::Stalled;
    server.Route("/setup/Kestrano-Setup.sh", stalled);
    window->clDownLoader->SetTimeoutMs(500);
    EXPECT_EQ(PressUpdate().result, mrCancel);
    const QList<SeenModal> boxes = Boxes();
    // The timeout error, the "Error" box repeating it, and the confirmation.
    ASSERT_EQ(boxes.size(), 3);
    EXPECT_EQ(boxes[0].text, "The server did not answer in time");
    EXPECT_EQ(boxes[1].title, "Error");
    EXPECT_EQ(boxes[1].text, "The server did not answer in time");
    EXPECT_FALSE(QFile::exists(LocalSetup()));
}

// Blanks and tabs around keys and values are ignored. An UpPage of only a blank counts as absent,
// so the button downloads and starts the setup instead of opening a page.
TEST_F(SetupDownloadTest, BlanksAroundTheValuesDoNotCount) {
    HttpResponse response;
    response.body = setup;
    server.Route("/setup/Kestrano-Setup.sh", response);
    ServeInfo("Build = 1601 \nUpPage= \nDownLoadUrl = " +
              server.Url("/setup/Kestrano-Setup.sh").toUtf8() +
              " \nFileName =\tKestrano-Setup.sh \nSHA256 = " +
              QCryptographicHash::hash(setup, QCryptographicHash::Sha256).toHex() + "\t\n");
    ASSERT_EQ(window->ShowEx(true), TfmUpdateCheck::crRead);
    confirmation = QMessageBox::Yes;
    EXPECT_EQ(PressUpdate().result, mrOk);
    EXPECT_TRUE(Opened().isEmpty());
    EXPECT_TRUE(WaitUntil([this] { return QFile::exists(marker); }));
    EXPECT_EQ(ReadFile(LocalSetup()), setup);
}

}  // namespace
}  // namespace kestrano::test
