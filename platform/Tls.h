// The TLS settings of every outgoing connection: certificates are always verified, against the
// system's authorities and, when KESTRANO_CA_CERTS names a PEM file, its certificates as well.
#pragma once

#include <QSslConfiguration>
#include <QString>

namespace kestrano {

// A transfer that makes no progress for this long fails.
constexpr int kTransferTimeoutMs = 60000;

// The most bytes an answer keeps waiting to be read; beyond that the connection is no longer
// read, so a server can send no faster than the program takes the data.
constexpr qint64 kReplyReadBufferSize = 256 * 1024;

QSslConfiguration TlsConfiguration();

}  // namespace kestrano
