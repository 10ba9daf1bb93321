// Window positions: the store of a window's bounds in the registry, under its name (each call
// works through a registry object of its own; nothing is kept between calls), and the placing
// of a window over the main window.
#pragma once

class QWidget;

namespace kestrano {

// Writes the window's bounds ("Left", "Top", "Right" = left + width, "Bottom" = top + height)
// and "WindowState" (0 normal, 1 minimised, 2 maximised) under
// "Software\Velquist\Tessaly\FormStore\" followed by the window's objectName(). The bounds are
// those of the window's own area, without the frame that a window manager puts around it: the
// frame is known only once the window manager has framed the window, which it does after the
// window is shown, so stored outer bounds would be given back as inner ones at the next showing
// and the window would grow by its frame at every run.
void SaveFormPosition(QWidget& window);

// Reads "Left", "Top", "Right" and "Bottom" back and gives the window those bounds (its own
// area, as SaveFormPosition stores them) in one step. No stored key: the window keeps its bounds.
// The window state is never restored. A value that cannot be read raises RegistryError and leaves
// the bounds unchanged.
void RestoreFormPosition(QWidget& window);

// Centres the window, frame included, over the main window (over the screen when there is
// none, or when it is the main window itself), keeping its size, and keeps it inside the work
// area of that screen; a window larger than the area keeps its left and top edges inside.
void CentreOverMainWindow(QWidget& window);

}  // namespace kestrano
