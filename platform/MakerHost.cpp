/*
 * KESTRANO_HOST, trimmed, wins over the build's default unless it is empty or blank.
 */
#include "platform/MakerHost.h"

#include <QtGlobal>

namespace kestrano {

QString MakerHost() {
    const QString fromEnvironment = qEnvironmentVariable("KESTRANO_HOST").trimmed();
    return fromEnvironment.isEmpty() ? QStringLiteral(KESTRANO_DEFAULT_HOST) : fromEnvironment;
}

}  // namespace kestrano
