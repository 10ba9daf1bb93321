// Helpers for the tests of the drop window and the start-up.
#pragma once

#include <QString>
#include <QStringList>

#include "support/StandInOpener.h"

class QWidget;

namespace kestrano::test {

// Drags these local files, in this order, onto `target` and drops them there, with the events
// that Qt delivers for that; returns whether the window accepted the drop.
bool DropFiles(QWidget& target, const QStringList& paths);

// Writes a small text file (a file that is not a PDF).
void WriteTextFile(const QString& path);

}  // namespace kestrano::test
