#include "platform/HttpClient.h"

#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QScopeGuard>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <optional>

#include "platform/Error.h"
#include "platform/Tls.h"

namespace kestrano {

namespace {

// The most bytes of status line and headers an answer may have. Qt's own HTTP layer keeps a
// header block of any length in memory, so this client reads the answer itself.
constexpr qsizetype kMaxHeaderBytes = 64 * 1024;
constexpr int kMaxRedirects = 5;

QString TooLongText() {
    return QStringLiteral("The answer is longer than %1 bytes")
        .arg(HttpClient::TransferredDataLimit);
}

// One answer: status, the headers this client needs, the body.
struct Answer {
    int status = 0;
    QByteArray reason;
    QByteArray location;
    QByteArray body;
};

// Reads one answer from the bytes as they come; Feed returns false when the answer ended.
class AnswerReader {
public:
    // Takes more bytes; raises kestrano::Error for an answer this client refuses.
    void Feed(const QByteArray& bytes) {
        raw_ += bytes;
        if (!headersDone_) {
            ReadHeaders();
        }
        if (headersDone_) {
            ReadBody();
        }
    }
    bool Complete() const { return complete_; }
    // The connection was closed: the end of a body without a length.
    void Closed() {
        if (headersDone_ && !chunked_ && !length_) {
            complete_ = true;
        }
    }
    const Answer& Result() const { return answer_; }

private:
    void ReadHeaders() {
        while (!headersDone_) {
            const qsizetype end = raw_.indexOf("\r\n\r\n");
            if (end < 0) {
                if (raw_.size() > kMaxHeaderBytes) {
                    throw Error(QStringLiteral("The server's answer has headers longer than %1 KB")
                                    .arg(kMaxHeaderBytes / 1024));
                }
                return;
            }
            if (end > kMaxHeaderBytes) {
                throw Error(QStringLiteral("The server's answer has headers longer than %1 KB")
                                .arg(kMaxHeaderBytes / 1024));
            }
            const QList<QByteArray> lines = raw_.left(end).split('\n');
            raw_.remove(0, end + 4);
            const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
            bool ok = false;
            const int status = statusLine.value(1).toInt(&ok);
            if (!statusLine.value(0).startsWith("HTTP/1.") || !ok || status < 100 || status > 599) {
                throw Error(QStringLiteral("The server's answer is not HTTP"));
            }
            if (status < 200) {
                continue;  // an interim answer; the real one follows
            }
            answer_.status = status;
            answer_.reason = statusLine.mid(2).join(' ');
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray& line = lines[i];
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0) {
                    continue;
                }
                const QByteArray name = line.left(colon).trimmed().toLower();
                const QByteArray value = line.mid(colon + 1).trimmed();
                if (name == "content-length") {
                    length_ = value.toLongLong(&ok);
                    if (!ok || *length_ < 0) {
                        throw Error(QStringLiteral("The server's answer has a wrong length"));
                    }
                } else if (name == "transfer-encoding") {
                    chunked_ = value.toLower().contains("chunked");
                } else if (name == "location") {
                    answer_.location = value;
                }
            }
            if (status == 204 || status == 304 || (length_ && *length_ == 0 && !chunked_)) {
                complete_ = true;
            }
            headersDone_ = true;
        }
    }

    void Take(const QByteArray& bytes) {
        if (answer_.body.size() + bytes.size() > HttpClient::TransferredDataLimit) {
            throw Error(TooLongText());
        }
        answer_.body += bytes;
    }

    void ReadBody() {
        if (complete_) {
            return;
        }
        if (!chunked_) {
            const qsizetype take =
                length_ ? qMin<qint64>(raw_.size(), *length_ - answer_.body.size()) : raw_.size();
            Take(raw_.left(take));
            raw_.remove(0, take);
            complete_ = length_ && answer_.body.size() == *length_;
            return;
        }
        while (!complete_) {
            if (chunkLeft_ == 0) {
                const qsizetype end = raw_.indexOf("\r\n");
                if (end < 0) {
                    if (raw_.size() > 1024) {
                        throw Error(QStringLiteral("The server's answer is not HTTP"));
                    }
                    return;
                }
                bool ok = false;
                const qint64 size = raw_.left(end).split(';').first().trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0) {
                    throw Error(QStringLiteral("The server's answer is not HTTP"));
                }
                if (size > HttpClient::TransferredDataLimit) {
                    throw Error(TooLongText());
                }
                raw_.remove(0, end + 2);
                if (size == 0) {
                    complete_ = true;  // trailers, if any, are not read
                    return;
                }
                chunkLeft_ = size + 2;  // the data and its line end
            }
            const qsizetype take = qMin<qint64>(raw_.size(), chunkLeft_);
            if (take == 0) {
                return;
            }
            const qint64 dataLeft = qMax<qint64>(chunkLeft_ - 2, 0);
            Take(raw_.left(qMin<qint64>(take, dataLeft)));
            raw_.remove(0, take);
            chunkLeft_ -= take;
        }
    }

    QByteArray raw_;
    Answer answer_;
    bool headersDone_ = false;
    bool complete_ = false;
    bool chunked_ = false;
    std::optional<qint64> length_;
    qint64 chunkLeft_ = 0;
};

// Sends one GET request over TLS and reads its answer; raises kestrano::Error when it fails.
Answer Fetch(const QUrl& address, const QString& userAgent) {
    QSslSocket socket;
    socket.setSslConfiguration(TlsConfiguration());
    socket.setReadBufferSize(kReplyReadBufferSize);
    QByteArray request = "GET " + address.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority |
                                                    QUrl::RemoveFragment);
    if (address.path().isEmpty()) {
        request += '/';
    }
    request += " HTTP/1.1\r\nHost: " + address
                                           .toEncoded(QUrl::RemoveScheme | QUrl::RemoveUserInfo |
                                                      QUrl::RemovePath | QUrl::RemoveQuery |
                                                      QUrl::RemoveFragment)
                                           .mid(2);
    request += "\r\nAccept-Encoding: identity\r\nConnection: close\r\n";
    if (!userAgent.isEmpty()) {
        request += "User-Agent: " + userAgent.toUtf8() + "\r\n";
    }
    request += "\r\n";

    AnswerReader reader;
    std::optional<QString> failure;
    QEventLoop loop;
    QTimer idle;
    idle.setSingleShot(true);
    const auto fail = [&](const QString& text) {
        if (!failure) {
            failure = text;
        }
        socket.abort();
        loop.quit();
    };
    const auto read = [&] {
        idle.start(kTransferTimeoutMs);
        try {
            reader.Feed(socket.readAll());
        } catch (const Error& e) {
            fail(e.Message());
            return;
        }
        if (reader.Complete()) {
            loop.quit();
        }
    };
    QObject::connect(&idle, &QTimer::timeout, &loop,
                     [&] { fail(QStringLiteral("The server did not answer in time")); });
    QObject::connect(&socket, &QSslSocket::encrypted, &loop, [&] { socket.write(request); });
    QObject::connect(&socket, &QSslSocket::readyRead, &loop, read);
    QObject::connect(&socket, &QSslSocket::errorOccurred, &loop,
                     [&](QAbstractSocket::SocketError error) {
                         if (error != QAbstractSocket::RemoteHostClosedError) {
                             fail(socket.errorString());
                         }
                     });
    QObject::connect(&socket, &QSslSocket::disconnected, &loop, [&] {
        read();
        reader.Closed();
        if (!reader.Complete()) {
            fail(QStringLiteral("The connection ended before the whole answer had arrived"));
        }
        loop.quit();
    });
    idle.start(kTransferTimeoutMs);
    socket.connectToHostEncrypted(address.host(), static_cast<quint16>(address.port(443)));
    loop.exec();
    if (failure) {
        throw Error(*failure);
    }
    return reader.Result();
}

bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpClient::HttpClient(QObject* parent) : QObject(parent) {}

QString HttpClient::Config(const QString& setting) {
    const qsizetype equals = setting.indexOf(QLatin1Char('='));
    const QString name = setting.left(equals).trimmed();
    if (name.compare(QLatin1String("UserAgent"), Qt::CaseInsensitive) != 0) {
        throw Error(QStringLiteral("Unknown configuration setting: %1").arg(name));
    }
    if (equals < 0) {
        return userAgent_;
    }
    userAgent_ = setting.mid(equals + 1);
    return QString();
}

void HttpClient::Get(const QString& url) {
    const QString path = localFile_;
    QFile::remove(path);
    QUrl address(url);
    if (!address.isValid() || address.scheme() != QLatin1String("https") ||
        address.host().isEmpty()) {
        throw Error(QStringLiteral("Only https addresses can be fetched: %1").arg(url));
    }

    ++running_;
    const auto idleAgain = qScopeGuard([this] { --running_; });
    for (int redirects = 0;; ++redirects) {
        const Answer answer = Fetch(address, userAgent_);
        if (IsRedirect(answer.status) && !answer.location.isEmpty()) {
            const QUrl next = address.resolved(QUrl::fromEncoded(answer.location));
            if (next.scheme() != QLatin1String("https") || next.host().isEmpty()) {
                throw Error(QStringLiteral("Redirect to an address other than https refused: %1")
                                .arg(next.toString()));
            }
            if (redirects >= kMaxRedirects) {
                throw Error(QStringLiteral("Too many redirects"));
            }
            address = next;
            continue;
        }
        if (answer.status >= 300) {
            throw Error(QStringLiteral("The server answered %1 %2")
                            .arg(answer.status)
                            .arg(QString::fromLatin1(answer.reason))
                            .trimmed());
        }
        if (!answer.body.isEmpty()) {
            Store(path, answer.body);
        }
        return;
    }
}

void HttpClient::Store(const QString& path, const QByteArray& body) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        emit error(static_cast<int>(file.error()),
                   QStringLiteral("Cannot create %1: %2").arg(path, file.errorString()));
        return;
    }
    if (file.write(body) != body.size() || !file.flush()) {
        const int code = static_cast<int>(file.error());
        const QString description =
            QStringLiteral("Cannot write %1: %2").arg(path, file.errorString());
        file.close();
        file.remove();
        emit error(code, description);
    }
}

}  // namespace kestrano
