// Writes `count` integer values named `<prefix><n>` into a key shared with other writers and into
// a key of its own, each through its own call of WriteRegInteger.
//   registry_writer <prefix> <count>
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

#include "core/RegistryRoutines.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fputs("usage: registry_writer <prefix> <count>\n", stderr);
        return 2;
    }
    const QString prefix = args[1];
    const int count = args[2].toInt();
    for (int n = 0; n < count; ++n) {
        kestrano::WriteRegInteger(kestrano::RootKey::CurrentUser,
                                  QStringLiteral("Software\\Velquist\\Shared"),
                                  prefix + QString::number(n), n);
        kestrano::WriteRegInteger(kestrano::RootKey::CurrentUser,
                                  QStringLiteral("Software\\Velquist\\") + prefix,
                                  QStringLiteral("Value%1").arg(n), n);
    }
    return 0;
}
