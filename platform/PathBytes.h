// File names as bytes and as text.
//
// The system names files with bytes; a name need not be UTF-8. As text, every byte that is not
// part of a valid UTF-8 sequence stands as the lone surrogate U+DC80 + byte (0x80..0xFF), so that
// the text carries the bytes exactly and turns back into them. Every path that goes from text to
// the system passes through PathToBytes: Qt's own file calls would spell such a character as
// another byte and reach another file.
#pragma once

#include <QByteArray>
#include <QString>

namespace kestrano {

// The text of a file name given as bytes: valid UTF-8 decoded, every other byte escaped.
QString PathFromBytes(const QByteArray& bytes);

// The bytes of a file name given as text: the reverse of PathFromBytes. A surrogate that neither
// pairs nor escapes a byte cannot name a file byte and becomes U+FFFD.
QByteArray PathToBytes(const QString& path);

}  // namespace kestrano
