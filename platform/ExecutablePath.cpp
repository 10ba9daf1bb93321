#include "platform/ExecutablePath.h"

#include <unistd.h>

#include <QFile>
#include <vector>

namespace kestrano {

QByteArray ExecutablePathBytes() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return {};
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            return QByteArray(buffer.data(), n);
        }
        buffer.resize(buffer.size() * 2);
    }
}

QString ExecutablePath() {
    return QFile::decodeName(ExecutablePathBytes());
}

}  // namespace kestrano
