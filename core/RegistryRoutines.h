// The registry routines of the program: the registry object, and one integer value written
// through a registry object of its own.
#pragma once

#include <QString>
#include <memory>

#include "platform/Registry.h"

namespace kestrano {

// A new registry object with full access (KEY_ALL_ACCESS) and the root key HKEY_CURRENT_USER.
std::unique_ptr<Registry> CreateRegistry();

// Stores `value` under `valueName` in the key `keyPath` below `root`, creating the key. When the
// key cannot be opened or created nothing is written and nothing is reported; a failing write
// raises RegistryError.
void WriteRegInteger(RootKey root, const QString& keyPath, const QString& valueName, qint32 value);

}  // namespace kestrano
