// An HTTPS client that fetches one small resource into a local file. Get waits for the answer
// while the user interface's events are handled. Certificates are always verified
// (TlsConfiguration). It speaks HTTP/1.1 itself, so that every part of an answer it keeps in
// memory has a limit: the headers 64 KB, the body TransferredDataLimit.
#pragma once

#include <QObject>
#include <QString>

namespace kestrano {

class HttpClient : public QObject {
    Q_OBJECT
public:
    // The most body bytes a transfer takes; a longer body fails the request.
    static constexpr qint64 TransferredDataLimit = 65536;

    explicit HttpClient(QObject* parent = nullptr);

    // A configuration setting: "Name=Value" sets it and returns an empty text, "Name" returns
    // its value. The only setting is "UserAgent"; others raise kestrano::Error.
    QString Config(const QString& setting);

    QString LocalFile() const { return localFile_; }
    void SetLocalFile(const QString& localFile) { localFile_ = localFile; }

    // Sends a GET request for an https address and stores the body in LocalFile, replacing a
    // file that is there: the file is created anew, exclusively and readable by its owner only,
    // once the whole body has arrived. An answer without a body leaves no file. Redirects to
    // https addresses are followed (up to five). Raises kestrano::Error when the request fails:
    // no connection, a TLS failure, an address other than https (also as a redirect), an HTTP
    // status of 300 or above that is no redirect, headers over 64 KB, a body over
    // TransferredDataLimit bytes, or no byte for the time-out.
    // A body that cannot be stored is reported by the error event and leaves no file.
    void Get(const QString& url);

    // True while no transfer is in progress.
    bool Idle() const { return running_ == 0; }

signals:
    void error(int errorCode, const QString& description);

private:
    void Store(const QString& path, const QByteArray& body);

    QString userAgent_;
    QString localFile_;
    int running_ = 0;
};

}  // namespace kestrano
