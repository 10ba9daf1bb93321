/*
 * A 10 ms timer asks the application for its active modal widget, and each one that is visible and
 * not yet handled is recorded as a SeenModal and passed to the answer function. For message boxes
 * the record also holds the text, the icon and the standard buttons. The timer fires only while an
 * event loop runs, and a modal window's own exec loop provides one. handled_ keeps a widget from
 * being answered again on every tick while it stays up. A widget leaves handled_ when it is
 * destroyed or when the answer hid it, so a widget shown again is answered again.
 */
#include "support/ModalWatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QPushButton>

namespace kestrano::test {

namespace {

// Tries the escape button, then the default button, then the first button; a box with no buttons
// falls through to reject, as a QMessageBox is a QDialog.
void DefaultAnswer(QWidget* modal, const SeenModal&) {
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        QAbstractButton* button = box->escapeButton();
        if (!button) {
            button = box->defaultButton();
        }
        if (!button && !box->buttons().isEmpty()) {
            button = box->buttons().first();
        }
        if (button) {
            button->click();
            return;
        }
    }
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->reject();
    } else {
        modal->close();
    }
}

}  // namespace

ModalWatcher::ModalWatcher(Answer answer, QObject* parent)
    : QObject(parent), answer_(answer ? std::move(answer) : Answer(DefaultAnswer)) {
    connect(&timer_, &QTimer::timeout, this, &ModalWatcher::Poll);
    timer_.start(10);
}

QStringList ModalWatcher::Texts() const {
    QStringList texts;
    for (const SeenModal& seen : seen_) {
        texts << seen.text;
    }
    return texts;
}

ModalWatcher::Answer ModalWatcher::Press(QMessageBox::StandardButton button) {
    return [button](QWidget* modal, const SeenModal& seen) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            if (QAbstractButton* b = box->button(button)) {
                b->click();
                return;
            }
        }
        DefaultAnswer(modal, seen);
    };
}

// The window stays visible, so it stays in handled_ and is recorded only once.
ModalWatcher::Answer ModalWatcher::Leave() {
    return [](QWidget*, const SeenModal&) {};
}

void ModalWatcher::Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || handled_.contains(modal)) {
        return;
    }
    handled_ << modal;
    // The same object may be shown again later (a window created once and shown twice).
    connect(modal, &QObject::destroyed, this, [this, modal] { handled_.removeAll(modal); });
    SeenModal seen;
    seen.className = QString::fromLatin1(modal->metaObject()->className());
    seen.objectName = modal->objectName();
    seen.title = modal->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        seen.text = box->text();
        seen.icon = box->icon();
        // Buttons that are not standard buttons are listed as NoButton.
        for (QAbstractButton* b : box->buttons()) {
            seen.buttons << box->standardButton(b);
        }
    }
    seen_ << seen;
    QPointer<QWidget> guard(modal);
    answer_(modal, seen);
    if (guard && !guard->isVisible()) {
        handled_.removeAll(modal);
    }
}

}  // namespace kestrano::test
