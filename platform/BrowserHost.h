// The embedded browser control: a widget that holds the browser made by the browser module.
// The module is loaded, and the browser made, at the first navigation; until then the control
// is an empty area and the program runs no part of the browser engine.
#pragma once

#include <QString>
#include <QWidget>

#include "platform/BrowserModule.h"

namespace kestrano {

class BrowserHost : public QWidget {
    Q_OBJECT
public:
    explicit BrowserHost(QWidget* parent = nullptr);
    ~BrowserHost() override;

    // The folder of the browser's user data, read when the browser is made.
    QString UserDataFolder() const { return userDataFolder_; }
    void SetUserDataFolder(const QString& folder) { userDataFolder_ = folder; }

    // Loads `url`. While the browser does not exist, the call starts its creation and
    // remembers the address (unless it is empty or blanks), which the browser loads once its
    // creation has been reported as successful. A failed creation is reported during this
    // call; a successful one later, from the event loop. Returns false when the creation
    // failed.
    bool Navigate(const QString& url);

    // Closes the browser and releases it.
    void CloseWebView();

    // The module's file: the environment variable KESTRANO_WEBVIEW_MODULE when it is set,
    // otherwise libkestrano-webview.so in the executable's folder; its bytes carried as
    // PathFromBytes does.
    static QString ModulePath();

signals:
    // Once per creation attempt, with its HRESULT: kBrowserCreated, kBrowserFailed (also when
    // the module cannot be loaded) or kBrowserEngineMissing.
    void CreateWebViewCompleted(kestrano::BrowserHost* sender, qint32 result);
    // Each time a navigation of the page ends; `webErrorStatus` holds a WebErrorStatus.
    void NavigationCompleted(kestrano::BrowserHost* sender, bool isSuccess, qint32 webErrorStatus);

private:
    void FinishCreation();

    QString userDataFolder_;
    BrowserView* view_ = nullptr;
    bool created_ = false;  // the creation has been reported
    QString pendingUrl_;
};

}  // namespace kestrano
