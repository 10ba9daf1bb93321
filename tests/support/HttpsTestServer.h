// A real HTTPS (or plain HTTP) server on 127.0.0.1 for the tests, with a certificate issued by
// a test certificate authority that the tests make. Runs in the test's own event loop: it
// answers while the code under test processes events. Each connection carries one request and
// is closed after the answer, unless the answer keeps it open for more. The program trusts the test
// authority when KESTRANO_CA_CERTS names CaCertificateFile(); certificate checks stay on.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace kestrano::test {

struct HttpRequest {
    QByteArray method;
    QByteArray path;                       // with the query
    QMap<QByteArray, QByteArray> headers;  // names in lower case
};

struct HttpResponse {
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    bool acceptRanges = false;    // answer Range requests with 206 and announce Accept-Ranges
    int delayMs = 0;              // wait this long before answering
    bool dropConnection = false;  // close without answering
    bool keepOpen = false;        // leave the connection open after a whole answer
    bool chunked = false;         // a whole body in chunks of 1000 bytes, without a length
    bool endlessHeaders = false;  // header lines without end, as fast as the client reads
    // How the body goes out after the headers. Whole: at once. Trickle: `trickleBytes` every
    // `trickleMs` ms. Endless: `body` (or a pattern when empty) again and again, without a
    // Content-Length, never faster than the client reads, until the client goes away. Stalled:
    // the headers announce the body, and nothing follows.
    enum class Body { Whole, Trickle, Endless, Stalled };
    Body bodyMode = Body::Whole;
    int trickleBytes = 4096;
    int trickleMs = 10;
};

class HttpsTestServer : public QObject {
    Q_OBJECT
public:
    enum class Scheme { Https, Http };
    explicit HttpsTestServer(Scheme scheme = Scheme::Https, QObject* parent = nullptr);
    ~HttpsTestServer() override;

    quint16 Port() const;
    QString HostAndPort() const;             // "127.0.0.1:port"
    QString Url(const QString& path) const;  // "https://127.0.0.1:port" + path

    // Routes match the request's path with its query first, then without it; anything else is
    // answered with 404. A handler, once set, answers every request instead.
    void Route(const QString& path, const HttpResponse& response);
    void SetHandler(std::function<HttpResponse(const HttpRequest&)> handler);
    QList<HttpRequest> Requests() const;

    // "127.0.0.1:port" of a port where nothing listens: connections are refused.
    static QString RefusingHostAndPort();

    // The PEM file of the test certificate authority (made once per test process).
    static QString CaCertificateFile();
    // From now on a certificate from an authority that nobody trusts, for the
    // untrusted-certificate cases.
    void UseUntrustedCertificate();

    // From now on the server answers on a thread of its own, so that it sends as fast as the
    // network takes the data, whatever the test's own thread does. Set routes and handlers
    // before; the server goes back to the test's thread when it is destroyed.
    void RunOnOwnThread();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace kestrano::test
