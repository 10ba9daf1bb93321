// The application layer: title, style, the program's windows, termination request, modal
// windows with results, and the one place where exceptions escaping an event handler are shown.
#pragma once

#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <functional>

class QDialog;
class QWidget;

namespace kestrano {

enum ModalResult : int { mrNone = 0, mrOk = 1, mrCancel = 2 };

class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    ~Application() override;

    static Application* instance();

    // The caption of the message boxes; the executable's name until it is set.
    static QString Title();
    static void SetTitle(const QString& title);

    // Makes the style sheet of that name among the program's resources (":/styles/<name>.qss")
    // the look of the whole application. When there is none, shows "Stil '<name>' nicht
    // gefunden" (error icon, Close button) and returns false; the look stays as it was.
    static bool TrySetStyle(const QString& name);

    // Creates a window of class T, owned by the application until Run() has ended, into `ref`.
    // The first window created this way becomes the main window: Run() shows it, and closing
    // it requests termination. `ref` is cleared when the application releases the window.
    template <class T>
    static void CreateForm(T*& ref) {
        T* form = new T();
        ref = form;
        instance()->Adopt(form, [&ref] { ref = nullptr; });
    }
    static QWidget* MainWindow();

    // Requests the end of the program. The running handler and those around it run to their
    // end, as do wait loops built on ProcessMessages(); modal windows that are open (or opened
    // later) close with mrCancel unless they have a result of their own; the main loop stops
    // when control returns to it.
    static void Terminate();
    static bool TerminationPending();

    // Shows the main window and runs the main loop until termination is requested; then
    // releases the windows made by CreateForm (last made, first released) and clears the
    // request, so that the loop can run again. Returns the exit code 0. Returns at once when
    // termination was requested before.
    int Run();

    // The program's entry after the application object exists: runs the start-up steps, then
    // the main loop. An exception that escapes the steps is shown (its text, the title, error
    // icon), the windows made so far are released, and the result is 1; otherwise 0.
    int RunEntry(const std::function<void()>& startUp);

    // Shows `dialog` modally and returns its result; while termination is pending the dialog
    // closes at once with mrCancel.
    static int ShowModal(QDialog& dialog);

    // The default exception display: a box with the text, the title as caption, error icon.
    static void ShowException(const QString& text);

    // A plain message box with one OK button and the application title as caption.
    static void ShowMessage(const QString& text);

    // A message box with one OK button, a caption of its own and the given icon.
    static void ShowMessageBox(const QString& text, const QString& caption,
                               QMessageBox::Icon icon = QMessageBox::NoIcon);

    // Runs an event handler the way the loop does: an exception that escapes it is shown by
    // the default exception display. Returns false when the handler raised one. For handlers
    // reached through Qt's own code, which an exception must not unwind.
    static bool RunHandler(const std::function<void()>& handler);

    // Handles the events that are pending, once.
    static void ProcessMessages();

    bool notify(QObject* receiver, QEvent* event) override;

private:
    struct Form {
        QPointer<QWidget> window;
        std::function<void()> clearReference;
    };

    void Adopt(QWidget* window, std::function<void()> clearReference);
    void ReleaseForms();
    void CloseModalsOnTermination();
    void StopMainLoopWhenBack();

    QString title_;
    bool terminationPending_ = false;
    bool mainLoopRunning_ = false;
    int handlerDepth_ = 0;  // events being handled on the user-interface thread, nested
    QList<Form> forms_;
    QList<QPointer<QDialog>> modals_;
};

}  // namespace kestrano
