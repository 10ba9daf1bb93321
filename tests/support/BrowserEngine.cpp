#include "support/BrowserEngine.h"

#include <unistd.h>

#include <QByteArray>
#include <QtGlobal>

// Under the sanitizers the browser engine, a library built without them, runs inside the test
// process: its sized deletes do not match what the sanitizer recorded, and it keeps allocations
// for the life of the process on purpose. These hooks come with every test that links this file.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6WebEngineCore.so\n";
}

namespace kestrano::test {

void AllowBrowserAsRoot() {
    const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (geteuid() == 0 && !flags.contains("--no-sandbox")) {
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + " --no-sandbox");
    }
}

}  // namespace kestrano::test
