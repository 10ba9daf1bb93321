#include "platform/Tls.h"

#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslSocket>
#include <QtGlobal>

namespace kestrano {

namespace {

// A transfer that makes no progress for this long fails.
constexpr int kTransferTimeoutMs = 60000;

}  // namespace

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

}  // namespace kestrano
