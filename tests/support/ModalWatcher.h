// Watches for modal windows (message boxes, dialogs) while a test runs, records what each
// showed, and answers it, so that code that shows a modal window can run to its end.
#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

namespace kestrano::test {

struct SeenModal {
    QString className;  // e.g. "QMessageBox" or the dialog's class
    QString objectName;
    QString title;  // window title
    QString text;   // message box text, empty for other dialogs
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QMessageBox::StandardButton> buttons;  // message box buttons
};

class ModalWatcher : public QObject {
    Q_OBJECT
public:
    // `answer` decides how to close a modal window; by default a message box gets its
    // escape/default button and any other dialog is rejected.
    using Answer = std::function<void(QWidget* modal, const SeenModal& seen)>;
    explicit ModalWatcher(Answer answer = {}, QObject* parent = nullptr);

    const QList<SeenModal>& Seen() const { return seen_; }
    QStringList Texts() const;

    // Answers for message boxes: press this standard button.
    static Answer Press(QMessageBox::StandardButton button);
    // Leaves modal windows open (the test closes them itself).
    static Answer Leave();

private:
    void Poll();
    Answer answer_;
    QList<SeenModal> seen_;
    QList<QWidget*> handled_;
    QTimer timer_;
};

}  // namespace kestrano::test
