// One HTTPS request and its answer over a TLS connection of its own (certificates verified,
// TlsConfiguration). The answer is read by a parser of our own, so that everything kept in
// memory has a limit: the status line and headers together kMaxHeaderBytes, the body what the
// reader has not taken yet, about kReplyReadBufferSize, since the connection is not read
// further meanwhile (the server then sends no faster than the reader takes the data). Redirects
// are not followed. Used on one thread; `changed` wakes a waiting reader.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslSocket>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <optional>

namespace kestrano {

class HttpExchange : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxHeaderBytes = 64 * 1024;

    // Sends `method` for the https address `url` with these extra header lines; a request during
    // which no byte arrives for `timeoutMs` fails with "The server did not answer in time".
    HttpExchange(const QUrl& url, const QByteArray& method,
                 const QList<QPair<QByteArray, QByteArray>>& headers, int timeoutMs,
                 QObject* parent = nullptr);
    ~HttpExchange() override;

    // The status line and the headers have arrived.
    bool HeadersDone() const { return headersDone_; }
    int Status() const { return status_; }
    // A header's value by its name in lower case; empty when the answer has none.
    QByteArray Header(const QByteArray& lowerName) const;
    // The announced length of the body, when the answer gives one.
    std::optional<qint64> ContentLength() const { return length_; }
    // "The server answered 404 Not Found".
    QString ServerAnswerText() const;

    // Body bytes that have arrived and not been read yet.
    qint64 BytesAvailable();
    QByteArray Read(qint64 maxSize);

    // The exchange has ended: the whole body has arrived (it may still be read), or it failed.
    bool Finished() const { return finished_; }
    bool Failed() const { return !errorText_.isEmpty(); }
    QString ErrorText() const { return errorText_; }
    int ErrorCode() const { return errorCode_; }

signals:
    void changed();

private:
    void Pump();
    bool ReadHeaders();
    bool ReadBody();
    void Fail(const QString& text, int code);
    void Finish();

    QSslSocket socket_;
    QTimer idle_;
    QByteArray method_;
    QByteArray raw_;   // bytes from the connection not parsed yet
    QByteArray body_;  // body bytes not read yet
    bool headersDone_ = false;
    bool finished_ = false;
    bool closed_ = false;
    int status_ = 0;
    QByteArray reason_;
    QList<QPair<QByteArray, QByteArray>> headers_;
    std::optional<qint64> length_;
    bool chunked_ = false;
    qint64 chunkLeft_ = 0;  // bytes of the current chunk still to come, its line end included
    qint64 received_ = 0;   // body bytes so far
    QString errorText_;
    int errorCode_ = 0;
};

}  // namespace kestrano
