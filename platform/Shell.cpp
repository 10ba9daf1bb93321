/*
 * Checks that an address parses strictly as an http or https URL with a non-empty host, then finds
 * xdg-open on the PATH and starts it detached with the fully encoded address as its only argument;
 * each failure is raised as an Error whose text ends in the ShellError number.
 */
#include "platform/Shell.h"

#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include "platform/Error.h"

namespace kestrano {

namespace {

[[noreturn]] void Fail(ShellError number) {
    throw Error(QStringLiteral("Shell execute error #%1").arg(static_cast<int>(number)));
}

}  // namespace

void ShellOpen(const QString& url) {
    // StrictMode makes a malformed address invalid instead of repairing it, so it fails the check
    // below with number 31.
    const QUrl address(url, QUrl::StrictMode);
    const QString scheme = address.scheme();
    if (!address.isValid() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        address.host().isEmpty()) {
        Fail(seNotWebAddress);
    }
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty() ||
        !QProcess::startDetached(opener, {address.toString(QUrl::FullyEncoded)})) {
        Fail(seOpenerNotFound);
    }
}

}  // namespace kestrano
