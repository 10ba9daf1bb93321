// The TLS settings against the test server: the test authority is trusted only through
// KESTRANO_CA_CERTS, and a certificate from any other authority is refused.
#include "platform/Tls.h"
#include "support/HttpsTestServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace kestrano {
namespace {

using test::HttpResponse;
using test::HttpsTestServer;

// Tests the TLS configuration used by the program's requests against the HTTPS test server. Fetch
// makes one request with TlsConfiguration and copies the error, status, body and Content-Range of
// the reply. The fixture points KESTRANO_CA_CERTS at the test authority before each test and
// removes it afterwards. Tests that refuse a connection check that the server recorded no request,
// so the refusal happened during the handshake. The last test checks the server's own range
// handling.
struct Fetched {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    QByteArray contentRange;
};

// Each call uses its own network manager. The Range header is sent only when a range is given.
Fetched Fetch(const QString& url, const QByteArray& range = {}) {
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    request.setSslConfiguration(TlsConfiguration());
    if (!range.isEmpty()) {
        request.setRawHeader("Range", range);
    }
    QNetworkReply* reply = manager.get(request);
    // On a timeout the test fails, but the reply's state is still copied.
    EXPECT_TRUE(test::WaitUntil([reply] { return reply->isFinished(); }));
    Fetched fetched;
    fetched.error = reply->error();
    fetched.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    fetched.body = reply->readAll();
    fetched.contentRange = reply->rawHeader("Content-Range");
    // The reply is deleted before its manager goes out of scope.
    delete reply;
    return fetched;
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before every test; TlsConfiguration reads it on each call from Fetch.
        qputenv("KESTRANO_CA_CERTS", HttpsTestServer::CaCertificateFile().toUtf8());
        HttpResponse response;
        response.body = "0123456789";
        response.acceptRanges = true;
        server.Route("/file", response);
    }
    // Removed again so that later tests do not trust the test authority by accident.
    void TearDown() override { qunsetenv("KESTRANO_CA_CERTS"); }
    HttpsTestServer server;
};

TEST_F(TlsTest, TrustsTheAuthorityNamedInTheEnvironment) {
    const Fetched fetched = Fetch(server.Url("/file"));
    EXPECT_EQ(fetched.error, QNetworkReply::NoError);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, "0123456789");
}

TEST_F(TlsTest, KeepsTheSystemAuthorities) {
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    const QList<QSslCertificate> configured = TlsConfiguration().caCertificates();
    // The system authorities plus exactly one more, the test authority; peers are verified.
    EXPECT_EQ(configured.size(), system.size() + 1);
    for (const QSslCertificate& certificate : system) {
        EXPECT_TRUE(configured.contains(certificate));
    }
    EXPECT_EQ(TlsConfiguration().peerVerifyMode(), QSslSocket::VerifyPeer);
}

TEST_F(TlsTest, RefusesTheTestServerWithoutTheAuthority) {
    // Removed again inside the test, before Fetch builds the configuration.
    qunsetenv("KESTRANO_CA_CERTS");
    EXPECT_EQ(Fetch(server.Url("/file")).error, QNetworkReply::SslHandshakeFailedError);
    EXPECT_TRUE(server.Requests().isEmpty());
}

TEST_F(TlsTest, RefusesACertificateFromAnUntrustedAuthority) {
    server.UseUntrustedCertificate();
    EXPECT_EQ(Fetch(server.Url("/file")).error, QNetworkReply::SslHandshakeFailedError);
    EXPECT_TRUE(server.Requests().isEmpty());
}

TEST_F(TlsTest, ServerAnswersRangesAndUnknownPaths) {
    struct Case {
        QByteArray range;
        int status;
        QByteArray body;
        QByteArray contentRange;
    };
    const Case cases[] = {
        {"bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-2", 206, "89", "bytes 8-9/10"},
        {"bytes=12-", 416, "", "bytes */10"},
    };
    for (const Case& c : cases) {
        const Fetched fetched = Fetch(server.Url("/file"), c.range);
        EXPECT_EQ(fetched.status, c.status) << c.range.constData();
        EXPECT_EQ(fetched.body, c.body) << c.range.constData();
        EXPECT_EQ(fetched.contentRange, c.contentRange) << c.range.constData();
    }
    EXPECT_EQ(Fetch(server.Url("/missing")).status, 404);
    // Four range requests and the missing path make five. Header names are compared in lower case.
    ASSERT_EQ(server.Requests().size(), 5);
    EXPECT_EQ(server.Requests().last().path, "/missing");
    EXPECT_EQ(server.Requests().first().headers.value("range"), "bytes=2-4");
}

}  // namespace
}  // namespace kestrano
