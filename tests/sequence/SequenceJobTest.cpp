// A PDF dropped while the silent check waits for a slow answer starts its job at once, and the
// job's messages reach the caption while the update window or the sponsor window is open.
#include "AppFixtures.h"
#include "SequenceFixture.h"
#include "app/Main.h"
#include "core/PdfFixtures.h"
#include "online/UpdateCheck.h"
#include "platform/HttpClient.h"

namespace kestrano::test {
namespace {

// The answer comes late enough for a drop during the check, and the job (about 2.5 s here) takes
// much longer than the rest of the check, so that it ends while the window is open.
constexpr int kSlowAnswerMs = 300;
constexpr int kContentMegabytes = 24;

struct JobCase {
    const char* name;
    bool newerBuild;  // the update window opens; otherwise the sponsor window does
};

class JobDuringSequence : public SequenceTest, public ::testing::WithParamInterface<JobCase> {};

TEST_P(JobDuringSequence, DroppedDuringTheCheckRunsAtOnceAndReportsWhileTheWindowIsOpen) {
    const bool update = GetParam().newerBuild;
    ServeInfo(update ? QByteArray("Build=1601\r\nVersion=1.7\r\n")
                     : "Build=1600\r\nNewsUrl=" + NewsPage().toUtf8() + "\r\n",
              kSlowAnswerMs);
    const QString source = dir.filePath(QStringLiteral("heavy.pdf"));
    WriteLongJobPdf(source, kContentMegabytes);

    bool dropped = false;
    bool accepted = false;
    bool startedDuringCheck = false;
    onPoll = [&] {
        if (!dropped && !fmUpdateCheck->ipwHTTP->Idle()) {
            dropped = true;
            accepted = DropFiles(*MainFm, {source});
            startedDuringCheck = MainFm->ScanTask() && !fmUpdateCheck->ipwHTTP->Idle();
        }
    };
    // The window stays open until the job has ended.
    std::optional<bool> runningWhenOpened;
    const auto closeWhenJobEnded = [&] {
        if (!runningWhenOpened) {
            runningWhenOpened = MainFm->ScanTask() != nullptr;
        }
        return !MainFm->ScanTask() && (update || browserNavigations > 0);
    };
    (update ? closeUpdateWhen : closeSponsorWhen) = closeWhenJobEnded;

    EXPECT_EQ(RunProgram(), 0);
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(startedDuringCheck);
    EXPECT_EQ(ModalClasses(), QStringList{update ? "TfmUpdateCheck" : "TWebBrowserFm"});
    ASSERT_TRUE(runningWhenOpened.has_value());
    ASSERT_TRUE(*runningWhenOpened) << "the job ended before the window opened: a bigger PDF "
                                       "is needed";
    ASSERT_EQ(captions.size(), 2);
    EXPECT_EQ(captions[0].text, QStringLiteral("heavy.pdf"));
    EXPECT_FALSE(captions[0].updateWindowOpen || captions[0].sponsorWindowOpen);
    EXPECT_EQ(captions[1].text, QStringLiteral("Fertig"));
    EXPECT_EQ(captions[1].updateWindowOpen, update);
    EXPECT_EQ(captions[1].sponsorWindowOpen, !update);
    ExpectOnTopInPlace();
    EXPECT_TRUE(after.dragPanelVisible);
    EXPECT_TRUE(QpdfCheckPasses(dir.filePath(QStringLiteral("heavy_NEW.pdf"))));
}

INSTANTIATE_TEST_SUITE_P(Sequence, JobDuringSequence,
                         ::testing::Values(JobCase{"UpdateWindow", true},
                                           JobCase{"SponsorWindow", false}),
                         [](const ::testing::TestParamInfo<JobCase>& row) {
                             return row.param.name;
                         });

}  // namespace
}  // namespace kestrano::test
