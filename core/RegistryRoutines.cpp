/*
 * Builds registry objects with full access and writes single integer values, each write through a
 * fresh registry object that opens the key, writes and closes it.
 */
#include "core/RegistryRoutines.h"

namespace kestrano {

std::unique_ptr<Registry> CreateRegistry() {
    return std::make_unique<Registry>(KEY_ALL_ACCESS);
}

void WriteRegInteger(RootKey root, const QString& keyPath, const QString& valueName, qint32 value) {
    const std::unique_ptr<Registry> registry = CreateRegistry();
    registry->SetRootKey(root);
    if (registry->OpenKey(keyPath, true)) {
        registry->WriteInteger(valueName, value);
        registry->CloseKey();
    }
}

}  // namespace kestrano
