// The program's exceptions carry a message text (UTF-8 in what()).
#pragma once

#include <QString>
#include <stdexcept>

namespace kestrano {

class Error : public std::runtime_error {
public:
    explicit Error(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString Message() const { return QString::fromUtf8(what()); }
};

// The message text of any exception that carries one.
inline QString ExceptionMessage(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

}  // namespace kestrano
