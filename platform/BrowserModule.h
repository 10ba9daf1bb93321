// What the program and its browser module share. The module (libkestrano-webview.so, built on Qt
// WebEngine) is loaded at run time by the browser host, so that the program itself does not
// link Qt WebEngine and starts no browser process before a page is to be shown.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>

namespace kestrano {

// Results of the browser's creation, as HRESULT values.
inline constexpr std::int32_t kBrowserCreated = 0;                               // S_OK
inline constexpr std::int32_t kBrowserFailed = std::int32_t(0x80004005);         // E_FAIL
inline constexpr std::int32_t kBrowserEngineMissing = std::int32_t(0x80070002);  // cannot start

// The status of a failed navigation, in the numbering of the WebView2 web error status.
enum class WebErrorStatus : std::int32_t {
    Unknown = 0,
    CertificateCommonNameIsIncorrect = 1,
    CertificateExpired = 2,
    ClientCertificateContainsErrors = 3,
    CertificateRevoked = 4,
    CertificateIsInvalid = 5,
    ServerUnreachable = 6,
    Timeout = 7,
    ErrorHttpInvalidServerResponse = 8,
    ConnectionAborted = 9,
    ConnectionReset = 10,
    Disconnected = 11,
    CannotConnect = 12,
    HostNameNotResolved = 13,
    OperationCanceled = 14,
    RedirectFailed = 15,
    UnexpectedError = 16,
    ValidAuthenticationCredentialsRequired = 17,
    ValidProxyAuthenticationRequired = 18,
};

// Called once for every navigation of the page that ends, successful or not.
using NavigationCompletedCallback =
    std::function<void(bool isSuccess, std::int32_t webErrorStatus)>;

// The browser made by the module: a widget that shows one page.
class BrowserView : public QWidget {
public:
    using QWidget::QWidget;
    // Starts loading `url`. Only http and https addresses are loaded; any other address ends at
    // once as a failed navigation with the status OperationCanceled.
    virtual void Navigate(const QString& url) = 0;
};

// The module's one export. Makes a browser inside `parent` that keeps its user data in
// `userDataFolder` and reports each finished navigation to `onNavigationCompleted` (later, from
// the event loop). Returns kBrowserCreated and the browser in `*view`, or kBrowserEngineMissing
// when the browser engine cannot start here, or kBrowserFailed.
using CreateBrowserFunction =
    std::int32_t (*)(QWidget* parent, const QString& userDataFolder,
                     const NavigationCompletedCallback& onNavigationCompleted, BrowserView** view);
inline constexpr char kCreateBrowserExport[] = "KestranoCreateBrowser";
inline constexpr char kBrowserModuleFileName[] = "libkestrano-webview.so";

}  // namespace kestrano
