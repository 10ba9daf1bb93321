// The running executable's own path.
#pragma once

#include <QByteArray>
#include <QString>

namespace kestrano {

// The full path of the running executable as the system reports it (/proc/self/exe), byte for
// byte, or an empty array when the system does not tell.
QByteArray ExecutablePathBytes();

// The same path as text. Bytes that are not UTF-8 cannot be told apart in the text: where the
// path is used to reach a file, use ExecutablePathBytes.
QString ExecutablePath();

}  // namespace kestrano
