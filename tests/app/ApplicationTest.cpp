// The application layer and the shell layer: termination, modal results, the exception
// display, the program's windows, and opening web addresses.
#include <gtest/gtest.h>

#include <QDialog>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include "AppFixtures.h"
#include "platform/Application.h"
#include "platform/Error.h"
#include "platform/Shell.h"
#include "support/ModalWatcher.h"
#include "support/TestSupport.h"

namespace kestrano::test {
namespace {

// Runs `handler` from the main loop, as a timer's handler, and the loop until it ends.
int RunLoopWith(const std::function<void()>& handler) {
    // A zero-delay timer only queues the handler, so it runs once Run has started the loop; the
    // function returns Run's exit code.
    QTimer::singleShot(0, Application::instance(), handler);
    return Application::instance()->Run();
}

// A dialog that stays open until something closes it.
class Window : public QDialog {
public:
    Window() { setObjectName(QStringLiteral("Window")); }
};

TEST(ApplicationTest, ModalOpenWhenTerminationIsRequestedClosesWithCancel) {
    int result = -1;
    bool handlerRanToItsEnd = false;
    RunLoopWith([&] {
        Window window;
        // This fires inside ShowModal's nested loop, so termination is requested while the dialog
        // is still open.
        QTimer::singleShot(50, [] { Application::Terminate(); });
        result = Application::ShowModal(window);
        handlerRanToItsEnd = true;
    });
    EXPECT_EQ(result, mrCancel);
    EXPECT_TRUE(handlerRanToItsEnd);
    EXPECT_FALSE(Application::TerminationPending());  // cleared when the loop has ended
}

// Termination is requested before either dialog opens; the handler still runs past Terminate, and
// both ShowModal calls return mrCancel.
TEST(ApplicationTest, ModalOpenedWhileTerminationIsPendingClosesAtOnce) {
    QList<int> results;
    bool afterTerminate = false;
    RunLoopWith([&] {
        Application::Terminate();
        afterTerminate = true;
        Window first;
        results << Application::ShowModal(first);
        Window second;
        results << Application::ShowModal(second);
    });
    EXPECT_TRUE(afterTerminate);
    EXPECT_EQ(results, (QList<int>{mrCancel, mrCancel}));
}

TEST(ApplicationTest, ModalWithAResultOfItsOwnKeepsIt) {
    int result = -1;
    RunLoopWith([&] {
        Window window;
        QTimer::singleShot(50, &window, [&window] {
            // The dialog's own result is set before termination is requested, and the test expects
            // it to win over the mrCancel that termination gives.
            window.done(mrOk);
            Application::Terminate();
        });
        result = Application::ShowModal(window);
    });
    EXPECT_EQ(result, mrOk);
}

// A loop that calls ProcessMessages by itself keeps running after Terminate, and the ticker's
// events are still handled inside it.
TEST(ApplicationTest, WaitLoopRunsOnAfterTermination) {
    int polls = 0;
    int timerShots = 0;
    bool pendingWhileWaiting = false;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++timerShots; });
    RunLoopWith([&] {
        Application::Terminate();
        ticker.start(5);
        // A wait loop like the update check's: it keeps handling events to its own end.
        while (polls < 20) {
            Application::ProcessMessages();
            QThread::msleep(5);
            ++polls;
        }
        ticker.stop();
        // Termination is still pending at this point, because ProcessMessages handles events
        // without ending the wait loop.
        pendingWhileWaiting = Application::TerminationPending();
    });
    EXPECT_EQ(polls, 20);
    EXPECT_GT(timerShots, 0);
    EXPECT_TRUE(pendingWhileWaiting);
}

TEST(ApplicationTest, ClosingTheMainWindowEndsTheLoopAndReleasesTheWindows) {
    QWidget* main = nullptr;
    Window* second = nullptr;
    // CreateForm fills in the variable it is given; the first form created becomes MainWindow, as
    // the assertion below checks.
    Application::CreateForm(main);
    Application::CreateForm(second);
    QPointer<QWidget> mainGuard(main);
    QPointer<QWidget> secondGuard(second);
    ASSERT_EQ(Application::MainWindow(), main);
    bool shown = false;
    QTimer::singleShot(0, [&] {
        shown = main->isVisible();
        main->close();
    });
    EXPECT_EQ(Application::instance()->Run(), 0);
    EXPECT_TRUE(shown);
    // Closing the main window ends Run with 0, and the variables that CreateForm filled are null
    // afterwards, just like the QPointer guards.
    EXPECT_EQ(main, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(mainGuard.isNull());
    EXPECT_TRUE(secondGuard.isNull());
    EXPECT_EQ(Application::MainWindow(), nullptr);
}

TEST(ApplicationTest, ClosingAnotherWindowDoesNotEndTheProgram) {
    QWidget* main = nullptr;
    QWidget* other = nullptr;
    Application::CreateForm(main);
    Application::CreateForm(other);
    bool stillRunning = false;
    RunLoopWith([&] {
        other->show();
        other->close();
        // Lets the other window's close be handled before checking that it requested no
        // termination.
        Application::ProcessMessages();
        stillRunning = !Application::TerminationPending();
        main->close();
    });
    EXPECT_TRUE(stillRunning);
}

TEST(ApplicationTest, ExceptionEscapingAHandlerIsShownAndTheProgramGoesOn) {
    Application::SetTitle(QStringLiteral("Kestrano x64"));
    ModalWatcher watcher;
    bool later = false;
    // Throws from a timer handler; the later timer shows that the loop keeps running after the
    // error box, which must carry the umlauts unchanged.
    QTimer::singleShot(0, [] { throw Error(QStringLiteral("Kaputt: \u00e4\u00f6\u00fc")); });
    QTimer::singleShot(20, [&] { later = true; });
    ASSERT_TRUE(WaitUntil([&] { return later && watcher.Seen().size() == 1; }));
    const SeenModal& seen = watcher.Seen().first();
    EXPECT_EQ(seen.text, QStringLiteral("Kaputt: \u00e4\u00f6\u00fc"));
    EXPECT_EQ(seen.title, QStringLiteral("Kestrano x64"));
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
}

// A plain message box gets the application title, no icon and only an OK button.
TEST(ApplicationTest, MessageBoxesCarryTheTitle) {
    Application::SetTitle(QStringLiteral("Kestrano x64"));
    ModalWatcher watcher;
    Application::ShowMessage(QStringLiteral("Hallo"));
    ASSERT_EQ(watcher.Seen().size(), 1);
    EXPECT_EQ(watcher.Seen().first().title, QStringLiteral("Kestrano x64"));
    EXPECT_EQ(watcher.Seen().first().icon, QMessageBox::NoIcon);
    EXPECT_EQ(watcher.Seen().first().buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ok});
}

// A throw during start-up shows the error as a critical box and makes RunEntry return 1.
TEST(ApplicationTest, EntryReturnsOneWhenAStartUpStepThrows) {
    ModalWatcher watcher;
    QWidget* made = nullptr;
    const int code = Application::instance()->RunEntry([&] {
        Application::CreateForm(made);
        throw Error(QStringLiteral("Fenster fehlt"));
    });
    EXPECT_EQ(code, 1);
    // Windows created before the throw are released and their variables set back to null.
    EXPECT_EQ(made, nullptr);  // released
    ASSERT_EQ(watcher.Texts(), QStringList{QStringLiteral("Fenster fehlt")});
    EXPECT_EQ(watcher.Seen().first().icon, QMessageBox::Critical);
}

// The main window is closed from the loop, so Run ends normally and RunEntry returns 0.
TEST(ApplicationTest, EntryReturnsZeroAfterANormalEnd) {
    QWidget* main = nullptr;
    const int code = Application::instance()->RunEntry([&] {
        Application::CreateForm(main);
        QTimer::singleShot(0, [&] { main->close(); });
    });
    EXPECT_EQ(code, 0);
}

// The shell layer, with a recording xdg-open in place of the real one.
TEST(ShellTest, OpensWebAddressesOnlyAndPassesTheAddressAsOneArgument) {
    StandInOpener opener;
    struct Case {
        QString url;
        bool opens;
    };
    const QList<Case> cases = {
        {QStringLiteral("ftp://www.kestrano.example/"), false},
        {QStringLiteral("file:///etc/passwd"), false},
        {QStringLiteral("mailto:info@kestrano.example"), false},
        {QStringLiteral("javascript:alert(1)"), false},
        {QStringLiteral("https://"), false},
        {QStringLiteral("--help"), false},
        {QString(), false},
        {QStringLiteral("https://www.kestrano.example"), true},
        {QStringLiteral("http://127.0.0.1:8080/update?x=1&y=2"), true},
    };
    QStringList expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        if (c.opens) {
            EXPECT_NO_THROW(ShellOpen(c.url));
            // The expected record is "1:" followed by the address as ShellOpen encodes it, so the
            // query with its ampersand must reach the opener in one piece.
            expected << QStringLiteral("1:") + QUrl(c.url).toString(QUrl::FullyEncoded);
            // startDetached returns without waiting for the opener, so the test waits until the
            // call is recorded before moving to the next case.
            ASSERT_TRUE(WaitUntil([&] { return opener.Calls().size() == expected.size(); }));
        } else {
            try {
                ShellOpen(c.url);
                ADD_FAILURE() << "opened";
            } catch (const Error& e) {
                EXPECT_EQ(e.Message(), QStringLiteral("Shell execute error #31"));
            }
        }
    }
    EXPECT_EQ(opener.Calls(), expected);
}

TEST(ShellTest, MissingOpenerIsError2) {
    // Built with false, it leaves no usable opener, so ShellOpen must fail with number 2 for an
    // address that is otherwise valid.
    StandInOpener noOpener(false);
    try {
        ShellOpen(QStringLiteral("https://www.kestrano.example"));
        ADD_FAILURE() << "opened";
    } catch (const Error& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Shell execute error #2"));
    }
}

}  // namespace
}  // namespace kestrano::test
