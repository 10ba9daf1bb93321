// The TLS settings and the request of every outgoing connection: certificates are always verified,
// against the system's authorities and, when KESTRANO_CA_CERTS names a PEM file, its certificates
// as well.
#pragma once

#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QString>

class QNetworkReply;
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

// The text for an answer whose status says it failed: "The server answered 404 Not Found".
QString ServerAnswerText(const QNetworkReply& reply);

// The text for a reply that failed without being stopped by the program: the server's answer
// when its status says it failed, "The server did not answer in time" when the time-out ended
// it, else the network layer's own text.
QString FailedReplyText(const QNetworkReply& reply);

}  // namespace kestrano
