// The TLS settings and the request of every outgoing connection: certificates are always verified,
// against the system's authorities and, when KESTRANO_CA_CERTS names a PEM file, its certificates
// as well.
#pragma once

#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QString>

class QUrl;

namespace kestrano {

// A transfer that makes no progress for this long fails.
constexpr int kTransferTimeoutMs = 60000;

// The most bytes an answer keeps waiting to be read; beyond that the connection is no longer
// read, so a server can send no faster than the program takes the data.
constexpr qint64 kReplyReadBufferSize = 256 * 1024;

QSslConfiguration TlsConfiguration();

// A request with these TLS settings, the user agent (when not empty) and a time-out for a
// transfer that makes no progress.
QNetworkRequest WebRequest(const QUrl& url, const QString& userAgent);

}  // namespace kestrano
