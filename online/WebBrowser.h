// The sponsor window: shows the news page in the embedded browser and tells its caller whether
// the page was shown.
#pragma once

#include <QDialog>
#include <QMargins>
#include <QSize>
#include <QString>
#include <QTimer>
#include <memory>

class QAction;
class QActionGroup;
class QCloseEvent;
class QShowEvent;
class QStatusBar;
class QToolBar;
class QToolButton;

namespace Ui {
class WebBrowserFm;
}

namespace kestrano {

class BrowserHost;

class TWebBrowserFm : public QDialog {
    Q_OBJECT
public:
    explicit TWebBrowserFm(QWidget* parent = nullptr);
    ~TWebBrowserFm() override;

    // Loads `aUrl`, shows the window modally until the user closes it, and returns mrOk when
    // the page was shown and mrCancel when it was not.
    int ShowEx(const QString& aUrl);

    // The components of the layout.
    BrowserHost* EBrowser;
    QStatusBar* dxStatusBar1;
    QWidget* dxBarManager;  // the top dock
    QToolBar* dxBarManager1Bar1;
    QActionGroup* ActionList;
    QAction* acClose;
    QToolButton* dxBarButton1;

    // The event handlers; `Sender` is the object that raised the event.
    void FormCreate(QObject* Sender);
    void FormShow(QObject* Sender);
    void FormCloseQuery(QObject* Sender, bool& CanClose);
    void FormDestroy(QObject* Sender);
    void acCloseExecute(QObject* Sender);
    void EBrowserCreateWebViewCompleted(BrowserHost* Sender, qint32 AResult);
    void EBrowserNavigationCompleted(BrowserHost* Sender, bool IsSuccess, qint32 WebErrorStatus);

    // Every way of closing (done, reject, the close button, Alt+F4) asks FormCloseQuery first.
    void done(int result) override;

protected:
    // The show event runs FormShow; at the first showing the window is centred over the main
    // window after. At every showing the whole window, frame included, is kept in the work area.
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void KeepFrameInWorkArea();
    void FitToFrame();
    QMargins FrameMargins() const;

    std::unique_ptr<Ui::WebBrowserFm> ui_;
    bool NoWeb = false;  // true while the page counts as not shown
    bool shown_ = false;
    bool centrePending_ = false;  // the first showing, until the window manager has framed it
    QMargins fittedMargins_;      // the frame as it was when the window was last fitted in
    QTimer frameWatch_;           // looks for the frame for a while after the first showing
    int frameChecks_ = 0;
};

// The program's one sponsor window, from its creation at start-up until the end of the program.
extern TWebBrowserFm* WebBrowserFm;

}  // namespace kestrano
