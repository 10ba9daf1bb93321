/*
 * Fakes drag and drop by sending the enter and drop events straight to the widget with
 * QApplication::sendEvent, so its handlers run synchronously with no real drag; DropFiles turns
 * local paths into file URLs and passes them on to DropUrls. The other helpers build a file URL
 * from raw path bytes and write a file with non-PDF content.
 */
#include "AppFixtures.h"

#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QUrl>
#include <QWidget>
#include <stdexcept>

namespace kestrano::test {

bool DropFiles(QWidget& target, const QStringList& paths) {
    QList<QUrl> urls;
    for (const QString& path : paths) {
        urls << QUrl::fromLocalFile(path);
    }
    return DropUrls(target, urls);
}

bool DragEnterAccepted(QWidget& target, const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(target.width() / 2, target.height() / 2), Qt::CopyAction, &data,
                          Qt::LeftButton, Qt::NoModifier);
    // The flag is cleared before sending, so isAccepted afterwards is true only if the widget's
    // handler accepted the event.
    enter.ignore();
    QApplication::sendEvent(&target, &enter);
    return enter.isAccepted();
}

QUrl FileUrlOfBytes(const QByteArray& path) {
    return QUrl::fromEncoded("file://" + path.toPercentEncoding("/"), QUrl::StrictMode);
}

bool DropUrls(QWidget& target, const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    // As Qt delivers a drop: the drag enters first, and the drop goes where that was accepted;
    // a drag that nobody accepted is not dropped anywhere.
    const QPoint centre(target.width() / 2, target.height() / 2);
    QDragEnterEvent enter(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    enter.ignore();
    QApplication::sendEvent(&target, &enter);
    if (!enter.isAccepted()) {
        return false;
    }
    QDropEvent drop(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    drop.ignore();
    QApplication::sendEvent(&target, &drop);
    return drop.isAccepted();
}

void WriteTextFile(const QString& path) {
    QFile file(path);
    // A failed open or write raises, so a test stops here instead of going on without its file.
    if (!file.open(QIODevice::WriteOnly) || file.write("not a PDF\n") < 0) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

}  // namespace kestrano::test
