// The TLS settings of every outgoing connection: certificates are always verified, against the
// system's authorities and, when KESTRANO_CA_CERTS names a PEM file, its certificates as well.
#pragma once

#include <QSslConfiguration>

namespace kestrano {

QSslConfiguration TlsConfiguration();

}  // namespace kestrano
