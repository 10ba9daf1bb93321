// The sponsor window when the browser module cannot be loaded (the test points the program at a
// module file that does not exist), and what the browser's reports do to the window's result.
// Lost connections and the other reports cannot be caused here, so the table feeds them to the
// window's handlers while the window is shown.
#include <QFile>
#include <QMessageBox>
#include <variant>
#include <vector>

#include "SponsorWindowFixture.h"
#include "platform/BrowserHost.h"
#include "support/ModalWatcher.h"

namespace kestrano::test {

namespace {

const QString kRuntimeMissingText = QStringLiteral(
    "Could not find Edge installation. Do you have a version installed that's compatible with "
    "this WebView2 SDK version?");
const QString kRuntimeMissingCaption = QStringLiteral("Edge initialisation error");

// Answers message boxes and leaves the sponsor window to the test.
ModalWatcher::Answer AnswerBoxesOnly() {
    return [](QWidget* modal, const SeenModal& seen) {
        if (qobject_cast<QMessageBox*>(modal)) {
            ModalWatcher::Press(QMessageBox::Ok)(modal, seen);
        }
    };
}

QList<SeenModal> Boxes(const ModalWatcher& watcher) {
    QList<SeenModal> boxes;
    for (const SeenModal& seen : watcher.Seen()) {
        if (seen.className == QLatin1String("QMessageBox")) {
            boxes << seen;
        }
    }
    return boxes;
}

}  // namespace

using SponsorWindowWithoutModule = SponsorWindowTest;

TEST_F(SponsorWindowWithoutModule, MissingModuleFailsQuietly) {
    ASSERT_FALSE(QFile::exists(BrowserHost::ModulePath()));
    ModalWatcher watcher(AnswerBoxesOnly());
    const int result =
        ShowWhile(QStringLiteral("http://127.0.0.1:9/news.html"), [&] { fm->done(mrCancel); });

    EXPECT_EQ(result, mrCancel);
    // Reported once, during the navigation call, before the window was shown.
    EXPECT_EQ(creations, QList<qint32>{kBrowserFailed});
    EXPECT_EQ(createdWhileShown, QList<bool>{false});
    EXPECT_TRUE(navigations.isEmpty());
    EXPECT_TRUE(Boxes(watcher).isEmpty());
    EXPECT_TRUE(fm->EBrowser->findChildren<QWidget*>().isEmpty());
}

// One report of the browser: its creation result, or the end of a navigation.
struct Created {
    qint32 result;
};
struct Navigated {
    bool isSuccess;
    qint32 webErrorStatus = 0;
};
using Report = std::variant<Created, Navigated>;

struct ReportCase {
    const char* name;
    std::vector<Report> reports;
    int expected;
    bool runtimeBox = false;
};

const Navigated kLoaded{true};
Navigated Failed(WebErrorStatus status) {
    return {false, qint32(status)};
}

class SponsorWindowReports : public SponsorWindowTest,
                             public ::testing::WithParamInterface<ReportCase> {};

TEST_P(SponsorWindowReports, DecideWhetherThePageWasShown) {
    ModalWatcher watcher(AnswerBoxesOnly());
    const int result = ShowWhile(QStringLiteral("http://127.0.0.1:9/news.html"), [&] {
        for (const Report& report : GetParam().reports) {
            if (const auto* created = std::get_if<Created>(&report)) {
                fm->EBrowserCreateWebViewCompleted(fm->EBrowser, created->result);
            } else {
                const auto& navigated = std::get<Navigated>(report);
                fm->EBrowserNavigationCompleted(fm->EBrowser, navigated.isSuccess,
                                                navigated.webErrorStatus);
            }
        }
        fm->done(mrCancel);
    });

    EXPECT_EQ(result, GetParam().expected);
    const QList<SeenModal> boxes = Boxes(watcher);
    if (GetParam().runtimeBox) {
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes[0].text, kRuntimeMissingText);
        EXPECT_EQ(boxes[0].title, kRuntimeMissingCaption);
        EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
        EXPECT_EQ(boxes[0].buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ok});
    } else {
        EXPECT_TRUE(boxes.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SponsorWindowReports,
    ::testing::Values(
        ReportCase{"Nothing", {}, 2}, ReportCase{"Loaded", {kLoaded}, 1},
        ReportCase{"Disconnected", {Failed(WebErrorStatus::Disconnected)}, 2},
        ReportCase{"NameNotResolved", {Failed(WebErrorStatus::HostNameNotResolved)}, 2},
        ReportCase{"LoadedThenDisconnected", {kLoaded, Failed(WebErrorStatus::Disconnected)}, 2},
        ReportCase{
            "LoadedThenNameNotResolved", {kLoaded, Failed(WebErrorStatus::HostNameNotResolved)}, 1},
        ReportCase{"LoadedThenTimeout", {kLoaded, Failed(WebErrorStatus::Timeout)}, 1},
        ReportCase{"DisconnectedThenLoaded", {Failed(WebErrorStatus::Disconnected), kLoaded}, 1},
        ReportCase{"CreatedOnly", {Created{kBrowserCreated}}, 2},
        ReportCase{"CreatedWithOtherSuccessThenLoaded", {Created{1}, kLoaded}, 1},
        ReportCase{"LoadedThenGeneralFailure", {kLoaded, Created{kBrowserFailed}}, 2},
        ReportCase{"LoadedThenRuntimeMissing", {kLoaded, Created{kBrowserEngineMissing}}, 1, true},
        ReportCase{"RuntimeMissing", {Created{kBrowserEngineMissing}}, 2, true},
        ReportCase{"LoadedThenOtherFailure", {kLoaded, Created{qint32(0x80004004)}}, 1}),
    [](const ::testing::TestParamInfo<ReportCase>& p) { return p.param.name; });

}  // namespace kestrano::test
