// The program's start-up and end, run in-process through the program's own entry.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include "AppFixtures.h"
#include "app/Main.h"
#include "app/StartUp.h"
#include "core/PdfFixtures.h"
#include "platform/Application.h"
#include "support/ModalWatcher.h"
#include "support/TestSupport.h"

namespace kestrano::test {
namespace {

// The style sheet the program is expected to load at start-up; the last test also uses it to check
// that a found style is applied.
const QString kStyle = QStringLiteral("Windows10 Clear Day");

// Reads the sheet from the Qt resource ":/styles/<name>.qss" and returns an empty string when that
// resource cannot be opened, so two failed reads would still compare equal.
QString StyleSheetOf(const QString& name) {
    QFile file(QStringLiteral(":/styles/%1.qss").arg(name));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(StartUpTest, RunsWithStyleTitleAndMainWindowAndEndsWithZeroWhenTheWindowCloses) {
    QString title;
    QString styleSheet;
    bool mainShown = false;
    bool mainIsMainWindow = false;
    // A zero-delay timer only fires once an event loop is running, so this lambda runs inside
    // ProgramEntry's loop after start-up. It records the state while the window is up, and closing
    // the window is what lets ProgramEntry return.
    QTimer::singleShot(0, [&] {
        title = Application::Title();
        styleSheet = Application::instance()->styleSheet();
        mainShown = MainFm && MainFm->isVisible();
        mainIsMainWindow = MainFm && Application::MainWindow() == MainFm;
        MainFm->close();
    });
    EXPECT_EQ(ProgramEntry(*Application::instance()), 0);
    EXPECT_EQ(title, QStringLiteral("Kestrano x64"));
    // Guards the next check: without it, a missing resource and an empty application sheet would
    // pass as equal.
    EXPECT_FALSE(StyleSheetOf(kStyle).isEmpty());
    EXPECT_EQ(styleSheet, StyleSheetOf(kStyle));
    EXPECT_TRUE(mainShown);
    EXPECT_TRUE(mainIsMainWindow);
    // Ending the program also clears MainFm.
    EXPECT_EQ(MainFm, nullptr);
}

TEST(StartUpTest, ClosingTheWindowWhileAJobRunsEndsTheProgramAfterTheJob) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("job.pdf"));
    // Forty pages give the scan enough work that ScanTask is still set when the close comes, which
    // busyAtClose confirms.
    WritePdf(source, PdfContent{.pages = 40});
    bool busyAtClose = false;
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(DropFiles(*MainFm, {source}));
        // The window is closed only after this is recorded, so the flag shows that a job was
        // running at the moment of closing.
        busyAtClose = MainFm->ScanTask() != nullptr;
        MainFm->close();
    });
    EXPECT_EQ(ProgramEntry(*Application::instance()), 0);
    EXPECT_TRUE(busyAtClose);
    EXPECT_EQ(MainFm, nullptr);
    // The job went on without its window and wrote its output to the end.
    EXPECT_TRUE(QpdfCheckPasses(dir.filePath(QStringLiteral("job_NEW.pdf"))));
}

TEST(StartUpTest, MissingStyleIsReportedAndTheLookStaysAsItWas) {
    ModalWatcher watcher;
    Application::instance()->setStyleSheet(QString());
    EXPECT_FALSE(Application::TrySetStyle(QStringLiteral("Windows11 Night")));
    ASSERT_EQ(watcher.Seen().size(), 1);
    const SeenModal& seen = watcher.Seen().first();
    EXPECT_EQ(seen.text, QStringLiteral("Stil 'Windows11 Night' nicht gefunden"));
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.buttons, QList<QMessageBox::StandardButton>{QMessageBox::Close});
    EXPECT_TRUE(Application::instance()->styleSheet().isEmpty());

    // A style that exists is applied and shows no box, so the count stays at the one from the
    // failed call.
    EXPECT_TRUE(Application::TrySetStyle(kStyle));
    EXPECT_EQ(Application::instance()->styleSheet(), StyleSheetOf(kStyle));
    EXPECT_EQ(watcher.Seen().size(), 1);
}

}  // namespace
}  // namespace kestrano::test
