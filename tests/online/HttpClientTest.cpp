// The HTTP client against the real test server: what lands in the local file, and which
// failures raise.
#include "platform/Error.h"
#include "platform/HttpClient.h"
#include "support/HttpsTestServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>

namespace kestrano {
namespace {

using test::HttpResponse;
using test::HttpsTestServer;
using test::ReadFile;
using test::WriteFile;

class HttpClientTest : public ::testing::Test {
protected:
    // The CA file is exported before any request, so the client accepts the test server's
    // certificate.
    void SetUp() override {
        qputenv("KESTRANO_CA_CERTS", HttpsTestServer::CaCertificateFile().toUtf8());
        ASSERT_TRUE(folder.isValid());
        client.Config("UserAgent=Kestrano");
        client.SetLocalFile(localFile);
    }
    // Cleared so the certificate setting does not leak into other tests.
    void TearDown() override { qunsetenv("KESTRANO_CA_CERTS"); }

    // Serves body with the given status at /info on the main test server.
    void Serve(const QByteArray& body, int status = 200) {
        HttpResponse response;
        response.status = status;
        response.body = body;
        server.Route("/info", response);
    }

    QTemporaryDir folder;
    // Declared after folder because it is built from folder's path, and members are initialized in
    // declaration order.
    QString localFile = folder.filePath("4711KestranoUpdate.ini");
    HttpsTestServer server;
    HttpClient client;
};

TEST_F(HttpClientTest, StoresTheBodyReplacingAnOlderFile) {
    // The older file is longer than the new body. A stale tail would remain if the file were
    // overwritten without truncation.
    WriteFile(localFile, "an older file, longer than the new one");
    Serve("[Kestrano 1.0]\nBuild=1601\n");
    bool idleDuringTransfer = true;
    server.SetHandler([&](const test::HttpRequest&) {
        idleDuringTransfer = client.Idle();
        HttpResponse response;
        response.body = "[Kestrano 1.0]\nBuild=1601\n";
        return response;
    });
    client.Get(server.Url("/info"));
    EXPECT_EQ(ReadFile(localFile), "[Kestrano 1.0]\nBuild=1601\n");
    // Only owner and user read and write bits are expected, with no group or other access.
    EXPECT_EQ(QFile::permissions(localFile), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ReadUser | QFileDevice::WriteUser);
    // Recorded from inside the server handler, so it reflects the client's state while the request
    // was still in progress.
    EXPECT_FALSE(idleDuringTransfer);
    EXPECT_TRUE(client.Idle());
    ASSERT_EQ(server.Requests().size(), 1);
    EXPECT_EQ(server.Requests().first().method, "GET");
    EXPECT_EQ(server.Requests().first().headers.value("user-agent"), "Kestrano");
}

// An empty body removes the existing local file rather than leaving the older contents.
TEST_F(HttpClientTest, AnswerWithoutBodyLeavesNoFile) {
    WriteFile(localFile, "an older file");
    Serve({});
    client.Get(server.Url("/info"));
    EXPECT_FALSE(QFile::exists(localFile));
}

// Paired with the limit-plus-one body in FailedRequestsRaiseAndLeaveNoFile, this pins the
// boundary: exactly TransferredDataLimit bytes is accepted.
TEST_F(HttpClientTest, TakesABodyOfExactlyTheLimit) {
    const QByteArray body(HttpClient::TransferredDataLimit, 'x');
    Serve(body);
    client.Get(server.Url("/info"));
    EXPECT_EQ(ReadFile(localFile), body);
}

TEST_F(HttpClientTest, ReadsEveryFormOfABodyAndFollowsHttpsRedirects) {
    // The body is 26 + 5000 + 1 = 5027 bytes. At 700 bytes per piece that gives 8 pieces, the last
    // one 127 bytes.
    const QByteArray body = "[Kestrano 1.0]\nBuild=1601\n" + QByteArray(5000, ';') + "\n";
    HttpResponse chunked;
    chunked.body = body;
    chunked.chunked = true;
    server.Route("/chunked", chunked);
    HttpResponse kept;
    kept.body = body;
    kept.keepOpen = true;
    server.Route("/kept-open", kept);
    HttpResponse inPieces;
    inPieces.body = body;
    inPieces.bodyMode = HttpResponse::Body::Trickle;  // with its length, in pieces
    inPieces.trickleBytes = 700;
    inPieces.trickleMs = 1;
    server.Route("/in-pieces", inPieces);
    HttpResponse redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", "/chunked"}};
    server.Route("/moved", redirect);
    // The older file is rewritten before each path, so a failure to store cannot pass unnoticed.
    for (const char* path : {"/chunked", "/kept-open", "/in-pieces", "/moved"}) {
        SCOPED_TRACE(path);
        WriteFile(localFile, "an older file");
        client.Get(server.Url(path));
        EXPECT_EQ(ReadFile(localFile), body);
    }
    // The last path, /moved, answers 302 to /chunked. A final request for /chunked shows that the
    // redirect was followed.
    EXPECT_EQ(server.Requests().last().path, "/chunked");
}

TEST_F(HttpClientTest, EndlessHeadersFailWithMemoryBounded) {
    HttpsTestServer endless;
    HttpResponse response;
    response.endlessHeaders = true;
    endless.Route("/info", response);
    // The endless server runs on its own thread, so it keeps sending headers while the client
    // waits in Get.
    endless.RunOnOwnThread();
    WriteFile(localFile, "an older file");
    // Resident memory is sampled every 5 ms. The peak rise must stay under 32 * 1024 KiB (32 MiB),
    // and it is checked only where the platform reports resident memory meaningfully.
    const qint64 before = test::ResidentKiB();
    qint64 peak = before;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout,
                     [&] { peak = std::max(peak, test::ResidentKiB()); });
    sampler.start(5);
    try {
        client.Get(endless.Url("/info"));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.Message(), "The server's answer has headers longer than 64 KB");
    }
    if (test::kResidentMemoryIsMeaningful) {
        EXPECT_LT(peak - before, 32 * 1024) << "KiB more than before the request";
    }
    EXPECT_FALSE(QFile::exists(localFile));
    EXPECT_TRUE(client.Idle());
}

TEST_F(HttpClientTest, FailedRequestsRaiseAndLeaveNoFile) {
    // Each case fails differently: refused connection, untrusted certificate, plain HTTP, a
    // redirect from HTTPS to plain HTTP, 404, 500, one byte over the limit, a dropped connection,
    // and an unparsable address.
    const QString refused = "https://" + HttpsTestServer::RefusingHostAndPort() + "/info";
    HttpsTestServer untrusted;
    untrusted.UseUntrustedCertificate();
    HttpResponse ok;
    ok.body = "[Kestrano 1.0]";
    untrusted.Route("/info", ok);
    HttpsTestServer plain(HttpsTestServer::Scheme::Http);
    plain.Route("/info", ok);
    HttpResponse redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", plain.Url("/info").toUtf8()}};
    server.Route("/to-http", redirect);
    HttpResponse notFound;
    notFound.status = 404;
    notFound.body = "[Kestrano 1.0]\nBuild=1601\n";
    server.Route("/missing", notFound);
    HttpResponse failing = notFound;
    failing.status = 500;
    server.Route("/failing", failing);
    HttpResponse tooLong;
    tooLong.body = QByteArray(HttpClient::TransferredDataLimit + 1, 'x');
    server.Route("/too-long", tooLong);
    HttpResponse dropped;
    dropped.dropConnection = true;
    server.Route("/dropped", dropped);

    const QString cases[] = {
        refused,
        untrusted.Url("/info"),
        plain.Url("/info"),
        server.Url("/to-http"),
        server.Url("/missing"),
        server.Url("/failing"),
        server.Url("/too-long"),
        server.Url("/dropped"),
        QStringLiteral("not an address"),
    };
    // The older file is rewritten before each case, so every failure must remove it.
    for (const QString& url : cases) {
        WriteFile(localFile, "an older file");
        EXPECT_THROW(client.Get(url), Error) << url.toStdString();
        EXPECT_FALSE(QFile::exists(localFile)) << url.toStdString();
        EXPECT_TRUE(client.Idle());
    }
    // No request reaches the untrusted or plain server, not even through the redirect.
    EXPECT_TRUE(untrusted.Requests().isEmpty());
    EXPECT_TRUE(plain.Requests().isEmpty());
}

TEST_F(HttpClientTest, BodyThatCannotBeStoredIsAnErrorEvent) {
    Serve("[Kestrano 1.0]\n");
    // Watches the error signal. A body that cannot be stored is reported there instead of being
    // thrown.
    QSignalSpy errors(&client, &HttpClient::error);
    client.SetLocalFile(folder.filePath("missing-folder/1KestranoUpdate.ini"));
    EXPECT_NO_THROW(client.Get(server.Url("/info")));
    ASSERT_EQ(errors.size(), 1);
    // The first signal argument must be a non-zero code, and the second a message naming the file
    // that could not be written.
    EXPECT_NE(errors.first().at(0).toInt(), 0);
    EXPECT_TRUE(errors.first().at(1).toString().contains("missing-folder/1KestranoUpdate.ini"));
    EXPECT_FALSE(QFile::exists(client.LocalFile()));
}

TEST_F(HttpClientTest, ConfigSetsAndReadsTheUserAgent) {
    // Setting with "Name=Value" returns an empty string. The value keeps its comma and spaces.
    EXPECT_EQ(client.Config("UserAgent=Other agent, 2"), QString());
    EXPECT_EQ(client.Config("UserAgent"), "Other agent, 2");
    // An unknown setting name throws.
    EXPECT_THROW(client.Config("Timeout=5"), Error);
}

}  // namespace
}  // namespace kestrano
