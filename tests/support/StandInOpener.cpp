/*
 * The constructor saves PATH and then takes one of two paths. With `present`, it writes an
 * executable xdg-open script into a temporary folder and puts that folder first on PATH; otherwise
 * it sets PATH to the empty folder alone. The destructor restores the saved PATH. Each run of the
 * script appends one line "$#:$*" to a calls file, which Calls splits into lines.
 */
#include "support/StandInOpener.h"

#include <QFile>
#include <stdexcept>

namespace kestrano::test {

StandInOpener::StandInOpener(bool present) : oldPath_(qgetenv("PATH")) {
    if (present) {
        QFile script(dir_.filePath(QStringLiteral("xdg-open")));
        const QByteArray body = "#!/bin/sh\nprintf '%s\\n' \"$#:$*\" >> \"" +
                                QFile::encodeName(dir_.filePath(QStringLiteral("calls"))) + "\"\n";
        if (!script.open(QIODevice::WriteOnly) || script.write(body) != body.size() ||
            !script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
            throw std::runtime_error("cannot write the stand-in opener");
        }
        qputenv("PATH", QFile::encodeName(dir_.path()) + ":" + oldPath_);
    } else {
        qputenv("PATH", QFile::encodeName(dir_.path()));
    }
}

StandInOpener::~StandInOpener() {
    qputenv("PATH", oldPath_);
}

QStringList StandInOpener::Calls() const {
    QFile file(dir_.filePath(QStringLiteral("calls")));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList StandInOpener::Arguments() const {
    QStringList arguments;
    for (const QString& call : Calls()) {
        arguments << call.section(QLatin1Char(':'), 1);
    }
    return arguments;
}

}  // namespace kestrano::test
