// Opening web addresses in the user's default browser.
#pragma once

#include <QString>

namespace kestrano {

// Failure numbers of ShellOpen, raised as kestrano::Error "Shell execute error #<number>".
enum ShellError : int {
    seOpenerNotFound = 2,  // the browser opener (xdg-open) is not on the PATH or cannot start
    seNotWebAddress = 31,  // the address is not an http or https address with a host
};

// Opens an http or https address in the default browser: starts xdg-open directly, with the
// address as its one argument, and does not wait for it. Raises kestrano::Error on failure.
void ShellOpen(const QString& url);

}  // namespace kestrano
