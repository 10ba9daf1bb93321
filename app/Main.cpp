#include "app/Main.h"

#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <exception>

#include "app/BusyIndicator.h"
#include "core/ClientRoutines.h"
#include "core/PdfOptimize.h"
#include "online/UpdateCheck.h"
#include "online/WebBrowser.h"
#include "platform/Application.h"
#include "platform/Error.h"
#include "platform/MakerHost.h"
#include "platform/PathBytes.h"
#include "platform/Shell.h"
#include "ui_Main.h"

namespace kestrano {

TMainFm* MainFm = nullptr;

namespace {

constexpr int kIndicatorRightGap = 20;
constexpr int kWebTimerMs = 2200;
const QString kPdfExt = QStringLiteral(".PDF");

// The local file that a dropped URL names, or an empty text. The name is taken from the URL's
// own bytes (its percent-encoded form) and carried as PathFromBytes does, so that the job reaches
// exactly the file that was dropped, whatever its bytes. A name with a NUL byte names no file.
QString DroppedFileName(const QUrl& url) {
    if (!url.isLocalFile() ||
        !(url.host().isEmpty() || url.host().compare(u"localhost", Qt::CaseInsensitive) == 0)) {
        return {};
    }
    const QByteArray bytes =
        QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    if (bytes.isEmpty() || bytes.contains('\0')) {
        return {};
    }
    return PathFromBytes(bytes);
}

// The first dropped name that passes the test for a PDF, or an empty text.
QString FirstPdfName(const QMimeData& data) {
    for (const QUrl& url : data.urls()) {
        const QString name = DroppedFileName(url);
        if (!name.isEmpty() && HasFileExt(kPdfExt, name)) {
            return name;
        }
    }
    return {};
}

}  // namespace

TMainFm::TMainFm(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::MainFm>()) {
    ui_->setupUi(this);
    // A sizeable window with only the system menu and its close button in the title bar.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    DragPanel = ui_->DragPanel;
    BusyPanel = ui_->BusyPanel;
    // The indicator stands on the busy view's background, not under it.
    ui_->ActivityIndicator->raise();
    acHome = ui_->acHome;
    ActivityIndicator = ui_->ActivityIndicator;
    Label2 = ui_->Label2;
    OmniEventMonitor = new TaskMonitor(this);
    OmniEventMonitor->setObjectName(QStringLiteral("OmniEventMonitor"));
    WebTimer = new QTimer(this);
    WebTimer->setObjectName(QStringLiteral("WebTimer"));
    WebTimer->setInterval(kWebTimerMs);

    Label2->setText(MakerHost());
    Label2->installEventFilter(this);
    connect(acHome, &QAction::triggered, this, &TMainFm::acHomeExecute);
    connect(OmniEventMonitor, &TaskMonitor::taskMessage, this,
            &TMainFm::OmniEventMonitorTaskMessage);
    connect(OmniEventMonitor, &TaskMonitor::taskTerminated, this,
            &TMainFm::OmniEventMonitorTaskTerminated);
    connect(WebTimer, &QTimer::timeout, this, [this] { WebTimerTimer(WebTimer); });
    WebTimer->start();
    FormCreate();
}

TMainFm::~TMainFm() {
    FormDestroy();
}

void TMainFm::FormCreate() {
    setAcceptDrops(true);
    SetIdle(true);
}

void TMainFm::FormDestroy() {
    setAcceptDrops(false);
}

// The online sequence, once per run. It catches nothing: an exception leaves it at its step, and
// since the timer is off by then, the sequence is not tried again.
void TMainFm::WebTimerTimer(QObject* Sender) {
    // Off before the first nested event loop below, so that the timer cannot fire again.
    static_cast<QTimer*>(Sender)->stop();
    if (fmUpdateCheck->ShowEx(true) == TfmUpdateCheck::crRead && fmUpdateCheck->NewUpdateExist) {
        if (fmUpdateCheck->ShowEx(false) == mrOk) {
            return;  // the new setup runs and the program is ending
        }
    }
    // Read only now: a check repeated inside the update window decides.
    if (!fmUpdateCheck->NewsUrlStr.isEmpty()) {
        if (WebBrowserFm->ShowEx(fmUpdateCheck->NewsUrlStr) == mrCancel) {
            Application::ShowMessage(
                QStringLiteral("Die Werbung konnte leider nicht angezeigt werden.."));
            DragPanel->setVisible(false);
        }
    }
    // Stay on top. The flag goes to the native window itself: set on the widget it would make
    // the native window anew. The window keeps its place, its size and its drops, and is not
    // activated.
    overrideWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    if (QWindow* window = windowHandle()) {
        window->setFlag(Qt::WindowStaysOnTopHint, true);
    }
}

void TMainFm::dragEnterEvent(QDragEnterEvent* event) {
    // The drag is welcome only when its drop would start a job.
    if (acceptDrops() && !FirstPdfName(*event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void TMainFm::dropEvent(QDropEvent* event) {
    WMDropFiles(*event);
}

void TMainFm::WMDropFiles(QDropEvent& event) {
    // A drop that reaches the window while a job runs is refused: one job at a time.
    if (!acceptDrops()) {
        event.ignore();
        return;
    }
    const QString name = FirstPdfName(*event.mimeData());
    if (name.isEmpty()) {
        event.ignore();
        return;
    }
    event.acceptProposedAction();
    setAcceptDrops(false);
    StartScanTask(name);
}

void TMainFm::StartScanTask(const QString& fileName) {
    setWindowTitle(ExtractFileName(fileName));
    SetIdle(false);
    try {
        const QString dest = InsertFileNameSuffix(fileName, QStringLiteral("_NEW"));
        FScanTask = CreateTask(&TMainFm::ScanTaskExecute, QStringLiteral("PDFOptimize"))
                        ->MonitorWith(*OmniEventMonitor)
                        .SetParameter(QStringLiteral("Source"), fileName)
                        .SetParameter(QStringLiteral("Dest"), dest)
                        .Run()
                        .shared_from_this();
    } catch (const std::exception& e) {
        Application::ShowMessage(ExceptionMessage(e));
    }
}

// Runs on the task's own thread and touches nothing of the window.
void TMainFm::ScanTaskExecute(const TaskPtr& task) {
    RunPDFOptimizeTask(task);
}

void TMainFm::OmniEventMonitorTaskMessage(const TaskControlPtr&, const TaskMessage& msg) {
    switch (msg.MsgID) {
        case jmCaption:
            setWindowTitle(msg.MsgData);
            break;
        case jmOutputFile:
            setWindowTitle(QStringLiteral("Fertig"));
            break;
        default:
            break;
    }
}

void TMainFm::OmniEventMonitorTaskTerminated(const TaskControlPtr&) {
    FScanTask.reset();
    SetIdle(true);
    setAcceptDrops(true);
}

void TMainFm::SetIdle(bool idle) {
    DragPanel->setVisible(idle);
    BusyPanel->setVisible(!idle);
    ActivityIndicator->SetAnimate(!idle);
    ActivityIndicator->setVisible(!idle);
}

void TMainFm::Label1Click() {
    acHome->trigger();
}

void TMainFm::acHomeExecute() {
    try {
        ShellOpen(QStringLiteral("https://") + MakerHost());
    } catch (const Error&) {
        // The link reports nothing when the browser cannot be opened.
    }
}

void TMainFm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The indicator keeps its place at the top and its distance from the right edge.
    ActivityIndicator->move(width() - kIndicatorRightGap - ActivityIndicator->width(),
                            ActivityIndicator->y());
}

bool TMainFm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Label2 && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton &&
            Label2->rect().contains(mouse->position().toPoint())) {
            Label1Click();
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace kestrano
