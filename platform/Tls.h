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

QSslConfiguration TlsConfiguration();

// A request with these TLS settings, the user agent (when not empty) and a time-out for a
// transfer that makes no progress.
QNetworkRequest WebRequest(const QUrl& url, const QString& userAgent);

// The text for an answer whose status says it failed: "The server answered 404 Not Found".
QString ServerAnswerText(const QNetworkReply& reply);

}  // namespace kestrano
