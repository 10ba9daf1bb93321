// Drives a program's windows on an X server from outside, as a file manager and a window
// manager would: finds a window by its title, drops files on it, asks it to close.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>

namespace kestrano::test {

class X11Remote {
public:
    // Connects to the X server `display` (":N"); throws std::runtime_error when it cannot.
    explicit X11Remote(const QString& display);
    ~X11Remote();

    // The top-level window whose title is `title`, or 0.
    unsigned long FindWindow(const QString& title);

    // Drags these files onto the middle of `window` and drops them there (XDND, as a file
    // manager does). True when the window accepted the drop and finished taking it.
    bool DropFiles(unsigned long window, const QStringList& paths);

    // Asks the window to close, as the close button of a window manager does.
    void Close(unsigned long window);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace kestrano::test
