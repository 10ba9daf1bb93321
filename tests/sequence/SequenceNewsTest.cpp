// The online sequence's news page in the real sponsor window: a page that loads, one that
// cannot be reached, an address of blanks (read as no address), and the news page after the
// update window.
#include <sys/stat.h>

#include <QFileInfo>
#include <QLabel>

#include "AppFixtures.h"
#include "SequenceFixture.h"
#include "app/Main.h"
#include "core/PdfFixtures.h"
#include "core/PlainUserRights.h"
#include "core/RegistryRoutines.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"

namespace kestrano::test {
namespace {

// Compared character for character with the text of the box that the refused-page case must show.
const QString kNotShown = QStringLiteral("Die Werbung konnte leider nicht angezeigt werden..");

// Picks which address Address() serves in the info answer: a page that loads, a page that is
// refused, or only blanks.
enum class Page { Loads, Refused, Blanks };

// The name becomes the suffix of the test's name through the name lambda of the instantiation, so
// it may hold only letters, digits and underscores.
struct NewsCase {
    const char* name;
    Page page;
};

class NewsPaths : public SequenceTest, public ::testing::WithParamInterface<NewsCase> {
protected:
    // Loads and Refused return the fixture's two pages; Blanks breaks out of the switch and gets
    // three spaces, which is also what any unlisted value would get.
    QString Address() {
        switch (GetParam().page) {
            case Page::Loads:
                return NewsPage();
            case Page::Refused:
                return RefusedNewsPage();
            case Page::Blanks:
                break;
        }
        return QStringLiteral("   ");
    }
};

// Three outcomes: blanks show no modal window and no navigation; a page that loads shows only the
// browser window and is fetched once; a refused page shows the browser window and then one message
// box.
TEST_P(NewsPaths, NewsPageIsShownAndOnlyAPageNotShownIsReported) {
    const bool shown = GetParam().page == Page::Loads;
    // The INI reader drops the blanks around a value, so blanks are no address at all.
    const bool none = GetParam().page == Page::Blanks;
    // Every case serves the same build, and only the NewsUrl value changes, so any difference in
    // outcome comes from the address alone.
    ServeInfo("Build=1600\r\nNewsUrl=" + Address().toUtf8() + "\r\n");
    EXPECT_EQ(RunProgram(), 0);
    if (none) {
        EXPECT_TRUE(ModalClasses().isEmpty()) << ModalClasses().join(' ').toStdString();
    } else if (shown) {
        EXPECT_EQ(ModalClasses(), QStringList{"TWebBrowserFm"});
        EXPECT_EQ(NewsRequests(), 1);
    } else {
        // ASSERT rather than EXPECT: if the list differs, the test stops before Boxes()[0] is
        // read.
        ASSERT_EQ(ModalClasses(), QStringList({"TWebBrowserFm", "QMessageBox"}));
        const SeenModal box = Boxes()[0];
        EXPECT_EQ(box.text, kNotShown);
        EXPECT_EQ(box.title, QStringLiteral("Kestrano x64"));
        EXPECT_EQ(box.icon, QMessageBox::NoIcon);
        EXPECT_EQ(box.buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ok});
    }
    // Even the refused page is navigated to once; only the blanks case never starts a navigation.
    EXPECT_EQ(browserNavigations, none ? 0 : 1);
    ExpectOnTopInPlace();
    // The drag panel stays visible unless the page was refused; the drop test below covers that
    // hidden state.
    EXPECT_EQ(after.dragPanelVisible, shown || none);
    EXPECT_FALSE(after.terminationPending);
}

INSTANTIATE_TEST_SUITE_P(Sponsor, NewsPaths,
                         ::testing::Values(NewsCase{"PageThatLoads", Page::Loads},
                                           NewsCase{"RefusedPage", Page::Refused},
                                           NewsCase{"AddressOfBlanks", Page::Blanks}),
                         [](const ::testing::TestParamInfo<NewsCase>& row) {
                             return row.param.name;
                         });

using SequenceNews = SequenceTest;

TEST_F(SequenceNews, AStoreThatCannotBeWrittenLeavesTheSequenceToRunQuietly) {
    // A store from an earlier run, in a settings folder that the user cannot write to.
    WriteRegInteger(RootKey::CurrentUser, QStringLiteral("Software\\Velquist\\Kestrano\\Version"),
                    QStringLiteral("LastLook"), 1);
    const QByteArray file = QFile::encodeName(Registry::StoreFilePath());
    const QByteArray folder =
        QFile::encodeName(QFileInfo(Registry::StoreFilePath()).absolutePath());
    const QByteArray before = ReadFile(Registry::StoreFilePath());
    // ASSERT stops the test before the run if either mode cannot be set. The file becomes
    // read-only, and the folder cannot take new files.
    ASSERT_EQ(chmod(file.constData(), 0444), 0);
    ASSERT_EQ(chmod(folder.constData(), 0555), 0);
    ServeInfo("Build=1600\r\nNewsUrl=" + NewsPage().toUtf8() + "\r\n");
    int exitCode = -1;
    {
        // The object lives only for the run: its scope closes before the modes are put back below.
        const PlainUserRights plainUser;
        exitCode = RunProgram();
    }
    // The modes are restored without checks, before any expectation can fail, so that the store
    // can be changed and removed after the test.
    chmod(folder.constData(), 0755);
    chmod(file.constData(), 0644);

    // No error box: the check, the news page and the topmost window follow as always.
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(ModalClasses(), QStringList{"TWebBrowserFm"});
    EXPECT_EQ(InfoRequests(), 1);
    EXPECT_EQ(NewsRequests(), 1);
    ExpectOnTopInPlace();
    // The store's bytes must match those read before the run: nothing was written to it.
    EXPECT_EQ(ReadFile(Registry::StoreFilePath()), before);
}

TEST_F(SequenceNews, UpdateWindowClosedByCancelIsFollowedByTheNewsPage) {
    ServeInfo("Build=1601\r\nVersion=1.7\r\nNewsUrl=" + NewsPage().toUtf8() + "\r\n");
    EXPECT_EQ(RunProgram(), 0);
    // The update window comes first, then the browser window; the news page is not dropped after
    // the update step.
    EXPECT_EQ(ModalClasses(), QStringList({"TfmUpdateCheck", "TWebBrowserFm"}));
    EXPECT_EQ(browserNavigations, 1);
    ExpectOnTopInPlace();
    EXPECT_TRUE(after.dragPanelVisible);
}

// A refused news page leaves the drag panel hidden, while drops are still accepted; the hook
// checks that a dropped PDF is processed and that the panel returns.
TEST_F(SequenceNews, WithoutDropPanelTheWindowStillTakesAPdfAndThePanelIsBackAfterTheJob) {
    ServeInfo("Build=1600\r\nNewsUrl=" + RefusedNewsPage().toUtf8() + "\r\n");
    const QString source = dir.filePath(QStringLiteral("after.pdf"));
    WritePdf(source, {});
    bool accepted = false;
    bool panelBackAfterJob = false;
    // The hook waits until ScanTask() is null, that is, until the job has finished, then reads the
    // panel's state and closes the window itself so that the run can end.
    afterSequence = [&] {
        accepted = DropFiles(*MainFm, {source});
        EXPECT_TRUE(WaitUntil([] { return !MainFm->ScanTask(); }));
        panelBackAfterJob = MainFm->DragPanel->isVisible();
        MainFm->close();
    };
    EXPECT_EQ(RunProgram(), 0);
    // The one box is the not-shown message from the refused page.
    EXPECT_EQ(Boxes().size(), 1);
    EXPECT_FALSE(after.dragPanelVisible);
    EXPECT_TRUE(after.acceptDrops);
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(panelBackAfterJob);
    // The job's output lies beside the source, with "_NEW" added to the name: after.pdf gives
    // after_NEW.pdf.
    EXPECT_TRUE(QpdfCheckPasses(dir.filePath(QStringLiteral("after_NEW.pdf"))));
}

}  // namespace
}  // namespace kestrano::test
