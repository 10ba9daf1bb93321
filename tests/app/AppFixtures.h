// Helpers for the tests of the drop window and the start-up.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include "support/StandInOpener.h"

class QWidget;

namespace kestrano::test {

// Drags these local files, in this order, onto `target` and drops them there, with the events
// that Qt delivers for that; returns whether the window accepted the drop.
bool DropFiles(QWidget& target, const QStringList& paths);
bool DropUrls(QWidget& target, const QList<QUrl>& urls);

// Drags these URLs over `target` without dropping them; returns whether the window accepted the
// drag (the copy cursor).
bool DragEnterAccepted(QWidget& target, const QList<QUrl>& urls);

// The file URL of a path given as bytes, each byte that is not plain ASCII percent-encoded as a
// file manager writes it.
QUrl FileUrlOfBytes(const QByteArray& path);

// Writes a small text file (a file that is not a PDF).
void WriteTextFile(const QString& path);

}  // namespace kestrano::test
