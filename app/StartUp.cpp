#include "app/StartUp.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QWidget>
#include <array>
#include <memory>

#include "app/Main.h"
#include "online/UpdateCheck.h"
#include "online/WebBrowser.h"
#include "platform/Application.h"
#include "platform/Task.h"

namespace kestrano {

namespace {

// SIGTERM (the session ends) and SIGINT (Ctrl+C in a terminal) end the program the way closing
// its main window does: the main loop stops, a job that runs writes its output to the end. The
// signal handler only writes a byte into a pipe; the user-interface thread reads it in its loop.
// Each handler is reset by its first signal, so that a second one ends the process at once.
class EndOnSignals {
public:
    EndOnSignals() {
        if (pipe2(pipe_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            return;
        }
        writeEnd_ = pipe_[1];
        notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { End(); });
        struct sigaction action {};
        action.sa_handler = OnSignal;
        action.sa_flags = SA_RESTART | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < kSignals.size(); ++i) {
            sigaction(kSignals[i], &action, &saved_[i]);
        }
    }
    ~EndOnSignals() {
        if (!notifier_) {
            return;
        }
        for (size_t i = 0; i < kSignals.size(); ++i) {
            sigaction(kSignals[i], &saved_[i], nullptr);
        }
        writeEnd_ = -1;
        notifier_.reset();
        close(pipe_[0]);
        close(pipe_[1]);
    }
    EndOnSignals(const EndOnSignals&) = delete;
    EndOnSignals& operator=(const EndOnSignals&) = delete;

private:
    static constexpr std::array<int, 2> kSignals = {SIGTERM, SIGINT};

    static void OnSignal(int) {
        const int saved = errno;
        const char byte = 1;
        if (write(writeEnd_, &byte, 1) < 0) {
            // The pipe is full: an end is on its way already.
        }
        errno = saved;
    }

    void End() {
        char bytes[16];
        while (read(pipe_[0], bytes, sizeof bytes) > 0) {
        }
        if (QWidget* main = Application::MainWindow()) {
            main->close();
        }
        Application::Terminate();  // also before the main window exists or when it is gone
    }

    static inline volatile sig_atomic_t writeEnd_ = -1;
    std::array<int, 2> pipe_{-1, -1};
    std::array<struct sigaction, 2> saved_{};
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

void StartUp() {
    // Before any window exists, so that every window is made in this style.
    Application::TrySetStyle(QStringLiteral("Windows10 Clear Day"));
    Application::SetTitle(QStringLiteral("Kestrano x64"));
    // The first window made here becomes the main window. The update window and the sponsor
    // window follow it; both stay hidden until the start-up timer's sequence shows them.
    Application::CreateForm(MainFm);
    Application::CreateForm(fmUpdateCheck);
    Application::CreateForm(WebBrowserFm);
}

int ProgramEntry(Application& app) {
    int exitCode = 0;
    {
        const EndOnSignals endOnSignals;
        exitCode = app.RunEntry(StartUp);
    }
    // A job that still runs after the main window closed writes its output to the end; the
    // process ends after it, so no job thread outlives the program's libraries.
    WaitForAllTasks();
    return exitCode;
}

}  // namespace kestrano
