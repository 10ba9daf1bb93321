#include "online/WebBrowser.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QShowEvent>
#include <QStatusBar>
#include <QThread>
#include <QToolBar>
#include <QToolButton>
#include <QWindow>
#include <algorithm>

#include "core/ClientRoutines.h"
#include "online/FormPosition.h"
#include "platform/Application.h"
#include "platform/BrowserHost.h"
#include "platform/Error.h"
#include "ui_WebBrowser.h"

namespace kestrano {

TWebBrowserFm* WebBrowserFm = nullptr;

namespace {

// After the first showing the frame is looked for every 50 ms for three seconds.
constexpr int kFrameWatchIntervalMs = 50;
constexpr int kFrameWatchChecks = 60;

// The exit sign of the close button: a red power symbol, a circle open at the top with a
// vertical bar standing in the opening.
QIcon ExitImage() {
    QIcon icon;
    for (const int size : {16, 32}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal width = size / 8.0;
        painter.setPen(QPen(QColor(0xD1, 0x1C, 0x1C), width, Qt::SolidLine, Qt::RoundCap));
        const qreal inset = width + size / 16.0;
        const QRectF circle(inset, inset + size / 32.0, size - 2 * inset, size - 2 * inset);
        // Angles in sixteenths of a degree, counter-clockwise from three o'clock: the gap of
        // 70 degrees is centred on twelve o'clock.
        painter.drawArc(circle, 125 * 16, 290 * 16);
        painter.drawLine(QPointF(size / 2.0, width / 2), QPointF(size / 2.0, size / 2.0));
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace

TWebBrowserFm::TWebBrowserFm(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      ui_(new Ui::WebBrowserFm) {
    ui_->setupUi(this);
    EBrowser = ui_->EBrowser;
    dxStatusBar1 = ui_->dxStatusBar1;
    dxBarManager = ui_->dxBarManager;
    dxBarManager1Bar1 = ui_->dxBarManager1Bar1;
    ActionList = ui_->ActionList;
    acClose = ui_->acClose;
    acClose->setIcon(ExitImage());
    dxBarButton1 = qobject_cast<QToolButton*>(dxBarManager1Bar1->widgetForAction(acClose));
    dxBarButton1->setObjectName(QStringLiteral("dxBarButton1"));

    connect(acClose, &QAction::triggered, this, [this] { acCloseExecute(acClose); });
    connect(EBrowser, &BrowserHost::CreateWebViewCompleted, this,
            &TWebBrowserFm::EBrowserCreateWebViewCompleted);
    connect(EBrowser, &BrowserHost::NavigationCompleted, this,
            &TWebBrowserFm::EBrowserNavigationCompleted);
    frameWatch_.setInterval(kFrameWatchIntervalMs);
    connect(&frameWatch_, &QTimer::timeout, this, [this] {
        if (++frameChecks_ >= kFrameWatchChecks) {
            frameWatch_.stop();
        }
        FitToFrame();
    });
    FormCreate(this);
}

TWebBrowserFm::~TWebBrowserFm() {
    FormDestroy(this);
}

int TWebBrowserFm::ShowEx(const QString& aUrl) {
    NoWeb = true;
    EBrowser->Navigate(aUrl);
    Application::ShowModal(*this);
    return NoWeb ? mrCancel : mrOk;
}

void TWebBrowserFm::FormCreate(QObject*) {
    EBrowser->SetUserDataFolder(GetTempDir());
}

void TWebBrowserFm::FormShow(QObject*) {
    RestoreFormPosition(*this);
    raise();
}

void TWebBrowserFm::FormCloseQuery(QObject*, bool& CanClose) {
    SaveFormPosition(*this);
    if (NoWeb) {
        // On purpose: a window whose page was not shown closes half a second later.
        QThread::msleep(500);
    }
    CanClose = true;
}

void TWebBrowserFm::FormDestroy(QObject*) {
    EBrowser->CloseWebView();
}

void TWebBrowserFm::acCloseExecute(QObject*) {
    close();
}

void TWebBrowserFm::EBrowserCreateWebViewCompleted(BrowserHost*, qint32 AResult) {
    if (AResult >= 0) {
        return;  // created; the browser goes on to load the remembered address
    }
    if (AResult == kBrowserEngineMissing) {
        Application::ShowMessageBox(
            QStringLiteral("Could not find Edge installation. Do you have a version installed "
                           "that's compatible with this WebView2 SDK version?"),
            QStringLiteral("Edge initialisation error"), QMessageBox::Critical);
    } else if (AResult == kBrowserFailed) {
        NoWeb = true;
    }
}

void TWebBrowserFm::EBrowserNavigationCompleted(BrowserHost*, bool IsSuccess,
                                                qint32 WebErrorStatus) {
    if (IsSuccess) {
        NoWeb = false;
    } else if (WebErrorStatus == static_cast<qint32>(kestrano::WebErrorStatus::Disconnected)) {
        NoWeb = true;
    }
}

void TWebBrowserFm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (event->spontaneous()) {
        return;  // shown again by the window system, e.g. after being minimised
    }
    const bool first = !shown_;
    shown_ = true;
    Application::RunHandler([this] { FormShow(this); });
    if (first) {
        CentreOverMainWindow(*this);
        centrePending_ = true;
    }
    // A window manager frames the window only after it is mapped, and may place it where it
    // likes meanwhile; once the frame is known the window is centred and fitted in again (see
    // FitToFrame).
    KeepFrameInWorkArea();
    if (QWindow* window = windowHandle()) {
        window->installEventFilter(this);
    }
    if (first) {
        // The frame's size can arrive after the last move or expose that framing brings, with
        // no event of its own: it is looked for a while as well.
        frameChecks_ = 0;
        frameWatch_.start();
    }
}

bool TWebBrowserFm::eventFilter(QObject* watched, QEvent* event) {
    // The frame that the window manager put around the window mostly shows in its first
    // expose and in the moves and resizes that framing brings.
    if (watched == windowHandle() &&
        (event->type() == QEvent::Expose || event->type() == QEvent::Move ||
         event->type() == QEvent::Resize)) {
        FitToFrame();
    }
    return QDialog::eventFilter(watched, event);
}

// Centres the window once more after its first framing, and fits it in whenever its frame
// has changed since it was last fitted in.
void TWebBrowserFm::FitToFrame() {
    if (!isVisible() || FrameMargins() == fittedMargins_) {
        return;
    }
    if (centrePending_) {
        CentreOverMainWindow(*this);
        centrePending_ = false;
        frameWatch_.stop();
    }
    KeepFrameInWorkArea();
}

QMargins TWebBrowserFm::FrameMargins() const {
    const QRect frame = frameGeometry();
    const QRect client = geometry();
    return QMargins(client.left() - frame.left(), client.top() - frame.top(),
                    frame.right() - client.right(), frame.bottom() - client.bottom());
}

// Keeps the whole window, its frame included, inside the work area of its screen: a window
// larger than the area is made smaller, one that sticks out is moved in.
void TWebBrowserFm::KeepFrameInWorkArea() {
    const QWidget* main = Application::MainWindow();
    QScreen* screen = main && main->isVisible() ? main->screen() : this->screen();
    const QRect work = screen->availableGeometry();
    const QMargins margins = FrameMargins();
    fittedMargins_ = margins;
    if (isMaximized() || isFullScreen()) {
        return;  // the window manager fits these itself
    }
    const QSize room = work.size().shrunkBy(margins);
    const QSize fitted = size().boundedTo(room).expandedTo(minimumSize());
    if (fitted != size()) {
        resize(fitted);
    }
    const QRect frame(frameGeometry().topLeft(), fitted.grownBy(margins));
    const int left =
        std::max(std::min(frame.left(), work.right() + 1 - frame.width()), work.left());
    const int top = std::max(std::min(frame.top(), work.bottom() + 1 - frame.height()), work.top());
    if (QPoint(left, top) != frame.topLeft()) {
        move(left, top);
    }
}

void TWebBrowserFm::done(int result) {
    bool CanClose = true;
    if (Application::RunHandler([this, &CanClose] { FormCloseQuery(this, CanClose); }) &&
        CanClose) {
        QDialog::done(result);
    }
}

void TWebBrowserFm::closeEvent(QCloseEvent* event) {
    if (!isVisible()) {
        event->accept();
        return;
    }
    // done() asks the close query and hides the window when it agrees.
    event->ignore();
    done(mrCancel);
}

}  // namespace kestrano
