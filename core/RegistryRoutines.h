// The registry routines of the program: one integer value, and the window-position store.
// Each call works through a registry object of its own; nothing is kept between calls.
#pragma once

#include <QString>
#include <memory>

#include "platform/Registry.h"

class QWidget;

namespace kestrano {

// A new registry object with full access (KEY_ALL_ACCESS) and the root key HKEY_CURRENT_USER.
std::unique_ptr<Registry> CreateRegistry();

// Stores `value` under `valueName` in the key `keyPath` below `root`, creating the key. When the
// key cannot be opened or created nothing is written and nothing is reported; a failing write
// raises RegistryError.
void WriteRegInteger(RootKey root, const QString& keyPath, const QString& valueName, qint32 value);

// Writes the window's outer bounds ("Left", "Top", "Right" = left + width, "Bottom" = top +
// height) and "WindowState" (0 normal, 1 minimised, 2 maximised) under
// "Software\Velquist\Tessaly\FormStore\" followed by the window's objectName().
void SaveFormPosition(QWidget& window);

// Reads "Left", "Top", "Right" and "Bottom" back and gives the window those outer bounds in one
// step. No stored key: the window keeps its bounds. The window state is never restored. A value
// that cannot be read raises RegistryError and leaves the bounds unchanged.
void RestoreFormPosition(QWidget& window);

}  // namespace kestrano
