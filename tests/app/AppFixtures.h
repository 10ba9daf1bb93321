// Helpers for the tests of the drop window and the start-up.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class QWidget;

namespace kestrano::test {

// Drags these local files, in this order, onto `target` and drops them there, with the events
// that Qt delivers for that; returns whether the window accepted the drop.
bool DropFiles(QWidget& target, const QStringList& paths);

// Writes a small text file (a file that is not a PDF).
void WriteTextFile(const QString& path);

// While it lives, the PATH starts with a folder whose xdg-open records each call (the number
// of its arguments and the arguments) instead of opening anything; or, with `present` false,
// the PATH holds no xdg-open at all.
class StandInOpener {
public:
    explicit StandInOpener(bool present = true);
    ~StandInOpener();

    // One entry per call: "<argument count>:<arguments>".
    QStringList Calls() const;

private:
    QTemporaryDir dir_;
    QByteArray oldPath_;
};

}  // namespace kestrano::test
