/*
 * Builds an HTTP/1.1 request by hand, sends it once the TLS handshake is done, and parses the
 * answer piece by piece as the socket reports data. Pump drives ReadHeaders and then ReadBody
 * until neither makes progress. It runs from the socket's signals and also from the reader's
 * BytesAvailable and Read, so taking body bytes makes room and pulls more from the connection.
 * Fail and Finish both set finished_, stop the idle timer and abort the socket; only Fail records
 * an error and emits changed.
 */
#include "platform/HttpExchange.h"

#include "platform/Tls.h"

#include <algorithm>

namespace kestrano {

namespace {

QString NotHttpText() {
    return QStringLiteral("The server's answer is not HTTP");
}

}  // namespace

HttpExchange::HttpExchange(const QUrl& url, const QByteArray& method,
                           const QList<QPair<QByteArray, QByteArray>>& headers, int timeoutMs,
                           QObject* parent)
    : QObject(parent), method_(method) {
    // Bounding the socket's own buffer means Qt holds no more than kReplyReadBufferSize unread
    // bytes besides raw_ and body_, which is what makes the server slow down.
    socket_.setSslConfiguration(TlsConfiguration());
    socket_.setReadBufferSize(kReplyReadBufferSize);
    QByteArray target =
        url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!target.startsWith('/')) {
        target.prepend('/');
    }
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: " +
                         url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveUserInfo |
                                       QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
                             .mid(2) +
                         "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) {
        request += name + ": " + value + "\r\n";
    }
    request += "\r\n";

    idle_.setSingleShot(true);
    idle_.setInterval(timeoutMs);
    connect(&idle_, &QTimer::timeout, this, [this] {
        Fail(QStringLiteral("The server did not answer in time"),
             QAbstractSocket::SocketTimeoutError);
    });
    // The request goes out only after the handshake; it is captured by value because the local is
    // gone by then.
    connect(&socket_, &QSslSocket::encrypted, this, [this, request] { socket_.write(request); });
    connect(&socket_, &QSslSocket::readyRead, this, [this] {
        // Restarting on every arrival makes the time-out measure a silence, not the whole
        // transfer.
        idle_.start();
        Pump();
        emit changed();
    });
    connect(&socket_, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // A close by the server is judged by the disconnected handler, since it may end a body
        // that has no length.
        if (error != QAbstractSocket::RemoteHostClosedError) {
            Fail(socket_.errorString(), error);
        }
    });
    connect(&socket_, &QSslSocket::disconnected, this, [this] {
        closed_ = true;
        Pump();
        emit changed();
    });
    // Started before connecting, so the connection and the handshake fall under the time-out too.
    idle_.start();
    socket_.connectToHostEncrypted(url.host(), static_cast<quint16>(url.port(443)));
}

HttpExchange::~HttpExchange() {
    // Cutting the signals first keeps abort() from calling handlers on an object being destroyed.
    socket_.disconnect(this);
    socket_.abort();
}

QByteArray HttpExchange::Header(const QByteArray& lowerName) const {
    // ReadHeaders stores names in lower case; of repeated headers the first one wins.
    for (const auto& [name, value] : headers_) {
        if (name == lowerName) {
            return value;
        }
    }
    return {};
}

QString HttpExchange::ServerAnswerText() const {
    return QStringLiteral("The server answered %1 %2")
        .arg(status_)
        .arg(QString::fromLatin1(reason_))
        .trimmed();
}

qint64 HttpExchange::BytesAvailable() {
    // Parsing first lets bytes still waiting in the socket count once there is room for them.
    Pump();
    return body_.size();
}

QByteArray HttpExchange::Read(qint64 maxSize) {
    const QByteArray part = body_.left(maxSize);
    // Removing what was taken frees room, so the Pump that follows can read more from the
    // connection.
    body_.remove(0, part.size());
    Pump();
    return part;
}

void HttpExchange::Fail(const QString& text, int code) {
    // Only the first failure is kept; later ones, such as the socket error from the abort below,
    // are ignored.
    if (finished_) {
        return;
    }
    errorText_ = text;
    errorCode_ = code;
    finished_ = true;
    idle_.stop();
    socket_.abort();
    emit changed();
}

void HttpExchange::Finish() {
    // Unlike Fail it emits nothing; the body stays for the reader.
    finished_ = true;
    idle_.stop();
    socket_.abort();
}

// Parses what has arrived, reading from the connection only while the body waiting to be read
// is below the read buffer's size.
void HttpExchange::Pump() {
    while (!finished_) {
        const bool progress = headersDone_ ? ReadBody() : ReadHeaders();
        if (!progress) {
            break;
        }
    }
    // The connection ended and all it brought is parsed: the end of a body without a length,
    // or an answer cut short.
    if (!finished_ && closed_ && socket_.bytesAvailable() == 0 &&
        body_.size() < kReplyReadBufferSize) {
        // A connection that closes before a chunked body's zero chunk or before the announced
        // length fails.
        if (headersDone_ && !chunked_ && !length_) {
            Finish();
        } else {
            Fail(QStringLiteral("The connection ended before the whole answer had arrived"),
                 QAbstractSocket::RemoteHostClosedError);
        }
    }
}

bool HttpExchange::ReadHeaders() {
    qsizetype end = raw_.indexOf("\r\n\r\n");
    if (end < 0) {
        // Reads only enough to bring raw_ to the limit plus the four terminator bytes; with 1000
        // bytes held and a 64 KB limit, at most 64540 more.
        const QByteArray more = socket_.read(kMaxHeaderBytes + 4 - raw_.size());
        raw_ += more;
        end = raw_.indexOf("\r\n\r\n");
        if (end < 0) {
            if (raw_.size() >= kMaxHeaderBytes + 4) {
                Fail(QStringLiteral("The server's answer has headers longer than %1 KB")
                         .arg(kMaxHeaderBytes / 1024),
                     0);
            }
            return false;
        }
    }
    // Each line keeps its '\r'; the trimming below removes it.
    const QList<QByteArray> lines = raw_.left(end).split('\n');
    // What follows the blank line stays in raw_ as the start of the body.
    raw_.remove(0, end + 4);
    // "HTTP/1.1 404 Not Found" splits into "HTTP/1.1", "404", "Not", "Found".
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    bool ok = false;
    const int status = statusLine.value(1).toInt(&ok);
    if (!statusLine.value(0).startsWith("HTTP/1.") || !ok || status < 100 || status > 599) {
        Fail(NotHttpText(), 0);
        return false;
    }
    if (status < 200) {
        // The loop in Pump then parses the next header block from raw_.
        return true;  // an interim answer; the real one follows
    }
    status_ = status;
    reason_ = statusLine.mid(2).join(' ');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // A line whose colon is missing or comes first is skipped.
        if (colon > 0) {
            headers_.append(
                {lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed()});
        }
    }
    const QByteArray length = Header("content-length");
    if (!length.isEmpty()) {
        length_ = length.toLongLong(&ok);
        if (!ok || *length_ < 0) {
            Fail(QStringLiteral("The server's answer has a wrong length"), 0);
            return false;
        }
    }
    // Chunked coding overrides any announced length.
    chunked_ = Header("transfer-encoding").toLower().contains("chunked");
    if (chunked_) {
        length_.reset();
    }
    headersDone_ = true;
    // These answers carry no body, so the exchange ends right after the headers.
    if (method_ == "HEAD" || status == 204 || status == 304 || (length_ && *length_ == 0)) {
        Finish();
    }
    return true;
}

bool HttpExchange::ReadBody() {
    if (body_.size() >= kReplyReadBufferSize) {
        return false;  // the reader takes what is there first
    }
    if (raw_.isEmpty()) {
        // Reads at most what brings body_ up to the buffer size.
        raw_ = socket_.read(kReplyReadBufferSize - body_.size());
        if (raw_.isEmpty()) {
            return false;
        }
    }
    if (!chunked_) {
        // With length 100, 90 received and 30 bytes in raw_, 10 are taken and 20 dropped.
        const qint64 take =
            length_ ? std::min<qint64>(raw_.size(), *length_ - received_) : raw_.size();
        body_ += raw_.left(take);
        raw_.clear();  // bytes past the announced length are not part of the answer
        received_ += take;
        if (length_ && received_ == *length_) {
            Finish();
        }
        return true;
    }
    if (chunkLeft_ == 0) {
        const qsizetype end = raw_.indexOf("\r\n");
        if (end < 0) {
            // A chunk-size line longer than 1024 bytes is not accepted as HTTP.
            if (raw_.size() > 1024) {
                Fail(NotHttpText(), 0);
                return false;
            }
            const QByteArray more = socket_.read(1024);
            raw_ += more;
            // Progress only when bytes arrived; otherwise Pump stops until the next readyRead.
            return !more.isEmpty();
        }
        bool ok = false;
        // Extensions after ';' are ignored: "1a;x=y" gives 26.
        const qint64 size = raw_.left(end).split(';').first().trimmed().toLongLong(&ok, 16);
        raw_.remove(0, end + 2);
        if (!ok || size < 0) {
            Fail(NotHttpText(), 0);
            return false;
        }
        if (size == 0) {
            Finish();  // trailers, if any, are not read
            return true;
        }
        // The 2 counts the CRLF after the chunk data.
        chunkLeft_ = size + 2;
    }
    const qint64 take = std::min<qint64>(raw_.size(), chunkLeft_);
    // Data excludes the closing CRLF: with 3 data bytes (chunkLeft_ 5) and 4 bytes in raw_, 3 go
    // to the body and chunkLeft_ drops to 1, whose byte then adds no data.
    const qint64 data = std::min<qint64>(take, std::max<qint64>(chunkLeft_ - 2, 0));
    body_ += raw_.left(data);
    received_ += data;
    raw_.remove(0, take);
    chunkLeft_ -= take;
    return true;
}

}  // namespace kestrano
