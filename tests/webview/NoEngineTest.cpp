// The sponsor window when the browser engine cannot start: the test names a helper process of
// the engine that does not exist, which the engine cannot run without.
#include <QMessageBox>

#include "SponsorWindowFixture.h"
#include "platform/BrowserHost.h"
#include "support/ModalWatcher.h"

namespace kestrano::test {

using SponsorWindowWithoutEngine = SponsorWindowTest;

TEST_F(SponsorWindowWithoutEngine, ShowsTheRuntimeErrorOnceAndCountsAsNotShown) {
    ModalWatcher watcher([](QWidget* modal, const SeenModal& seen) {
        if (qobject_cast<QMessageBox*>(modal)) {
            ModalWatcher::Press(QMessageBox::Ok)(modal, seen);
        }
    });
    const int result = ShowWhile(QStringLiteral("http://127.0.0.1:9/news.html"),
                                 [&] { fm->dxBarButton1->click(); });

    EXPECT_EQ(result, mrCancel);
    EXPECT_EQ(creations, QList<qint32>{kBrowserEngineMissing});
    EXPECT_TRUE(navigations.isEmpty());
    EXPECT_TRUE(fm->EBrowser->findChildren<QWidget*>().isEmpty());

    // The box comes during the navigation call, before the window.
    ASSERT_EQ(watcher.Seen().size(), 2);
    const SeenModal& box = watcher.Seen()[0];
    EXPECT_EQ(box.className, "QMessageBox");
    EXPECT_EQ(box.text,
              QStringLiteral("Could not find Edge installation. Do you have a version installed "
                             "that's compatible with this WebView2 SDK version?"));
    EXPECT_EQ(box.title, QStringLiteral("Edge initialisation error"));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(watcher.Seen()[1].objectName, "WebBrowserFm");
}

}  // namespace kestrano::test
