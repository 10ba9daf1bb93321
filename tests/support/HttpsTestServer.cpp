/*
 * Serves HTTP or HTTPS for tests on a loopback port that the system picks. Every accepted
 * descriptor becomes a socket owned by the server; for HTTPS the socket uses a certificate that a
 * certificate authority made with openssl issued, and each identity is built once per process.
 * Read buffers a connection until its headers and body are complete, records the request under a
 * mutex, then takes the handler's answer, a route, or a 404, and Answer writes it in one of
 * several body modes. Sockets are the server's children, so the destructor can abort them, on the
 * server's own thread if it has one, before the state their handlers use goes away.
 */
#include "support/HttpsTestServer.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <stdexcept>

namespace kestrano::test {

namespace {

// A certificate for 127.0.0.1 issued by a certificate authority of its own.
struct Identity {
    // caFile is the authority's PEM path inside the process-wide temporary folder; certificate and
    // key belong to the server for 127.0.0.1.
    QString caFile;
    QSslCertificate certificate;
    QSslKey key;
};

// Runs the openssl tool; on a nonzero exit it throws with the arguments and the tool's output.
void Openssl(const QStringList& arguments) {
    QString output;
    if (RunProgram(QStringLiteral("openssl"), arguments, &output) != 0) {
        throw std::runtime_error("openssl " + arguments.join(' ').toStdString() + ": " +
                                 output.toStdString());
    }
}

// A file the test's own certificate authority wrote; never empty.
QByteArray ReadMadeFile(const QString& path) {
    const QByteArray data = ReadFile(path);
    if (data.isEmpty()) {
        throw std::runtime_error("cannot read " + path.toStdString());
    }
    return data;
}

Identity MakeIdentity(const QString& caName) {
    // Shared by both identities; the folder is removed only when the process ends, so caFile stays
    // valid throughout.
    static QTemporaryDir store;  // lives as long as the test process
    if (!store.isValid()) {
        throw std::runtime_error("no temporary folder for the test certificates");
    }
    const QDir dir(store.path());
    const QString prefix = dir.filePath(QString(caName).replace(' ', '-'));
    const QString caKey = prefix + "-ca.key", caPem = prefix + "-ca.pem";
    const QString key = prefix + "-server.key", csr = prefix + "-server.csr";
    const QString pem = prefix + "-server.pem", ext = prefix + "-server.ext";
    // EC P-256 keys without a passphrase (-nodes), so QSslKey can load them as EC keys without a
    // password.
    const QStringList newKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

    Openssl(QStringList{"req", "-x509"} + newKey +
            QStringList{"-days", "3650", "-subj", "/CN=" + caName, "-keyout", caKey, "-out", caPem,
                        "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                        "keyUsage=critical,keyCertSign,cRLSign"});
    Openssl(QStringList{"req", "-new"} + newKey +
            QStringList{"-subj", "/CN=127.0.0.1", "-keyout", key, "-out", csr});
    QFile extFile(ext);
    if (!extFile.open(QIODevice::WriteOnly)) {
        throw std::runtime_error("cannot write " + ext.toStdString());
    }
    extFile.write(
        "basicConstraints=CA:FALSE\n"
        "keyUsage=digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\n"
        "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    extFile.close();
    Openssl({"x509", "-req", "-in", csr, "-CA", caPem, "-CAkey", caKey, "-CAcreateserial", "-days",
             "3650", "-extfile", ext, "-out", pem});

    Identity identity;
    identity.caFile = caPem;
    identity.certificate = QSslCertificate(ReadMadeFile(pem), QSsl::Pem);
    identity.key = QSslKey(ReadMadeFile(key), QSsl::Ec, QSsl::Pem);
    if (identity.certificate.isNull() || identity.key.isNull()) {
        throw std::runtime_error("the test certificate or key cannot be loaded");
    }
    return identity;
}

const Identity& TrustedIdentity() {
    // A function-local static: the identity is made on the first call only, and C++ makes that
    // first initialization thread-safe.
    static const Identity identity = MakeIdentity(QStringLiteral("Kestrano Test CA"));
    return identity;
}

const Identity& UntrustedIdentity() {
    static const Identity identity = MakeIdentity(QStringLiteral("Nobody Trusts This CA"));
    return identity;
}

// Codes not listed here get the phrase "Status"; the numeric code is written either way.
QByteArray ReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// Parses "bytes=first-last", "bytes=first-" and "bytes=-suffix" against a body of `size`
// bytes; false when the range cannot be served.
bool ParseRange(const QByteArray& header, qint64 size, qint64& first, qint64& last) {
    // With a body of 10 bytes: "bytes=2-5" gives 2..5, "bytes=7-" gives 7..9, "bytes=5-99" is
    // clamped to 5..9, and "bytes=12-" fails because first is not below size. Any list of ranges
    // (a comma) is refused.
    if (!header.startsWith("bytes=") || header.contains(',')) {
        return false;
    }
    const QByteArray byteRange = header.mid(6).trimmed();
    const qsizetype dash = byteRange.indexOf('-');
    if (dash < 0) {
        return false;
    }
    bool okFirst = true, okLast = true;
    const QByteArray a = byteRange.left(dash), b = byteRange.mid(dash + 1);
    if (a.isEmpty()) {
        const qint64 suffix = b.toLongLong(&okLast);
        // A suffix longer than the body starts at 0: "bytes=-20" on 10 bytes gives 0..9.
        first = qMax<qint64>(0, size - suffix);
        last = size - 1;
        return okLast && suffix > 0 && size > 0;
    }
    first = a.toLongLong(&okFirst);
    last = b.isEmpty() ? size - 1 : qMin(b.toLongLong(&okLast), size - 1);
    return okFirst && okLast && first <= last && first < size;
}

// Passes the raw descriptor to onIncoming instead of building a plain socket, so that Accept can
// wrap it in a QSslSocket.
class Listener : public QTcpServer {
public:
    std::function<void(qintptr)> onIncoming;

protected:
    void incomingConnection(qintptr descriptor) override { onIncoming(descriptor); }
};

}  // namespace

struct HttpsTestServer::Impl {
    HttpsTestServer* self = nullptr;
    Scheme scheme = Scheme::Https;
    const Identity* identity = nullptr;
    Listener listener;
    QMap<QString, HttpResponse> routes;
    std::function<HttpResponse(const HttpRequest&)> handler;
    // mutable so that the const Requests() can lock it. Only requests is guarded; routes and
    // handler are read without the lock, so they are set before RunOnOwnThread.
    mutable QMutex requestsLock;
    QList<HttpRequest> requests;
    std::unique_ptr<QThread> thread;

    void Accept(qintptr descriptor);
    void Read(QTcpSocket* socket, QByteArray& buffer, bool& answered);
    HttpResponse ResponseFor(const HttpRequest& request) const;
    void Answer(QTcpSocket* socket, const HttpRequest& request, const HttpResponse& response);
};

void HttpsTestServer::Impl::Accept(qintptr descriptor) {
    QTcpSocket* socket = nullptr;
    if (scheme == Scheme::Https) {
        // Parented to the server, so the socket moves with it between threads and the destructor
        // finds it with findChildren.
        auto* ssl = new QSslSocket(self);
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(identity->certificate);
        config.setPrivateKey(identity->key);
        config.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients bring no certificate
        ssl->setSslConfiguration(config);
        socket = ssl;
    } else {
        socket = new QTcpSocket(self);
    }
    // If the descriptor cannot be adopted, the connection is dropped without an answer.
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // Per-connection state, owned by the readyRead lambda, so it lasts exactly as long as the
    // connection.
    auto buffer = std::make_shared<QByteArray>();
    auto answered = std::make_shared<bool>(false);
    QObject::connect(socket, &QTcpSocket::readyRead, socket,
                     [this, socket, buffer, answered] { Read(socket, *buffer, *answered); });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, &QObject::deleteLater);
    if (auto* ssl = qobject_cast<QSslSocket*>(socket)) {
        ssl->startServerEncryption();
    }
}

// Waits for the blank line and then for Content-Length bytes of body before answering. Data that
// arrives after an answer is ignored, unless a kept-open Whole answer resets the state for the
// next request.
void HttpsTestServer::Impl::Read(QTcpSocket* socket, QByteArray& buffer, bool& answered) {
    buffer += socket->readAll();
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (answered || headerEnd < 0) {
        return;
    }
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    // "GET /a?x=1 HTTP/1.1" gives method GET and path "/a?x=1"; value() yields empty bytes when a
    // part is missing.
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    HttpRequest request;
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // Lines without a name before the colon are skipped; a repeated header name keeps its last
        // value.
        if (colon > 0) {
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
        }
    }
    // A missing or non-numeric length counts as 0. With the headers ending at offset 100 and a
    // length of 20, the buffer needs 124 bytes.
    const qint64 bodySize = request.headers.value("content-length").toLongLong();
    if (buffer.size() < headerEnd + 4 + bodySize) {
        return;  // the body is still coming
    }
    // Set before answering, so a delayed answer cannot be sent a second time by later reads.
    answered = true;
    {
        const QMutexLocker lock(&requestsLock);
        requests << request;
    }
    const HttpResponse response = ResponseFor(request);
    if (response.delayMs > 0) {
        // The timer is tied to the socket, so no answer is attempted once the socket has been
        // deleted.
        QTimer::singleShot(response.delayMs, socket, [this, socket, request, response] {
            Answer(socket, request, response);
        });
    } else {
        Answer(socket, request, response);
    }
    // Only Whole answers free the connection. The consumed bytes are removed, and a request that
    // is already fully buffered is parsed at once.
    if (response.keepOpen && response.bodyMode == HttpResponse::Body::Whole) {
        // The connection carries the next request too.
        buffer.remove(0, headerEnd + 4 + bodySize);
        answered = false;
        if (buffer.contains("\r\n\r\n")) {
            Read(socket, buffer, answered);
        }
    }
}

// Precedence: the handler, then the exact path with its query, then the part before '?'. "/a?x=1"
// matches a route "/a?x=1" before a route "/a".
HttpResponse HttpsTestServer::Impl::ResponseFor(const HttpRequest& request) const {
    if (handler) {
        return handler(request);
    }
    const QString path = QString::fromUtf8(request.path);
    if (routes.contains(path)) {
        return routes.value(path);
    }
    const QString withoutQuery = path.section('?', 0, 0);
    if (routes.contains(withoutQuery)) {
        return routes.value(withoutQuery);
    }
    HttpResponse notFound;
    notFound.status = 404;
    notFound.body = "not found";
    return notFound;
}

void HttpsTestServer::Impl::Answer(QTcpSocket* socket, const HttpRequest& request,
                                   const HttpResponse& response) {
    // Aborts without sending a byte.
    if (response.dropConnection) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    int status = response.status;
    QByteArray body = response.body;
    QList<QPair<QByteArray, QByteArray>> headers = response.headers;
    if (response.acceptRanges) {
        headers.emplaceBack("Accept-Ranges", "bytes");
        const QByteArray range = request.headers.value("range");
        if (!range.isEmpty() && status == 200) {
            qint64 first = 0, last = 0;
            const qint64 size = body.size();
            if (ParseRange(range, size, first, last)) {
                status = 206;
                // Size 10 with "bytes=2-5" sends 4 bytes and "Content-Range: bytes 2-5/10".
                body = body.mid(first, last - first + 1);
                headers.emplaceBack("Content-Range", "bytes " + QByteArray::number(first) + '-' +
                                                         QByteArray::number(last) + '/' +
                                                         QByteArray::number(size));
            } else {
                status = 416;
                body.clear();
                headers.emplaceBack("Content-Range", "bytes */" + QByteArray::number(size));
            }
        }
    }
    using Body = HttpResponse::Body;
    // Counts plain bytes not yet taken plus encrypted bytes not yet sent, so the TLS buffer also
    // holds back the refill.
    const auto queued = [socket] {
        const auto* ssl = qobject_cast<QSslSocket*>(socket);
        return socket->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0);
    };
    // Keeps about a megabyte queued: the server sends as fast as the client reads.
    const auto sendEndlessly = [socket, queued](const QByteArray& piece) {
        const auto refill = [socket, piece, queued] {
            // Writes until about 1 MiB is queued. Because refill runs again on every written
            // signal, the server refills as the client drains, and it stops once the socket is no
            // longer connected.
            while (socket->state() == QAbstractSocket::ConnectedState && queued() < 1024 * 1024) {
                socket->write(piece);
            }
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, refill);
        if (auto* ssl = qobject_cast<QSslSocket*>(socket)) {
            QObject::connect(ssl, &QSslSocket::encryptedBytesWritten, socket, refill);
        }
        refill();
    };
    // A status line and then filler headers forever; the blank line that ends the headers is never
    // sent.
    if (response.endlessHeaders) {
        socket->write("HTTP/1.1 200 OK\r\n");
        sendEndlessly("X-Filler: " + QByteArray(1000, 'h') + "\r\n");
        return;
    }
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(status) + ' ' + ReasonPhrase(status) +
        (response.keepOpen ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n");
    // 2500 bytes go out as chunks of 3e8, 3e8 and 1f4 hex bytes, followed by "0\r\n\r\n"; an empty
    // body gives only the terminator.
    if (response.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
        QByteArray chunks;
        for (qsizetype at = 0; at < body.size(); at += 1000) {
            const QByteArray chunk = body.mid(at, 1000);
            chunks += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
        }
        body = chunks + "0\r\n\r\n";
    } else if (response.bodyMode != Body::Endless) {
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    for (const auto& [name, value] : headers) {
        head += name + ": " + value + "\r\n";
    }
    socket->write(head + "\r\n");
    // HEAD gets the headers alone, including the Content-Length of the full body.
    if (request.method != "HEAD" && response.bodyMode == Body::Whole) {
        socket->write(body);
    }
    if (request.method == "HEAD" || response.bodyMode == Body::Whole) {
        if (!response.keepOpen) {
            // disconnectFromHost closes only after the queued bytes are written, unlike abort().
            socket->disconnectFromHost();  // after the pending bytes are written
        }
        return;
    }
    switch (response.bodyMode) {
        case Body::Whole:
            return;
        case Body::Stalled:
            return;  // the connection stays open until the client gives up
        case Body::Trickle: {
            auto* timer = new QTimer(socket);
            // A body of 10000 bytes with trickleBytes 4096 goes out as 4096, 4096 and 1808 bytes,
            // and the connection is closed after the third tick.
            auto sent = std::make_shared<qsizetype>(0);
            QObject::connect(timer, &QTimer::timeout, socket,
                             [socket, timer, body, sent, response] {
                                 socket->write(body.mid(*sent, response.trickleBytes));
                                 *sent += response.trickleBytes;
                                 if (*sent >= body.size()) {
                                     timer->stop();
                                     socket->disconnectFromHost();
                                 }
                             });
            timer->start(response.trickleMs);
            return;
        }
        case Body::Endless:
            // An empty body is replaced by 64 KiB of 'x'.
            sendEndlessly(body.isEmpty() ? QByteArray(64 * 1024, 'x') : body);
            return;
    }
}

HttpsTestServer::HttpsTestServer(Scheme scheme, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>()) {
    d->self = this;
    d->scheme = scheme;
    // The listener must be a child so that moveToThread carries it along with the server.
    d->listener.setParent(this);  // moves with the server to another thread
    if (scheme == Scheme::Https) {
        d->identity = &TrustedIdentity();
    }
    d->listener.onIncoming = [this](qintptr descriptor) { d->Accept(descriptor); };
    // Port 0 lets the system pick a free port; a failure throws, so Port() is valid after
    // construction.
    if (!d->listener.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("the test server cannot listen: " +
                                 d->listener.errorString().toStdString());
    }
}

// When the server has its own thread, the listener and sockets are closed on that thread through a
// blocking call, and the object is moved back to the main thread before that thread is stopped.
HttpsTestServer::~HttpsTestServer() {
    if (d->thread) {
        QThread* home = QCoreApplication::instance()->thread();
        QMetaObject::invokeMethod(
            this,
            [this, home] {
                d->listener.close();
                for (QTcpSocket* socket : findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
                    // Disconnecting first keeps abort() from firing handlers or deleteLater on a
                    // server that is being destroyed.
                    socket->disconnect();
                    socket->abort();
                    delete socket;
                }
                moveToThread(home);
            },
            Qt::BlockingQueuedConnection);
        d->thread->quit();
        d->thread->wait();
    }
    d->listener.close();
    // Connections go first: their handlers refer to the server's state.
    for (QTcpSocket* socket : findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
        socket->disconnect();
        socket->abort();
        delete socket;
    }
}

quint16 HttpsTestServer::Port() const {
    return d->listener.serverPort();
}

QString HttpsTestServer::HostAndPort() const {
    return QStringLiteral("127.0.0.1:%1").arg(Port());
}

QString HttpsTestServer::Url(const QString& path) const {
    return (d->scheme == Scheme::Https ? QStringLiteral("https://") : QStringLiteral("http://")) +
           HostAndPort() + path;
}

// A route for the same path replaces the earlier one.
void HttpsTestServer::Route(const QString& path, const HttpResponse& response) {
    d->routes.insert(path, response);
}

void HttpsTestServer::SetHandler(std::function<HttpResponse(const HttpRequest&)> handler) {
    d->handler = std::move(handler);
}

QList<HttpRequest> HttpsTestServer::Requests() const {
    const QMutexLocker lock(&d->requestsLock);
    return d->requests;
}

// Qt allows moveToThread only from the thread the object lives in; the children move along with
// it.
void HttpsTestServer::RunOnOwnThread() {
    d->thread = std::make_unique<QThread>();
    moveToThread(d->thread.get());
    d->thread->start();
}

// The port was free while probe listened; it is released on return, so connections are refused
// until something else takes it.
QString HttpsTestServer::RefusingHostAndPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    return QStringLiteral("127.0.0.1:%1").arg(probe.serverPort());  // closed when it returns
}

QString HttpsTestServer::CaCertificateFile() {
    return TrustedIdentity().caFile;
}

// Accept reads identity per connection, so only connections accepted after this call use the
// untrusted certificate.
void HttpsTestServer::UseUntrustedCertificate() {
    d->identity = &UntrustedIdentity();
}

}  // namespace kestrano::test
