/*
 * Reads the /proc/self/exe link into a growing buffer and turns its bytes into a path.
 */
#include "platform/ExecutablePath.h"

#include <unistd.h>

#include <QByteArray>
#include <vector>

#include "platform/PathBytes.h"

namespace kestrano {

QString ExecutablePath() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return {};
        }
        // A result that fills the whole buffer may be cut short, so the buffer doubles (256, 512,
        // …) and the link is read again.
        if (static_cast<size_t>(n) < buffer.size()) {
            return PathFromBytes(QByteArray(buffer.data(), n));
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace kestrano
