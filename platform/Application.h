// The application layer: title, termination request, modal windows with results, and the
// one place where exceptions escaping an event handler are shown.
#pragma once

#include <QApplication>
#include <QString>

class QDialog;

namespace kestrano {

enum ModalResult : int { mrNone = 0, mrOk = 1, mrCancel = 2 };

class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    ~Application() override;

    static Application* instance();

    static QString Title();
    static void SetTitle(const QString& title);

    // Requests the end of the program: modal windows that are open (or opened later) close
    // with mrCancel unless they have a result of their own; the main loop stops when control
    // returns to it. Never cuts the running handler short.
    static void Terminate();
    static bool TerminationPending();

    // Runs the main loop until termination is requested; returns the exit code.
    int Run();

    // Shows `dialog` modally and returns its modal result (mrCancel at once while
    // termination is pending).
    static int ShowModal(QDialog& dialog);

    // The default exception display: a box with the text, the title as caption, error icon.
    static void ShowException(const QString& text);

    // A plain message box with one OK button and the application title as caption.
    static void ShowMessage(const QString& text);

    // Handles pending events once (the platform's ProcessMessages).
    static void ProcessMessages();

    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace kestrano
