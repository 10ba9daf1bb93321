// What a test needs before it shows a page in the browser engine.
#pragma once

namespace kestrano::test {

// The browser engine refuses to run as root inside its sandbox, and tests may run as root:
// there the sandbox is switched off for this test process.
void AllowBrowserAsRoot();

}  // namespace kestrano::test
