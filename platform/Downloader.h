// A file downloader over HTTPS (HttpExchange). Start transfers URL into LocalFile and returns when
// the transfer has ended; meanwhile it handles the user interface's events and raises its own
// events on the user-interface thread, one at a time. When the server reports the file's size and
// accepts ranges, the file is fetched as up to ThreadCount parts at once.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include "platform/Tls.h"

namespace kestrano {

// The combined status of the file being downloaded.
enum ProcessStatus {
    psUnknown = 0,
    psSuccess = 1,
    psFailed = 2,
    psErrors = 3,
    psProcess = 4,
    psTerminated = 5,
};

// The state of the whole file: bytes received over all parts, and the average rate in bytes
// per second since the transfer of the file's data began.
struct ResourceStateList {
    qint64 BytesProceed = 0;
    double Speed = 0.0;
};

// The state of one part of the file; ResourceState is the state of the whole file.
struct ResourceStateItem {
    const ResourceStateList* ResourceState = nullptr;
    qint64 ResourceStart = 0;  // offset of the part in the file
    qint64 BytesProceed = 0;   // bytes of this part received so far
};

// The errors of the last transfer, in the order they occurred.
class DownloadErrorList {
public:
    // One line per error.
    QString Text() const { return items_.join(QLatin1Char('\n')); }

private:
    friend class Downloader;
    QStringList items_;
};

class Downloader : public QObject {
    Q_OBJECT
public:
    // The largest file a transfer takes unless told otherwise: generous for a setup program.
    static constexpr qint64 DefaultMaxFileSize = qint64(512) * 1024 * 1024;

    explicit Downloader(QObject* parent = nullptr);
    ~Downloader() override;

    QString URL() const { return url_; }
    void SetURL(const QString& url);
    QString LocalFile() const { return localFile_; }
    void SetLocalFile(const QString& localFile);
    QString LocalFolder() const { return localFolder_; }
    // Keeps the local file's name and puts it into this folder.
    void SetLocalFolder(const QString& localFolder);
    QString InternetAgent() const { return agent_; }
    void SetInternetAgent(const QString& agent);
    int BatchSize() const { return batchSize_; }
    void SetBatchSize(int batchSize);
    int ThreadCount() const { return threadCount_; }
    void SetThreadCount(int threadCount);
    // A file larger than this fails the transfer, whether its size is announced or not.
    qint64 MaxFileSize() const { return maxFileSize_; }
    void SetMaxFileSize(qint64 maxFileSize);
    // A transfer during which no byte arrives for this long fails.
    int TimeoutMs() const { return timeoutMs_; }
    void SetTimeoutMs(int timeoutMs);

    ProcessStatus Status() const { return status_; }
    const DownloadErrorList& Errors() const { return errors_; }
    bool IsBusy() const { return busy_; }

    // Clears Errors and transfers URL into LocalFile; returns when the transfer has ended,
    // successfully or not (a failed transfer is reported by the events only). Raises
    // kestrano::Error only when the transfer cannot begin, among others "Operation is in
    // progress" while a transfer of this downloader runs; an exception that escapes an event
    // handler ends the transfer and leaves Start. The file appears at LocalFile only once it is
    // complete; a transfer that fails leaves LocalFile as it was.
    void Start();

signals:
    // The events are emitted directly on the thread that called Start; connect them directly.
    void statusChanged(kestrano::ProcessStatus status);
    // After each block of at most BatchSize bytes.
    void dataItemProceed(const kestrano::ResourceStateItem& stateItem, const QByteArray& data);
    // For each error as it occurs.
    void error(const QString& error, int errorCode);
    // Whenever a setting changes.
    void changed();

private:
    struct Transfer;

    template <typename T>
    void ChangeSetting(T& setting, const T& value);
    void SetStatus(ProcessStatus status);
    void AddError(const QString& text, int code);

    QString url_;
    QString localFile_;
    QString localFolder_;
    QString agent_;
    int batchSize_ = 4096;
    int threadCount_ = 2;
    qint64 maxFileSize_ = DefaultMaxFileSize;
    int timeoutMs_ = kTransferTimeoutMs;

    ProcessStatus status_ = psUnknown;
    DownloadErrorList errors_;
    bool busy_ = false;
};

}  // namespace kestrano
