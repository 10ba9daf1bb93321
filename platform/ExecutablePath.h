// The running executable's own path.
#pragma once

#include <QString>

namespace kestrano {

// The full path of the running executable as the system reports it (/proc/self/exe), its bytes
// carried as PathFromBytes does (turn it back with PathToBytes to reach a file), or an empty text
// when the system does not tell.
QString ExecutablePath();

}  // namespace kestrano
