/*
 * Keeps a window's bounds in the registry under a key built from its objectName, as four edge
 * values whose differences give the size back; each call makes and closes its own registry object.
 * Also places a window centred over the main window and clamps it to the work area of that screen.
 */
#include "online/FormPosition.h"

#include <QScreen>
#include <QWidget>
#include <algorithm>

#include "core/RegistryRoutines.h"
#include "platform/Application.h"

namespace kestrano {

namespace {

// Windows that share an objectName share one stored position.
QString FormStoreKey(const QWidget& window) {
    return QStringLiteral("Software\\Velquist\\Tessaly\\FormStore\\") + window.objectName();
}

// The ordinal of the window's state: 0 normal, 1 minimised, 2 maximised (full screen too).
qint32 WindowStateOrdinal(const QWidget& window) {
    const Qt::WindowStates state = window.windowState();
    if (state & Qt::WindowMinimized) {
        return 1;
    }
    return state & (Qt::WindowMaximized | Qt::WindowFullScreen) ? 2 : 0;
}

// 32-bit sums and differences that wrap around as two's complement.
qint32 Add(qint32 a, qint32 b) {
    // Unsigned arithmetic avoids signed overflow: x = 2147483000 with width 1000 stores Right as
    // -2147483296, and Subtract(-2147483296, 2147483000) gives 1000 back.
    return qint32(quint32(a) + quint32(b));
}

qint32 Subtract(qint32 a, qint32 b) {
    return qint32(quint32(a) - quint32(b));
}

}  // namespace

void SaveFormPosition(QWidget& window) {
    const std::unique_ptr<Registry> registry = CreateRegistry();
    registry->SetRootKey(RootKey::CurrentUser);
    // When the key cannot be opened the function returns without writing anything.
    if (!registry->OpenKey(FormStoreKey(window), true)) {
        return;
    }
    const QRect bounds = window.geometry();
    registry->WriteInteger(QStringLiteral("Left"), bounds.x());
    registry->WriteInteger(QStringLiteral("Top"), bounds.y());
    registry->WriteInteger(QStringLiteral("Right"), Add(bounds.x(), bounds.width()));
    registry->WriteInteger(QStringLiteral("Bottom"), Add(bounds.y(), bounds.height()));
    registry->WriteInteger(QStringLiteral("WindowState"), WindowStateOrdinal(window));
    registry->CloseKey();
}

void RestoreFormPosition(QWidget& window) {
    const std::unique_ptr<Registry> registry = CreateRegistry();
    registry->SetRootKey(RootKey::CurrentUser);
    if (!registry->OpenKey(FormStoreKey(window), false)) {
        return;
    }
    const qint32 left = registry->ReadInteger(QStringLiteral("Left"));
    const qint32 top = registry->ReadInteger(QStringLiteral("Top"));
    const qint32 right = registry->ReadInteger(QStringLiteral("Right"));
    const qint32 bottom = registry->ReadInteger(QStringLiteral("Bottom"));

    window.setGeometry(left, top, Subtract(right, left), Subtract(bottom, top));
    registry->CloseKey();
}

void CentreOverMainWindow(QWidget& window) {
    const QWidget* main = Application::MainWindow();
    if (main == &window) {
        main = nullptr;
    }
    const QScreen* screen = main ? main->screen() : window.screen();
    const QRect work = screen->availableGeometry();
    const QRect over = main ? main->frameGeometry() : work;
    const QRect bounds = window.frameGeometry();
    // Example: work area 0,0 sized 1920×1040, main frame at 100,100 sized 800×600, window 400×300:
    // x = 100 + 200 = 300 and y = 100 + 150 = 250, both inside the area and so kept.
    // QRect::right() is left + width − 1, hence the +1. A window 2000 wide gets min(x, −80) and
    // then max with 0, so its left edge sits at the area's left.
    const int x = over.x() + (over.width() - bounds.width()) / 2;
    const int y = over.y() + (over.height() - bounds.height()) / 2;
    window.move(std::max(std::min(x, work.right() + 1 - bounds.width()), work.left()),
                std::max(std::min(y, work.bottom() + 1 - bounds.height()), work.top()));
}

}  // namespace kestrano
