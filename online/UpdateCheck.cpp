/*
 * Update dialog. CheckForUpdates fetches an INI information file into a temporary file, polling
 * until the HTTP client is idle. It compares the file's Build with the program's own build and
 * keeps the download address, setup file name, SHA-256 digest and update page. The download action
 * then either opens the update page, or downloads the setup, asks for confirmation, checks its
 * digest and starts it detached. While a check or download runs, a Busy counter holds back done(),
 * so the dialog closes only when the last Busy ends; checking_ and downloading_ keep each
 * operation from starting twice.
 */
#include "online/UpdateCheck.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QScreen>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "core/ClientRoutines.h"
#include "core/RegistryRoutines.h"
#include "online/FormPosition.h"
#include "platform/Application.h"
#include "platform/Error.h"
#include "platform/HttpClient.h"
#include "platform/IniFile.h"
#include "platform/MakerHost.h"
#include "platform/Shell.h"
#include "ui_UpdateCheck.h"

namespace kestrano {

TfmUpdateCheck* fmUpdateCheck = nullptr;

namespace {

// Only a Build strictly greater than this counts as a new version; a missing Build reads as 0.
constexpr qint32 kOwnBuild = 1600;
const QString kSection = QStringLiteral("Kestrano 1.0");

// The push button shows the action's caption and state, and a click runs the action.
void BindButton(QPushButton* button, QAction* action) {
    // Runs once at binding and again on every change of the action, so the button's caption and
    // enabled state follow it.
    const auto sync = [button, action] {
        button->setText(action->text());
        button->setEnabled(action->isEnabled());
    };
    sync();
    QObject::connect(action, &QAction::changed, button, sync);
    QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
}

// Rejects "." and "..", and any name with a path separator, so that the temporary folder joined
// with the name stays a file directly inside that folder; "../x" is refused.
bool IsPlainFileName(const QString& name) {
    return name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

bool IsHttpsAddress(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

// The SHA-256 digest of the file in lower-case hex, empty when it cannot be read. Computed on a
// thread of its own while the user interface's events are handled, so that a large file does
// not freeze the windows.
QByteArray Sha256OfFile(const QString& path) {
    QByteArray digest;
    // The thread writes digest through a reference. The connection to finished is made before
    // start(), so the nested event loop cannot miss the end. wait() makes sure the thread is over
    // before digest is returned. A file that cannot be opened or read leaves the digest empty.
    std::unique_ptr<QThread> worker(QThread::create([&digest, path] {
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (file.open(QIODevice::ReadOnly) && hash.addData(&file)) {
            digest = hash.result().toHex();
        }
    }));
    QEventLoop loop;
    QObject::connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit);
    worker->start();
    loop.exec();
    worker->wait();
    return digest;
}

}  // namespace

// Days counted from 1 January of year 1, which is day 1; the 2nd of that January is day 2.
qint32 DayNumber(const QDate& date) {
    return static_cast<qint32>(date.toJulianDay() - QDate(1, 1, 1).toJulianDay() + 1);
}

// The downloader's slots use direct connections: each runs at once in the thread that emits the
// signal, not queued through this dialog's event loop.
TfmUpdateCheck::TfmUpdateCheck(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), ui_(new Ui::TfmUpdateCheck) {
    ui_->setupUi(this);
    FitButtonsToCaptions();
    Panel1 = ui_->Panel1;
    cxGroupBox = ui_->cxGroupBox;
    cxButton1 = ui_->cxButton1;
    btnCancel = ui_->btnCancel;
    btnUpdate = ui_->btnUpdate;
    acDownload = ui_->acDownload;
    ConnectLogBox = ui_->ConnectLogBox;
    acSearchForUpdates = ui_->acSearchForUpdates;
    acClose = ui_->acClose;
    cxLabel1 = ui_->cxLabel1;
    ConnectLogBox->viewport()->setCursor(Qt::ArrowCursor);

    ipwHTTP = new HttpClient(this);
    ipwHTTP->setObjectName(QStringLiteral("ipwHTTP"));
    connect(ipwHTTP, &HttpClient::error, this, &TfmUpdateCheck::ipwHTTPError);

    clDownLoader = new Downloader(this);
    clDownLoader->setObjectName(QStringLiteral("clDownLoader"));
    clDownLoader->SetBatchSize(4096);
    clDownLoader->SetThreadCount(2);
    clDownLoader->SetInternetAgent(QStringLiteral("Mozilla/4.0 (%1)").arg(MakerHost()));
    connect(clDownLoader, &Downloader::statusChanged, this,
            &TfmUpdateCheck::clDownLoaderStatusChanged, Qt::DirectConnection);
    connect(
        clDownLoader, &Downloader::dataItemProceed, this,
        [this](const ResourceStateItem& item, const QByteArray&) {
            clDownLoaderDataItemProceed(item);
        },
        Qt::DirectConnection);
    connect(
        clDownLoader, &Downloader::error, this,
        [this](const QString& error, int) { clDownLoaderError(error); }, Qt::DirectConnection);
    connect(clDownLoader, &Downloader::changed, this, &TfmUpdateCheck::clDownLoaderChanged,
            Qt::DirectConnection);

    BindButton(cxButton1, acSearchForUpdates);
    BindButton(btnUpdate, acDownload);
    connect(btnCancel, &QPushButton::clicked, this, &TfmUpdateCheck::btnCancelClick);
    connect(acSearchForUpdates, &QAction::triggered, this,
            [this] { Application::RunHandler([this] { acSearchForUpdatesExecute(); }); });
    connect(acDownload, &QAction::triggered, this,
            [this] { Application::RunHandler([this] { acDownloadExecute(); }); });
    connect(acClose, &QAction::triggered, this, &TfmUpdateCheck::acCloseExecute);

    FormCreate();
}

TfmUpdateCheck::~TfmUpdateCheck() = default;

class TfmUpdateCheck::Busy {
public:
    // Busy objects may nest. When the last one ends and done() was held back meanwhile, its
    // destructor applies the held result once; std::exchange resets pendingResult_ first, so the
    // result is applied only once.
    explicit Busy(TfmUpdateCheck& window) : window_(window) { ++window_.busy_; }
    ~Busy() {
        if (--window_.busy_ == 0 && window_.pendingResult_ != mrNone) {
            const int result = std::exchange(window_.pendingResult_, mrNone);
            window_.done(result);
        }
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    TfmUpdateCheck& window_;
};

// While busy, the result is only recorded and the dialog stays open. Esc during a check calls
// reject and then done(mrCancel), which is held back; it is applied when the check's Busy ends. A
// later call replaces the held result.
void TfmUpdateCheck::done(int result) {
    if (busy_ > 0) {
        pendingResult_ = result;
        setResult(result);
        return;
    }
    QDialog::done(result);
}

// Silent mode shows nothing: crRead when the information file was fetched and read, crNotRead
// otherwise.
int TfmUpdateCheck::ShowEx(bool ShowSilent) {
    if (ShowSilent) {
        return CheckForUpdates() ? crRead : crNotRead;
    }
    return Application::ShowModal(*this);
}

void TfmUpdateCheck::Log(const QString& line) {
    ConnectLogBox->appendPlainText(line);
}

// The scope guard is declared after busy, so it is destroyed first: checking_ is cleared and the
// search re-enabled on every exit, early return included, before any held result closes the
// dialog.
bool TfmUpdateCheck::CheckForUpdates() {
    const Busy busy(*this);
    checking_ = true;
    acSearchForUpdates->setEnabled(false);
    const auto checked = qScopeGuard([this] {
        checking_ = false;
        acSearchForUpdates->setEnabled(true);
    });
    bool result = false;
    ConnectLogBox->clear();
    Log(QStringLiteral("Prüfe auf Updates.."));
    // The day of the attempt is recorded as LastLook before the request, whether the request
    // succeeds or not.
    WriteRegInteger(RootKey::CurrentUser, QStringLiteral("Software\\Velquist\\Kestrano\\Version"),
                    QStringLiteral("LastLook"), DayNumber(QDate::currentDate()));
    ipwHTTP->Config(QStringLiteral("UserAgent=Kestrano"));
    // A random number from 0 to 999998 prefixes the temporary name; 4217 gives
    // ".../4217KestranoUpdate.ini".
    const int number = static_cast<int>(QRandomGenerator::global()->bounded(999999));
    ipwHTTP->SetLocalFile(GetTempDir() + QLatin1Char('/') + QString::number(number) +
                          QStringLiteral("KestranoUpdate.ini"));
    const QString host = MakerHost();
    try {
        ipwHTTP->Get(QStringLiteral("https://%1/info2/Kestrano.info").arg(host));
        // A poll with pauses on purpose, not a wait on a signal: between the pauses the other
        // windows' events are handled, drops and the job's messages included.
        do {
            Application::ProcessMessages();
            QThread::msleep(300);
        } while (!ipwHTTP->Idle());
        // No file after the transfer means the check returns false; the client's error handler has
        // logged why.
        if (!QFileInfo(ipwHTTP->LocalFile()).isFile()) {
            return false;
        }
        {
            // The scope destroys the IniFile before the file is removed.
            const IniFile ini(ipwHTTP->LocalFile());
            NewUpdateExist = ini.ReadInteger(kSection, QStringLiteral("Build"), 0) > kOwnBuild;
            if (NewUpdateExist) {
                Log(QStringLiteral("Neuere Version: ") +
                    ini.ReadString(kSection, QStringLiteral("Version"), QString()));
                Log(ini.ReadString(kSection, QStringLiteral("UpdateMsg"), QString()));
                Log(QString());
                DownLoadUrl = ini.ReadString(kSection, QStringLiteral("DownLoadUrl"), QString());
                SetupFileName = ini.ReadString(kSection, QStringLiteral("FileName"), QString());
                SetupSha256 = ini.ReadString(kSection, QStringLiteral("SHA256"), QString());
                acDownload->setEnabled(true);
            } else {
                Log(QStringLiteral("Keine neue Version vorhanden"));
            }
            // These are read whether or not a newer build exists; a non-empty UpPage makes the
            // download action open that page instead of downloading.
            NewsUrlStr = ini.ReadString(kSection, QStringLiteral("NewsUrl"), QString());
            UpdateUrl = ini.ReadString(kSection, QStringLiteral("UpPage"), QString());
        }
        QFile::remove(ipwHTTP->LocalFile());
        result = true;
    } catch (const std::exception&) {
        Application::ShowMessage(
            QStringLiteral("Versuche es später noch einmal, der Internetzugang zu %1 ist im "
                           "Moment nicht möglich.")
                .arg(host));
        Application::Terminate();
    }
    return result;
}

void TfmUpdateCheck::FormCreate() {
    UpdateUrl.clear();
}

void TfmUpdateCheck::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormShow();
}

// Runs on every showing: the progress label and NewUpdateExist are reset and the dialog is centred
// again.
void TfmUpdateCheck::FormShow() {
    cxLabel1->clear();
    setWindowOpacity(1.0);
    NewUpdateExist = false;
    CentreOverMainWindow(*this);
    raise();
}

// The buttons keep their row and order in the fixed layout and grow to their captions: the
// search and the update button to the right, the cancel button to the left of its right edge.
void TfmUpdateCheck::FitButtonsToCaptions() {
    constexpr int kGap = 6;
    const auto fit = [](QPushButton* button, int left) {
        button->setGeometry(left, button->y(),
                            std::max(button->width(), button->sizeHint().width()),
                            button->height());
    };
    ui_->cxButton1->setText(ui_->acSearchForUpdates->text());
    ui_->btnUpdate->setText(ui_->acDownload->text());
    fit(ui_->cxButton1, ui_->cxButton1->x());
    fit(ui_->btnUpdate,
        std::max(ui_->btnUpdate->x(), ui_->cxButton1->geometry().right() + 1 + kGap));
    const int cancelRight = ui_->btnCancel->geometry().right();
    fit(ui_->btnCancel, 0);
    ui_->btnCancel->move(cancelRight + 1 - ui_->btnCancel->width(), ui_->btnCancel->y());
}

// Esc and window closing go through done(), so they are held back while busy.
void TfmUpdateCheck::reject() {
    done(mrCancel);
}

// A check that runs already is not started again: the second would wait for the first one's
// transfer, which can end only after that wait.
void TfmUpdateCheck::acSearchForUpdatesExecute() {
    if (!checking_) {
        CheckForUpdates();
    }
}

void TfmUpdateCheck::acCloseExecute() {
    done(mrCancel);
}

void TfmUpdateCheck::btnCancelClick() {
    setResult(mrCancel);
    // The window lingers a second after Cancel on purpose; it takes no input meanwhile.
    QThread::msleep(1000);
    done(mrCancel);
}

void TfmUpdateCheck::ipwHTTPError(int ErrorCode, const QString& Description) {
    Log(QStringLiteral("%1 %2").arg(ErrorCode).arg(Description));
}

// A non-empty update page takes precedence over downloading the setup.
void TfmUpdateCheck::acDownloadExecute() {
    if (!UpdateUrl.isEmpty()) {
        ShellOpen(UpdateUrl);
        return;
    }
    DownloadSetup();
}

void TfmUpdateCheck::DownloadSetup() {
    // Every refusal happens before any file is touched.
    if (SetupFileName.isEmpty() || FIsLoading) {
        return;
    }
    // A second press while a setup is downloaded, checked or started leaves its file alone.
    if (downloading_) {
        Log(QStringLiteral("Operation is in progress"));
        return;
    }
    if (!IsPlainFileName(SetupFileName)) {
        Log(QStringLiteral("Das Setup wird nicht geladen: der Dateiname \"%1\" ist ungültig.")
                .arg(SetupFileName));
        return;
    }
    if (!IsHttpsAddress(DownLoadUrl)) {
        Log(QStringLiteral("Das Setup wird nicht geladen: \"%1\" ist keine https-Adresse.")
                .arg(DownLoadUrl));
        return;
    }
    const Busy busy(*this);
    downloading_ = true;
    const auto downloaded = qScopeGuard([this] { downloading_ = false; });
    LocalFile = GetTempDir() + QLatin1Char('/') + SetupFileName;
    // Removing an earlier file of that name first keeps a stale file from being checked and
    // started as the download.
    QFile::remove(LocalFile);
    clDownLoader->SetLocalFile(LocalFile);
    clDownLoader->SetLocalFolder(GetTempDir());
    // Exceptions from setting the address, starting, confirming or running are logged; the guard
    // resets downloading_ either way.
    try {
        clDownLoader->SetURL(DownLoadUrl);
        clDownLoader->Start();
        ConfirmAndRunSetup();
        cxLabel1->clear();
    } catch (const std::exception& e) {
        Log(ExceptionMessage(e));
    }
}

// Answering No leaves the dialog open. done() calls here are held back while DownloadSetup's Busy
// lasts, so the dialog closes only after DownloadSetup returns.
void TfmUpdateCheck::ConfirmAndRunSetup() {
    QMessageBox question(QMessageBox::Question, QStringLiteral("Confirm"), QString(),
                         QMessageBox::Yes | QMessageBox::No);
    if (Application::ShowModal(question) != QMessageBox::Yes) {
        return;
    }
    // A missing file is no setup at all: the transfer's errors have said why.
    if (!QFileInfo(LocalFile).isFile()) {
        done(mrCancel);
        return;
    }
    const QString refusal = SetupRefusal();
    if (!refusal.isEmpty()) {
        Log(refusal);
        Application::ShowException(refusal);
        done(mrCancel);
        return;
    }
    if (RunSetup(LocalFile, QString())) {
        // A short pause on purpose: the new setup gets going before this program ends.
        QThread::msleep(100);
        done(mrOk);
        Application::Terminate();
    } else {
        done(mrCancel);
    }
}

// Why the setup must not be started, empty when it may: it is started only when the file on
// disk has the digest that the information file gave.
QString TfmUpdateCheck::SetupRefusal() {
    const QByteArray expected = SetupSha256.trimmed().toLower().toLatin1();
    if (expected.isEmpty()) {
        return QStringLiteral(
            "Das Setup wird nicht gestartet: es ist keine Prüfsumme (SHA-256) angegeben.");
    }
    if (Sha256OfFile(LocalFile) != expected) {
        return QStringLiteral(
            "Das Setup wird nicht gestartet: die Prüfsumme (SHA-256) stimmt nicht.");
    }
    return QString();
}

// Starts the file itself as the program, without a shell, and does not wait for it.
bool TfmUpdateCheck::RunSetup(const QString& ExePath, const QString& Params) {
    if (!QFile::setPermissions(
            ExePath, QFile::permissions(ExePath) | QFileDevice::ExeOwner | QFileDevice::ExeUser)) {
        return false;
    }
    return QProcess::startDetached(ExePath, Params.isEmpty() ? QStringList() : QStringList{Params});
}

// Bytes are shown in kilobytes with two decimals in the default locale's format; 1536 bytes shows
// as 1.50 where the point is the decimal sign.
void TfmUpdateCheck::clDownLoaderDataItemProceed(const ResourceStateItem& AStateItem) {
    const ResourceStateList& list = *AStateItem.ResourceState;
    const QLocale locale;
    cxLabel1->setText(QStringLiteral("%1 Kb, speed %2 Kb/sec")
                          .arg(locale.toString(list.BytesProceed / 1024.0, 'f', 2),
                               locale.toString(list.Speed / 1024.0, 'f', 2)));
}

// Success clears the progress label; failure shows the downloader's collected errors; psUnknown
// and psProcess change nothing.
void TfmUpdateCheck::clDownLoaderStatusChanged(ProcessStatus Status) {
    switch (Status) {
        case psSuccess:
            cxLabel1->clear();
            break;
        case psFailed:
            Application::ShowMessageBox(clDownLoader->Errors().Text(), QStringLiteral("Error"));
            break;
        case psErrors:
            Application::ShowMessageBox(QStringLiteral("Process completed with some warnings"),
                                        QStringLiteral("Message"));
            break;
        case psTerminated:
            Application::ShowMessageBox(QStringLiteral("Process stopped"),
                                        QStringLiteral("Message"));
            break;
        case psUnknown:
        case psProcess:
            break;
    }
}

void TfmUpdateCheck::clDownLoaderError(const QString& Error) {
    Application::ShowMessage(Error);
}

void TfmUpdateCheck::clDownLoaderChanged() {
    // Set and cleared in one step on purpose: the download's guard in DownloadSetup never sees it
    // set, so only an empty setup name stops a download.
    if (!FIsLoading) {
        FIsLoading = true;
        FIsLoading = false;
    }
}

}  // namespace kestrano
