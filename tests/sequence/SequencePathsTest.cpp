// The online sequence's paths that end without the news page: a check that fails, a check that
// reads nothing or no news, a newer build with the update window closed or a setup started, and
// a step that raises.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QWindow>

#include "SequenceFixture.h"
#include "app/Main.h"
#include "platform/Application.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"

namespace kestrano::test {
namespace {

using SequencePaths = SequenceTest;

TEST_F(SequencePaths, FailedFetchShowsTheMessageTurnsTopmostAndTheProgramEnds) {
    const QString host = HttpsTestServer::RefusingHostAndPort();
    qputenv("KESTRANO_HOST", host.toUtf8());
    // The program ends by itself: nobody closes its window.
    EXPECT_EQ(RunProgram(), 0);
    EXPECT_TRUE(windowsMadeHidden);
    EXPECT_EQ(timerInterval, 2200);
    ASSERT_EQ(ModalClasses(), QStringList{"QMessageBox"});
    EXPECT_EQ(Boxes()[0].text, QStringLiteral("Versuche es später noch einmal, der Internetzugang "
                                              "zu %1 ist im Moment nicht möglich.")
                                   .arg(host));
    ExpectOnTopInPlace();
    EXPECT_TRUE(after.terminationPending);
    EXPECT_TRUE(after.dragPanelVisible);
}

// Paths where the check ends quietly without a news page: nothing is shown, the window turns
// topmost and the program runs on.
struct QuietCase {
    const char* name;
    QByteArray body;
};

class QuietPaths : public SequenceTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietPaths, NothingIsShownAndTheWindowTurnsTopmostAndRunsOn) {
    HttpResponse info;
    info.body = GetParam().body;
    site.Route(QStringLiteral("/info2/Kestrano.info"), info);
    EXPECT_EQ(RunProgram(), 0);
    EXPECT_TRUE(ModalClasses().isEmpty()) << ModalClasses().join(", ").toStdString();
    EXPECT_EQ(InfoRequests(), 1);
    ExpectOnTopInPlace();
    EXPECT_FALSE(after.terminationPending);
    EXPECT_TRUE(after.dragPanelVisible);
    EXPECT_FALSE(browserCreated);
}

INSTANTIATE_TEST_SUITE_P(
    Check, QuietPaths,
    ::testing::Values(QuietCase{"AnswerWithoutBody", ""},
                      QuietCase{"NoNewerBuildNoNews",
                                "[Kestrano 1.0]\r\nBuild=1600\r\nNewsUrl=\r\n"},
                      QuietCase{"PageWithoutTheSection", "<html><body>Not here</body></html>"}),
    [](const ::testing::TestParamInfo<QuietCase>& row) { return row.param.name; });

TEST_F(SequencePaths, NewerBuildShowsTheUpdateWindowAndCancelGoesOn) {
    ServeInfo("Build=1601\r\nVersion=1.7\r\nUpdateMsg=Neu\r\n");
    EXPECT_EQ(RunProgram(), 0);
    EXPECT_EQ(ModalClasses(), QStringList{"TfmUpdateCheck"});
    ExpectOnTopInPlace();
    EXPECT_FALSE(after.terminationPending);
    EXPECT_TRUE(after.dragPanelVisible);
}

TEST_F(SequencePaths, SetupStartedReturnsAtOnceWithoutNewsPageOrTopmostAndTheProgramEnds) {
    const QString marker = dir.filePath(QStringLiteral("setup-ran"));
    HttpResponse setup;
    setup.body = "#!/bin/sh\n: > '" + QFile::encodeName(marker) + "'\n";
    site.Route(QStringLiteral("/setup/Kestrano-Setup.sh"), setup);
    ServeInfo("Build=1601\r\nVersion=1.7\r\nDownLoadUrl=" +
              site.Url(QStringLiteral("/setup/Kestrano-Setup.sh")).toUtf8() +
              "\r\nFileName=Kestrano-Setup.sh\r\nSHA256=" +
              QCryptographicHash::hash(setup.body, QCryptographicHash::Sha256).toHex() +
              "\r\nNewsUrl=" + NewsPage().toUtf8() + "\r\n");
    pressUpdate = true;
    // The program ends by itself: nobody closes its window.
    EXPECT_EQ(RunProgram(), 0);
    // The update window, then the confirmation.
    EXPECT_EQ(ModalClasses(), QStringList({"TfmUpdateCheck", "QMessageBox"}));
    EXPECT_TRUE(WaitUntil([&] { return QFileInfo::exists(marker); }));
    EXPECT_TRUE(after.returned);
    EXPECT_TRUE(after.terminationPending);
    EXPECT_FALSE(after.stayOnTop);
    EXPECT_FALSE(browserCreated);
    EXPECT_EQ(NewsRequests(), 0);
}

TEST_F(SequencePaths, StepThatRaisesIsShownEndsTheSequenceAndItIsNeverTriedAgain) {
    // The day of the check cannot be recorded: the key exists, but the store cannot be locked
    // for the change, so the write raises before the request.
    const QString folder = QFileInfo(Registry::StoreFilePath()).absolutePath();
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile store(Registry::StoreFilePath());
    ASSERT_TRUE(store.open(QIODevice::WriteOnly));
    store.write("[HKEY_CURRENT_USER\\Software\\Velquist\\Kestrano\\Version]\n");
    store.close();
    const QString lock = folder + QStringLiteral("/registry.lock");
    QFile::remove(lock);
    ASSERT_TRUE(QDir().mkpath(lock));
    ServeInfo("Build=1601\r\nNewsUrl=" + NewsPage().toUtf8() + "\r\n");

    // Once the error has been shown, the program runs on for three more timer intervals.
    bool closing = false;
    bool topmostAtEnd = true;
    bool timerActiveAtEnd = true;
    onPoll = [&] {
        if (!closing && !Boxes().isEmpty()) {
            closing = true;
            QTimer::singleShot(3 * 2200, MainFm, [&] {
                topmostAtEnd = MainFm->windowHandle()->flags() & Qt::WindowStaysOnTopHint;
                timerActiveAtEnd = MainFm->WebTimer->isActive();
                MainFm->close();
            });
        }
    };
    EXPECT_EQ(RunProgram(), 0);
    QDir(lock).removeRecursively();
    QFile::remove(Registry::StoreFilePath());

    ASSERT_EQ(ModalClasses(), QStringList{"QMessageBox"});
    const SeenModal box = Boxes()[0];
    EXPECT_EQ(box.text, QStringLiteral("Fehler beim Setzen der Daten für 'LastLook'"));
    EXPECT_EQ(box.title, QStringLiteral("Kestrano x64"));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_FALSE(after.returned);
    EXPECT_FALSE(topmostAtEnd);
    EXPECT_FALSE(timerActiveAtEnd);
    EXPECT_EQ(InfoRequests(), 0);
    EXPECT_FALSE(browserCreated);
}

}  // namespace
}  // namespace kestrano::test
