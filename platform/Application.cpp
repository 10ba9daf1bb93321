/*
 * Keeps the program's windows and open modal dialogs in two lists and turns a termination request
 * into closed dialogs and a stopped main loop. forms_ holds the windows made by CreateForm; the
 * first is the main window, and Run releases them all after the loop ends. modals_ holds the
 * dialogs that ShowModal runs, so a termination request can cancel them. notify counts nested
 * event handling in handlerDepth_, so exit() is called only once control is back in the main loop,
 * and it shows exceptions that escape handlers.
 */
#include "platform/Application.h"

#include <QCloseEvent>
#include <QDialog>
#include <QFile>
#include <QMessageBox>
#include <QThread>
#include <QWidget>
#include <exception>

#include "platform/Error.h"

namespace kestrano {

namespace {

// Going through ShowModal means a box opened while termination is pending also closes at once.
int ShowBox(QMessageBox::Icon icon, const QString& caption, const QString& text,
            QMessageBox::StandardButton button) {
    QMessageBox box(icon, caption, text, button);
    return Application::ShowModal(box);
}

}  // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    // Closing the main window requests termination (see notify), nothing else ends the loop.
    setQuitOnLastWindowClosed(false);
}

Application::~Application() = default;

Application* Application::instance() {
    return static_cast<Application*>(QCoreApplication::instance());
}

QString Application::Title() {
    const Application* app = instance();
    return app->title_.isEmpty() ? applicationName() : app->title_;
}

void Application::SetTitle(const QString& title) {
    instance()->title_ = title;
}

bool Application::TrySetStyle(const QString& name) {
    QFile file(QStringLiteral(":/styles/%1.qss").arg(name));
    if (!file.open(QIODevice::ReadOnly)) {
        ShowBox(QMessageBox::Critical, Title(),
                QStringLiteral("Stil '%1' nicht gefunden").arg(name), QMessageBox::Close);
        return false;
    }
    instance()->setStyleSheet(QString::fromUtf8(file.readAll()));
    return true;
}

QWidget* Application::MainWindow() {
    const Application* app = instance();
    return app->forms_.isEmpty() ? nullptr : app->forms_.first().window.data();
}

void Application::Adopt(QWidget* window, std::function<void()> clearReference) {
    forms_.append({window, std::move(clearReference)});
}

void Application::ReleaseForms() {
    while (!forms_.isEmpty()) {
        const Form form = forms_.takeLast();
        // The reference is cleared before the delete, so the caller's pointer never points at a
        // destroyed window; a window already destroyed leaves a null QPointer, and deleting null
        // does nothing.
        form.clearReference();
        delete form.window.data();
    }
}

void Application::Terminate() {
    Application* app = instance();
    app->terminationPending_ = true;
    app->StopMainLoopWhenBack();
    // Queued, the closing runs from whichever loop handles events next, often a modal dialog's own
    // exec loop, after the current handler has returned.
    QMetaObject::invokeMethod(
        app, [app] { app->CloseModalsOnTermination(); }, Qt::QueuedConnection);
}

void Application::StopMainLoopWhenBack() {
    // QCoreApplication::exit() ends every loop that runs, nested ones too; so it is called only
    // when no handler runs, that is, when control is back in the main loop itself.
    if (terminationPending_ && mainLoopRunning_ && handlerDepth_ == 0) {
        exit(0);
    }
}

bool Application::TerminationPending() {
    return instance()->terminationPending_;
}

void Application::CloseModalsOnTermination() {
    if (!terminationPending_) {
        return;  // a request whose loop has ended since
    }
    // The loop runs over a copy, so changes to modals_ while a dialog closes cannot disturb it; a
    // dialog that already has a result keeps it.
    const QList<QPointer<QDialog>> open = modals_;
    for (const QPointer<QDialog>& dialog : open) {
        if (dialog && dialog->isVisible() && dialog->result() == mrNone) {
            dialog->done(mrCancel);
        }
    }
}

int Application::Run() {
    if (!terminationPending_) {
        if (QWidget* main = MainWindow()) {
            main->show();
        }
        // The flag brackets exec(), so StopMainLoopWhenBack calls exit() only while this loop
        // runs.
        mainLoopRunning_ = true;
        exec();
        mainLoopRunning_ = false;
    }
    ReleaseForms();
    // Clearing the request lets Run start the loop again later.
    terminationPending_ = false;
    return 0;
}

int Application::RunEntry(const std::function<void()>& startUp) {
    try {
        startUp();
    } catch (const std::exception& e) {
        ShowException(ExceptionMessage(e));
        ReleaseForms();
        return 1;
    }
    return Run();
}

int Application::ShowModal(QDialog& dialog) {
    Application* app = instance();
    // The dialog is listed before the queued call, so CloseModalsOnTermination finds it once
    // exec() has started.
    app->modals_.append(&dialog);
    if (app->terminationPending_) {
        QMetaObject::invokeMethod(
            &dialog, [app] { app->CloseModalsOnTermination(); }, Qt::QueuedConnection);
    }
    // The guard turns null if the dialog is destroyed during exec(); removeIf then drops such
    // entries along with this one.
    const QPointer<QDialog> guard(&dialog);
    const int result = dialog.exec();
    app->modals_.removeIf(
        [&guard](const QPointer<QDialog>& open) { return !open || open == guard; });
    return result;
}

void Application::ShowException(const QString& text) {
    ShowBox(QMessageBox::Critical, Title(), text, QMessageBox::Ok);
}

void Application::ShowMessage(const QString& text) {
    ShowBox(QMessageBox::NoIcon, Title(), text, QMessageBox::Ok);
}

void Application::ShowMessageBox(const QString& text, const QString& caption,
                                 QMessageBox::Icon icon) {
    ShowBox(icon, caption, text, QMessageBox::Ok);
}

bool Application::RunHandler(const std::function<void()>& handler) {
    try {
        handler();
        return true;
    } catch (const std::exception& e) {
        ShowException(ExceptionMessage(e));
        return false;
    }
}

void Application::ProcessMessages() {
    QCoreApplication::processEvents();
}

bool Application::notify(QObject* receiver, QEvent* event) {
    // Only the user-interface thread shows exceptions; other threads keep Qt's own handling.
    if (QThread::currentThread() != thread()) {
        return QApplication::notify(receiver, event);
    }
    bool handled = false;
    // Nested loops, such as a modal's exec() inside a click handler, raise the depth further. For
    // example, Terminate called in a click handler runs at depth 1, so there is no exit; when the
    // handler returns the depth is 0 and the loop stops.
    ++handlerDepth_;
    try {
        handled = QApplication::notify(receiver, event);
        // The check comes after handling, so a close that the main window refused does not
        // terminate.
        if (event->type() == QEvent::Close && event->isAccepted() && !forms_.isEmpty() &&
            receiver == forms_.first().window) {
            Terminate();
        }
    } catch (const std::exception& e) {
        ShowException(ExceptionMessage(e));
    }
    --handlerDepth_;
    StopMainLoopWhenBack();
    return handled;
}

}  // namespace kestrano
