// The browser module: a browser widget on Qt WebEngine, made on request of the program's browser
// host, which loads this module when the first page is to be shown.
#include <unistd.h>

#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QQuickWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <algorithm>
#include <iterator>

#include "platform/BrowserModule.h"

namespace kestrano {

namespace {

bool AnyExists(const QStringList& paths) {
    return std::any_of(paths.begin(), paths.end(),
                       [](const QString& path) { return QFileInfo::exists(path); });
}

// Where Qt WebEngine looks for its helper process and for its resources; it ends the whole
// process when it finds either nowhere.
QStringList HelperProcessCandidates() {
    const QString fromEnv = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
    if (!fromEnv.isEmpty()) {
        return {fromEnv};
    }
    const QString name = QStringLiteral("/QtWebEngineProcess");
    return {QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + name,
            QLibraryInfo::path(QLibraryInfo::BinariesPath) + name,
            QCoreApplication::applicationDirPath() + name};
}

QStringList ResourceCandidates() {
    const QString pak = QStringLiteral("/qtwebengine_resources.pak");
    const QString fromEnv = qEnvironmentVariable("QTWEBENGINE_RESOURCES_PATH");
    if (!fromEnv.isEmpty()) {
        return {fromEnv + pak};
    }
    const QString data = QLibraryInfo::path(QLibraryInfo::DataPath);
    return {data + QStringLiteral("/resources") + pak, data + pak,
            QCoreApplication::applicationDirPath() + pak,
            QDir::homePath() + QStringLiteral("/.") + QCoreApplication::applicationName() + pak};
}

// The browser's switches come from QTWEBENGINE_CHROMIUM_FLAGS when it is set, else from the
// program's arguments.
bool SandboxDisabled() {
    if (qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
        return true;
    }
    const QStringList switches =
        qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS")
            ? qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").split(u' ', Qt::SkipEmptyParts)
            : QCoreApplication::arguments();
    return switches.contains(QStringLiteral("--no-sandbox"));
}

// Whether the browser engine can start in this process. Each case checked here would otherwise
// end the whole program inside Qt WebEngine.
std::int32_t EngineStartResult() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        return kBrowserFailed;
    }
    if (!AnyExists(HelperProcessCandidates()) || !AnyExists(ResourceCandidates())) {
        return kBrowserEngineMissing;
    }
    // The engine refuses to run as root inside its sandbox; the sandbox stays on unless the
    // user has switched it off.
    if (geteuid() == 0 && !SandboxDisabled()) {
        return kBrowserEngineMissing;
    }
    return kBrowserCreated;
}

// Qt WebEngine needs an OpenGL context shared with its own. The program made its application
// object long before this module was loaded, so the context is set up now, once, before the
// first browser is made (where no OpenGL is at hand the engine draws in software).
void StartEngine() {
    static const bool started = [] {
        QtWebEngineQuick::initialize();
        return true;
    }();
    Q_UNUSED(started);
}

bool IsWebAddress(const QUrl& url) {
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

// The web error status that matches a failed load: Chromium's network error code, or the HTTP
// status of an error answer.
WebErrorStatus StatusFor(const QWebEngineLoadingInfo& info) {
    const int code = info.errorCode();
    if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
        switch (code) {
            case 401:
                return WebErrorStatus::ValidAuthenticationCredentialsRequired;
            case 407:
                return WebErrorStatus::ValidProxyAuthenticationRequired;
            default:
                return WebErrorStatus::Unknown;
        }
    }
    struct NetError {
        int code;
        WebErrorStatus status;
    };
    static constexpr NetError kNetErrors[] = {
        {-3, WebErrorStatus::OperationCanceled},  // ERR_ABORTED
        {-7, WebErrorStatus::Timeout},            // ERR_TIMED_OUT
        {-9, WebErrorStatus::UnexpectedError},    // ERR_UNEXPECTED
        {-100, WebErrorStatus::ConnectionReset},  // ERR_CONNECTION_CLOSED
        {-101, WebErrorStatus::ConnectionReset},
        {-102, WebErrorStatus::CannotConnect},  // ERR_CONNECTION_REFUSED
        {-103, WebErrorStatus::ConnectionAborted},
        {-104, WebErrorStatus::CannotConnect},  // ERR_CONNECTION_FAILED
        {-105, WebErrorStatus::HostNameNotResolved},
        {-106, WebErrorStatus::Disconnected},  // ERR_INTERNET_DISCONNECTED
        {-109, WebErrorStatus::ServerUnreachable},
        {-110, WebErrorStatus::ClientCertificateContainsErrors},  // client certificate needed
        {-117, WebErrorStatus::ClientCertificateContainsErrors},  // bad client certificate
        {-118, WebErrorStatus::Timeout},                          // ERR_CONNECTION_TIMED_OUT
        {-127, WebErrorStatus::ValidProxyAuthenticationRequired},
        {-137, WebErrorStatus::HostNameNotResolved},  // ERR_NAME_RESOLUTION_FAILED
        {-200, WebErrorStatus::CertificateCommonNameIsIncorrect},
        {-201, WebErrorStatus::CertificateExpired},  // ERR_CERT_DATE_INVALID
        {-206, WebErrorStatus::CertificateRevoked},
        {-303, WebErrorStatus::RedirectFailed},                  // ERR_INVALID_REDIRECT
        {-310, WebErrorStatus::RedirectFailed},                  // ERR_TOO_MANY_REDIRECTS
        {-311, WebErrorStatus::RedirectFailed},                  // ERR_UNSAFE_REDIRECT
        {-320, WebErrorStatus::ErrorHttpInvalidServerResponse},  // ERR_INVALID_RESPONSE
        {-324, WebErrorStatus::ErrorHttpInvalidServerResponse},  // ERR_EMPTY_RESPONSE
    };
    const auto* found = std::find_if(std::begin(kNetErrors), std::end(kNetErrors),
                                     [code](const NetError& e) { return e.code == code; });
    if (found != std::end(kNetErrors)) {
        return found->status;
    }
    // The other certificate errors (-2xx): authority not trusted, invalid, weak, ...
    if (info.errorDomain() == QWebEngineLoadingInfo::CertificateErrorDomain ||
        (code <= -200 && code > -300)) {
        return WebErrorStatus::CertificateIsInvalid;
    }
    return WebErrorStatus::Unknown;
}

// A page that follows only http and https addresses in its main frame.
class Page : public QWebEnginePage {
public:
    Page(QWebEngineProfile* profile, std::function<void()> onRefused)
        : QWebEnginePage(profile), onRefused_(std::move(onRefused)) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        if (!isMainFrame || IsWebAddress(url)) {
            return true;
        }
        onRefused_();
        return false;
    }

private:
    std::function<void()> onRefused_;
};

class WebEngineBrowser final : public BrowserView {
public:
    WebEngineBrowser(QWidget* parent, const QString& userDataFolder,
                     NavigationCompletedCallback onNavigationCompleted)
        : BrowserView(parent), onNavigationCompleted_(std::move(onNavigationCompleted)) {
        // A named profile keeps its data on disk; all of it goes into the user-data folder.
        profile_ = new QWebEngineProfile(QStringLiteral("Browser"), this);
        profile_->setPersistentStoragePath(userDataFolder + QStringLiteral("/BrowserData"));
        profile_->setCachePath(userDataFolder + QStringLiteral("/BrowserCache"));
        page_ = new Page(profile_, [this] { Report(false, WebErrorStatus::OperationCanceled); });
        connect(page_, &QWebEnginePage::loadingChanged, this,
                [this](const QWebEngineLoadingInfo& info) { LoadingChanged(info); });
        // The page draws through a Qt Quick widget that the engine adds later. A window that is
        // already on screen is made anew for such a widget where OpenGL is at hand, and a modal
        // window then stops being modal; with one such widget from the start, the window is
        // made for it in the first place.
        (new QQuickWidget(this))->hide();
        view_ = new QWebEngineView(this);
        view_->setPage(page_);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view_);
    }

    ~WebEngineBrowser() override {
        // A page goes before its profile.
        delete view_;
        delete page_;
        delete profile_;
    }

    void Navigate(const QString& url) override {
        const QUrl address(url);
        if (IsWebAddress(address)) {
            page_->load(address);
        } else {
            Report(false, WebErrorStatus::OperationCanceled);
        }
    }

private:
    void LoadingChanged(const QWebEngineLoadingInfo& info) {
        switch (info.status()) {
            case QWebEngineLoadingInfo::LoadStartedStatus:
                return;
            case QWebEngineLoadingInfo::LoadSucceededStatus:
                Report(true, WebErrorStatus::Unknown);
                return;
            case QWebEngineLoadingInfo::LoadStoppedStatus:
                Report(false, WebErrorStatus::OperationCanceled);
                return;
            case QWebEngineLoadingInfo::LoadFailedStatus:
                Report(false, StatusFor(info));
                return;
        }
    }

    // Reports from the event loop, never from inside the engine's own call.
    void Report(bool isSuccess, WebErrorStatus status) {
        QMetaObject::invokeMethod(
            this,
            [this, isSuccess, status] {
                onNavigationCompleted_(isSuccess, static_cast<std::int32_t>(status));
            },
            Qt::QueuedConnection);
    }

    NavigationCompletedCallback onNavigationCompleted_;
    QWebEngineProfile* profile_ = nullptr;
    Page* page_ = nullptr;
    QWebEngineView* view_ = nullptr;
};

}  // namespace

}  // namespace kestrano

extern "C" Q_DECL_EXPORT std::int32_t KestranoCreateBrowser(
    QWidget* parent, const QString& userDataFolder,
    const kestrano::NavigationCompletedCallback& onNavigationCompleted,
    kestrano::BrowserView** view) {
    using namespace kestrano;
    const std::int32_t result = EngineStartResult();
    if (result != kBrowserCreated) {
        return result;
    }
    try {
        StartEngine();
        *view = new WebEngineBrowser(parent, userDataFolder, onNavigationCompleted);
    } catch (...) {
        return kBrowserFailed;
    }
    return kBrowserCreated;
}
