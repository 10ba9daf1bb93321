// The update window: the update check against the maker's information file, the update page
// and the download and start of a new setup.
#pragma once

#include <QDate>
#include <QDialog>
#include <QString>
#include <memory>

#include "platform/Application.h"
#include "platform/Downloader.h"

class QAction;
class QFrame;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace Ui {
class TfmUpdateCheck;
}

namespace kestrano {

class HttpClient;

// The day number of `date`: 1 January 0001 (proleptic Gregorian) is day 1.
qint32 DayNumber(const QDate& date);

class TfmUpdateCheck : public QDialog {
    Q_OBJECT
public:
    explicit TfmUpdateCheck(QWidget* parent = nullptr);
    ~TfmUpdateCheck() override;

    // The results of a silent check.
    enum CheckResult : int { crNotRead = 0, crRead = 1 };

    // Silent: runs the update check without showing the window and returns crRead when the
    // information file was read, else crNotRead. Otherwise shows the window modally and returns
    // its modal result: mrOk when the new setup was started, mrCancel when it was closed in any
    // other way.
    int ShowEx(bool ShowSilent);

    // The components of the layout.
    QFrame* Panel1;
    QGroupBox* cxGroupBox;
    QPushButton* cxButton1;
    QPushButton* btnCancel;
    QPushButton* btnUpdate;
    HttpClient* ipwHTTP;
    QAction* acDownload;
    QPlainTextEdit* ConnectLogBox;
    QAction* acSearchForUpdates;
    QAction* acClose;
    Downloader* clDownLoader;
    QLabel* cxLabel1;

    // The last check that read an information file announced a build above the own one;
    // cleared whenever the window is shown.
    bool NewUpdateExist = false;
    // The news page named by the last information file read.
    QString NewsUrlStr;

    // Event handlers.
    void FormCreate();
    void FormShow();
    void acSearchForUpdatesExecute();
    void acCloseExecute();
    void btnCancelClick();
    void ipwHTTPError(int ErrorCode, const QString& Description);
    void acDownloadExecute();
    void clDownLoaderDataItemProceed(const ResourceStateItem& AStateItem);
    void clDownLoaderStatusChanged(ProcessStatus Status);
    void clDownLoaderError(const QString& Error);
    void clDownLoaderChanged();

    // Closes the window with `result`. While a check or a setup download runs, the window
    // stays open and the result takes effect once it has ended; a later result replaces it.
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override;

private:
    // Marks a check or a setup download as running for its lifetime; a result given to done()
    // meanwhile takes effect when the last one ends.
    class Busy;

    bool CheckForUpdates();
    void DownloadSetup();
    void ConfirmAndRunSetup();
    QString SetupRefusal();
    void FitButtonsToCaptions();
    static bool RunSetup(const QString& ExePath, const QString& Params);
    void Log(const QString& line);

    std::unique_ptr<Ui::TfmUpdateCheck> ui_;
    QString DownLoadUrl;
    QString LocalFile;
    QString UpdateUrl;
    QString SetupFileName;
    QString SetupSha256;
    bool FIsLoading = false;
    bool checking_ = false;     // a check runs
    bool downloading_ = false;  // a setup download, its confirmation and its start run
    int busy_ = 0;
    int pendingResult_ = mrNone;
};

// The one update window of the program.
extern TfmUpdateCheck* fmUpdateCheck;

}  // namespace kestrano
