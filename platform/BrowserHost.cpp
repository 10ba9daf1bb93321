/*
 * Hosts a browser view made by a module loaded at run time. The first Navigate loads the module,
 * has its export build a view in this widget, adds it to the layout and queues FinishCreation.
 * Until that runs, each non-blank address replaces pendingUrl_. FinishCreation reports success and
 * then passes the kept address to the view. CloseWebView deletes the view and resets the state, so
 * a later Navigate builds a new one.
 */
#include "platform/BrowserHost.h"

#include <dlfcn.h>

#include <QPointer>
#include <QVBoxLayout>
#include <utility>

#include "platform/ExecutablePath.h"
#include "platform/PathBytes.h"

namespace kestrano {

namespace {

// The module's export; null when the module cannot be loaded. The module stays loaded for the
// rest of the run once it has been loaded.
CreateBrowserFunction LoadModule() {
    // Cached only once found: a failed dlopen or dlsym leaves it null, so the next call tries to
    // load again.
    static CreateBrowserFunction create = nullptr;
    if (!create) {
        // Never closed: the module's code runs until the program ends.
        if (void* module = dlopen(PathToBytes(BrowserHost::ModulePath()).constData(),
                                  RTLD_LAZY | RTLD_LOCAL)) {
            create = reinterpret_cast<CreateBrowserFunction>(dlsym(module, kCreateBrowserExport));
        }
    }
    return create;
}

bool IsBlank(const QString& url) {
    return url.trimmed().isEmpty();
}

}  // namespace

BrowserHost::BrowserHost(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

BrowserHost::~BrowserHost() {
    CloseWebView();
}

QString BrowserHost::ModulePath() {
    const QByteArray fromEnv = qgetenv("KESTRANO_WEBVIEW_MODULE");
    if (!fromEnv.isEmpty()) {
        return PathFromBytes(fromEnv);
    }
    const QString exe = ExecutablePath();
    return exe.left(exe.lastIndexOf(u'/') + 1) + QString::fromLatin1(kBrowserModuleFileName);
}

bool BrowserHost::Navigate(const QString& url) {
    if (view_ && created_) {
        view_->Navigate(url);
        return true;
    }
    // A blank address keeps an earlier one: Navigate("a") then Navigate(" ") still loads "a" after
    // creation.
    if (!IsBlank(url)) {
        pendingUrl_ = url;
    }
    if (view_) {
        return true;  // the creation is under way
    }
    const CreateBrowserFunction create = LoadModule();
    BrowserView* view = nullptr;
    const qint32 result =
        create ? create(
                     this, userDataFolder_,
                     [host = QPointer<BrowserHost>(this)](bool isSuccess, qint32 status) {
                         if (host) {
                             emit host->NavigationCompleted(host, isSuccess, status);
                         }
                     },
                     &view)
               : kBrowserFailed;
    if (result != kBrowserCreated || !view) {
        pendingUrl_.clear();
        // A creation that claims success but gives no view is reported as kBrowserFailed, so
        // kBrowserCreated always comes with a view.
        emit CreateWebViewCompleted(this, result == kBrowserCreated ? kBrowserFailed : result);
        return false;
    }
    view_ = view;
    layout()->addWidget(view_);
    // Queued so that success is reported from the event loop after Navigate returns; if
    // CloseWebView runs first, view_ is null and FinishCreation reports nothing.
    QMetaObject::invokeMethod(this, &BrowserHost::FinishCreation, Qt::QueuedConnection);
    return true;
}

void BrowserHost::FinishCreation() {
    if (!view_ || created_) {
        return;
    }
    created_ = true;
    // A handler of the signal may delete this host or close the view, so both are checked again
    // before navigating.
    const QPointer<BrowserHost> guard(this);
    emit CreateWebViewCompleted(this, kBrowserCreated);
    if (guard && view_ && !pendingUrl_.isEmpty()) {
        view_->Navigate(std::exchange(pendingUrl_, QString()));
    }
}

void BrowserHost::CloseWebView() {
    delete view_;
    view_ = nullptr;
    created_ = false;
    pendingUrl_.clear();
}

}  // namespace kestrano
