#include "platform/Tls.h"

#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslSocket>
#include <QtGlobal>

namespace kestrano {

QSslConfiguration TlsConfiguration() {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString extraFile = qEnvironmentVariable("KESTRANO_CA_CERTS");
    if (!extraFile.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(extraFile, QSsl::Pem);
        if (extra.isEmpty()) {
            qWarning("No certificates in the file named by KESTRANO_CA_CERTS");
        }
        // Setting the list replaces the system's authorities, so they are listed first.
        config.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    }
    return config;
}

QNetworkRequest WebRequest(const QUrl& url, const QString& userAgent) {
    QNetworkRequest request(url);
    request.setSslConfiguration(TlsConfiguration());
    request.setTransferTimeout(kTransferTimeoutMs);
    if (!userAgent.isEmpty()) {
        request.setHeader(QNetworkRequest::UserAgentHeader, userAgent);
    }
    return request;
}

QString ServerAnswerText(const QNetworkReply& reply) {
    return QStringLiteral("The server answered %1 %2")
        .arg(reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt())
        .arg(reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString())
        .trimmed();
}

QString FailedReplyText(const QNetworkReply& reply) {
    if (reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400) {
        return ServerAnswerText(reply);
    }
    switch (reply.error()) {
        // The program stops no reply of its own accord while it waits for one, so a reply that
        // was stopped is one whose time-out ran out.
        case QNetworkReply::OperationCanceledError:
        case QNetworkReply::TimeoutError:
            return QStringLiteral("The server did not answer in time");
        default:
            return reply.errorString();
    }
}

}  // namespace kestrano
