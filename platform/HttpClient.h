// An HTTPS client that fetches one resource into a local file. Get waits for the answer while
// the user interface's events are handled. Certificates are always verified (TlsConfiguration).
#pragma once

#include <QObject>
#include <QString>

class QNetworkAccessManager;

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
    // once the whole body has arrived. An answer without a body leaves no file. Raises
    // kestrano::Error when the request fails: no connection, a TLS failure, an address other
    // than https, an HTTP status of 400 or above, or a body over TransferredDataLimit bytes.
    // A body that cannot be stored is reported by the error event and leaves no file.
    void Get(const QString& url);

    // True while no transfer is in progress.
    bool Idle() const { return running_ == 0; }

signals:
    void error(int errorCode, const QString& description);

private:
    void Store(const QString& path, const QByteArray& body);

    QNetworkAccessManager* network_;
    QString userAgent_;
    QString localFile_;
    int running_ = 0;
};

}  // namespace kestrano
