/*
 * Builds the TLS settings from Qt's defaults with peer verification on; when KESTRANO_CA_CERTS is
 * set, the PEM certificates read from that file are appended to the system's authorities. A file
 * that yields no certificates only logs a warning, and the list then holds just the system's
 * authorities.
 */
#include "platform/Tls.h"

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

}  // namespace kestrano
