// Drives a program's windows on an X server from outside, as a file manager and a window
// manager would: finds a window by its title, drops files on it, asks it to close.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMargins>
#include <QRect>
#include <QString>
#include <QStringList>
#include <memory>

namespace kestrano::test {

class X11Remote {
public:
    // Connects to the X server `display` (":N"); throws std::runtime_error when it cannot.
    explicit X11Remote(const QString& display);
    ~X11Remote();

    // The shown program window whose title is `title`, or 0; below a window manager's frame
    // too.
    unsigned long FindWindow(const QString& title);

    // Drags these files onto the middle of `window` and drops them there (XDND, as a file
    // manager does). True when the window accepted the drop and finished taking it. The paths
    // go into the URLs as bytes, percent-encoded.
    bool DropFiles(unsigned long window, const QStringList& paths);
    bool DropFiles(unsigned long window, const QList<QByteArray>& paths);

    // The window's own area on the screen, without a window manager's frame.
    QRect ClientGeometry(unsigned long window);
    // The frame that the window manager put around the window (_NET_FRAME_EXTENTS); empty
    // while it has not framed it.
    QMargins FrameExtents(unsigned long window);
    QSize ScreenSize();
    // True once a window manager has taken over the screen (_NET_SUPPORTING_WM_CHECK).
    bool WindowManagerRunning();
    // True while the window is mapped and shown.
    bool IsShown(unsigned long window);

    // Asks the window to close, as the close button of a window manager does.
    void Close(unsigned long window);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace kestrano::test
