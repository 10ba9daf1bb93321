// The downloader against a real HTTPS server on 127.0.0.1 whose certificate comes from a test
// authority that only these tests trust.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <functional>
#include <optional>

#include "platform/Downloader.h"
#include "platform/Error.h"
#include "platform/MakerHost.h"
#include "support/HttpsTestServer.h"
#include "support/TestSupport.h"

namespace kestrano {
namespace {

using test::HttpRequest;
using test::HttpResponse;
using test::HttpsTestServer;
using test::ReadFile;
using test::ResidentKiB;
using test::WriteFile;

// A file of a few hundred KB whose bytes depend on their position, so a block written at the
// wrong place shows.
QByteArray Pattern(qsizetype size) {
    // Uninitialized is enough because the loop below writes every byte.
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        // Mixing in the higher bytes makes offsets 256 apart differ: offset 0x0105 gives 0x05^0x01
        // = 0x04, while offset 0x0005 gives 0x05, so a block moved by 256 bytes would not compare
        // equal.
        data[i] = char((i ^ (i >> 8) ^ (i >> 16)) & 0xff);
    }
    return data;
}

// 300*1024+123 = 307323 bytes, an odd size, so the two halves of a ranged download have different
// lengths.
const QByteArray kFile = Pattern(300 * 1024 + 123);

// A port on 127.0.0.1 on which nothing listens.
quint16 ClosedPort() {
    // Port 0 asks the system for a free port; the server closes when this function returns, so
    // nothing listens on the port given back.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

QList<QByteArray> Ranges(const QList<HttpRequest>& requests) {
    QList<QByteArray> ranges;
    for (const HttpRequest& request : requests) {
        // Header names are looked up in lower case here, as the test server stores them.
        if (request.headers.contains("range")) {
            ranges << request.headers.value("range");
        }
    }
    // Sorted, because the two part requests may reach the server in either order.
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before any transfer, so the downloader finds the test authority's certificate file
        // in KESTRANO_CA_CERTS.
        qputenv("KESTRANO_CA_CERTS", HttpsTestServer::CaCertificateFile().toLocal8Bit());
        ASSERT_TRUE(dir.isValid());
        localFile = dir.filePath(QStringLiteral("Setup.bin"));
        downloader.SetLocalFile(localFile);
        // Every handler calls Check first, so an event delivered while another handler is still
        // running sets reentered.
        QObject::connect(&downloader, &Downloader::statusChanged, [this](ProcessStatus status) {
            Check();
            statuses << status;
        });
        QObject::connect(&downloader, &Downloader::dataItemProceed,
                         [this](const ResourceStateItem& item, const QByteArray& data) {
                             Check();
                             blocks << data.size();
                             bytesProceed << item.ResourceState->BytesProceed;
                             lastSpeed = item.ResourceState->Speed;
                             // Overwritten on each block of a part, so after the transfer it holds
                             // that part's total.
                             partBytes[item.ResourceStart] = item.BytesProceed;
                             if (onBlock) {
                                 inHandler = true;
                                 // A null shared_ptr with a deleter serves as a scope guard:
                                 // inHandler goes back to false even when onBlock throws.
                                 const std::shared_ptr<void> leave(
                                     nullptr, [this](void*) { inHandler = false; });
                                 onBlock();
                             }
                         });
        QObject::connect(&downloader, &Downloader::error, [this](const QString& text, int code) {
            Check();
            errors << text;
            codes << code;
        });
    }

    // Every event comes alone: none while a handler is still running.
    void Check() {
        // inHandler is true only while onBlock runs inside dataItemProceed.
        if (inHandler) {
            reentered = true;
        }
    }

    // Serves the pattern file at /Setup.bin, with or without ranges.
    void ServeFile(HttpsTestServer& server, bool ranges) {
        HttpResponse response;
        response.body = kFile;
        response.acceptRanges = ranges;
        server.Route(QStringLiteral("/Setup.bin"), response);
    }

    // The files in the download folder other than `localFile`.
    QStringList OtherFiles() const {
        // Hidden files are listed too, so a leftover temporary file would show up.
        QStringList names = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        names.removeAll(QStringLiteral("Setup.bin"));
        return names;
    }

    QTemporaryDir dir;
    QString localFile;
    Downloader downloader;
    HttpsTestServer server;

    QList<ProcessStatus> statuses;
    QList<int> blocks;
    QList<qint64> bytesProceed;
    // A part's start maps to the latest BytesProceed reported for that part.
    QMap<qint64, qint64> partBytes;  // a part's start -> its bytes received
    double lastSpeed = 0.0;
    QStringList errors;
    QList<int> codes;
    // Called from inside dataItemProceed after the block has been recorded; tests use it to slow
    // the reader, wait, throw or sample memory.
    std::function<void()> onBlock;
    bool inHandler = false;
    bool reentered = false;
};

TEST_F(DownloaderTest, DownloadsTheExactFileInOneOrTwoParts) {
    struct Case {
        const char* name;
        bool serverAcceptsRanges;
        bool keepOpen;                   // the server keeps its connections for more requests
        QList<QByteArray> ranges;        // the Range headers the server sees
        QMap<qint64, qint64> partBytes;  // a part's start -> its length
    };
    // For 307323 bytes, half is 153662: the parts are bytes 0-153661 and 153662-307322, 153662 and
    // 153661 bytes long.
    const qint64 half = (kFile.size() + 1) / 2;
    // The index of the last byte, 307322, which closes the second Range header.
    const QByteArray last = QByteArray::number(kFile.size() - 1);
    const Case cases[] = {
        {"no ranges", false, false, {}, {{0, kFile.size()}}},
        {"ranges",
         true,
         false,
         {"bytes=0-" + QByteArray::number(half - 1),
          "bytes=" + QByteArray::number(half) + '-' + last},
         {{0, half}, {half, kFile.size() - half}}},
        {"no ranges, connections kept open", false, true, {}, {{0, kFile.size()}}},
        {"ranges, connections kept open",
         true,
         true,
         {"bytes=0-" + QByteArray::number(half - 1),
          "bytes=" + QByteArray::number(half) + '-' + last},
         {{0, half}, {half, kFile.size() - half}}},
    };
    // No request may wait for its time-out: an answer to HEAD has no body, whatever its
    // Content-Length says and whether or not the server closes the connection.
    constexpr int kTimeoutMs = 20000;
    downloader.SetTimeoutMs(kTimeoutMs);
    qputenv("KESTRANO_HOST", "updates.kestrano.test");
    const QString agent = QStringLiteral("Mozilla/4.0 (%1)").arg(MakerHost());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer files;
        // The first part is answered late: when its first block arrives, the server must
        // already have seen the request for the second part.
        files.SetHandler([&](const HttpRequest& request) {
            HttpResponse response;
            response.body = kFile;
            response.acceptRanges = c.serverAcceptsRanges;
            response.keepOpen = c.keepOpen;
            // Without ranges there is no Range header, so no answer is delayed and no Range
            // request is expected at the first block.
            if (request.headers.value("range").startsWith("bytes=0-")) {
                response.delayMs = 1500;
            }
            return response;
        });
        // The recorded events are cleared so that each case checks only its own transfer.
        statuses.clear();
        blocks.clear();
        bytesProceed.clear();
        partBytes.clear();
        std::optional<qsizetype> rangesAtFirstBlock;
        onBlock = [&] {
            if (!rangesAtFirstBlock) {
                rangesAtFirstBlock = Ranges(files.Requests()).size();
            }
        };
        downloader.SetInternetAgent(agent);
        downloader.SetURL(files.Url(QStringLiteral("/Setup.bin")));
        QElapsedTimer timer;
        timer.start();
        // Start returns only when the transfer has ended, so the checks below see the final state.
        downloader.Start();
        // Staying under the 20 s time-out shows that no request, HEAD included, waited for it.
        EXPECT_LT(timer.elapsed(), kTimeoutMs);

        EXPECT_EQ(ReadFile(localFile), kFile);
        EXPECT_TRUE(OtherFiles().isEmpty()) << OtherFiles().join(' ').toStdString();
        EXPECT_EQ(statuses, QList<ProcessStatus>({psProcess, psSuccess}));
        EXPECT_EQ(downloader.Status(), psSuccess);
        EXPECT_TRUE(downloader.Errors().Text().isEmpty());

        EXPECT_EQ(Ranges(files.Requests()), c.ranges);
        EXPECT_EQ(rangesAtFirstBlock, c.ranges.size());
        for (const HttpRequest& request : files.Requests()) {
            EXPECT_EQ(request.headers.value("user-agent"), "Mozilla/4.0 (updates.kestrano.test)");
        }

        ASSERT_FALSE(blocks.isEmpty());
        // Each block holds between 1 and 4096 bytes, and the blocks add up to exactly the file.
        EXPECT_LE(*std::max_element(blocks.begin(), blocks.end()), 4096);
        EXPECT_GT(*std::min_element(blocks.begin(), blocks.end()), 0);
        // The overall count never goes down and ends at the file's size, whether one part or two
        // ran.
        EXPECT_TRUE(std::is_sorted(bytesProceed.begin(), bytesProceed.end()));
        EXPECT_EQ(bytesProceed.last(), kFile.size());
        EXPECT_EQ(std::accumulate(blocks.begin(), blocks.end(), qint64(0)), kFile.size());
        EXPECT_EQ(partBytes, c.partBytes);
        EXPECT_GT(lastSpeed, 0.0);
    }
    // Checked once after all cases, so a re-entry in any of them fails the test.
    EXPECT_FALSE(reentered);
}

TEST_F(DownloaderTest, FailedTransfersReportErrorsAndLeaveNoPartialFile) {
    struct Case {
        const char* name;
        std::function<QString()> url;
        QString inText;
        int code;
    };
    HttpsTestServer untrusted;
    // This server's certificate is not from the test authority, so the TLS handshake must fail.
    untrusted.UseUntrustedCertificate();
    ServeFile(untrusted, false);
    HttpsTestServer secondPartFails;
    secondPartFails.SetHandler([](const HttpRequest& request) {
        HttpResponse response;
        response.body = kFile;
        response.acceptRanges = true;
        const QByteArray range = request.headers.value("range");
        // Only a request for a range that does not start at 0 gets a 500, so the first part
        // succeeds and the whole download must still fail.
        if (!range.isEmpty() && !range.startsWith("bytes=0-")) {
            response.status = 500;
            response.body = "broken";
        }
        return response;
    });
    const Case cases[] = {
        {"not found", [&] { return server.Url(QStringLiteral("/missing.bin")); },
         QStringLiteral("404 Not Found"), 404},
        {"connection refused",
         [] { return QStringLiteral("https://127.0.0.1:%1/Setup.bin").arg(ClosedPort()); },
         QStringLiteral("refused"), QAbstractSocket::ConnectionRefusedError},
        {"untrusted certificate", [&] { return untrusted.Url(QStringLiteral("/Setup.bin")); },
         QStringLiteral("certificate"), QAbstractSocket::SslHandshakeFailedError},
        {"second part fails", [&] { return secondPartFails.Url(QStringLiteral("/Setup.bin")); },
         QStringLiteral("500 Internal Server Error"), 500},
    };
    ServeFile(server, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What lies at the local file before a failed transfer stays as it was.
        WriteFile(localFile, "previous");
        statuses.clear();
        errors.clear();
        codes.clear();
        downloader.SetURL(c.url());
        // Failures come through the error signal and the failed status; Start itself does not
        // throw.
        EXPECT_NO_THROW(downloader.Start());

        EXPECT_EQ(statuses, QList<ProcessStatus>({psProcess, psFailed}));
        ASSERT_EQ(errors.size(), 1);
        EXPECT_TRUE(errors[0].contains(c.inText)) << errors[0].toStdString();
        EXPECT_EQ(codes[0], c.code);
        // Errors().Text() holds the reported errors joined by line breaks; with one error it
        // equals that error.
        EXPECT_EQ(downloader.Errors().Text(), errors.join('\n'));
        EXPECT_EQ(ReadFile(localFile), "previous");
        EXPECT_TRUE(OtherFiles().isEmpty()) << OtherFiles().join(' ').toStdString();

        // The next Start clears the errors of the last.
        downloader.SetURL(server.Url(QStringLiteral("/Setup.bin")));
        downloader.Start();
        EXPECT_EQ(ReadFile(localFile), kFile);
        EXPECT_TRUE(downloader.Errors().Text().isEmpty());
    }
}

TEST_F(DownloaderTest, EndlessAnswerEndsAtTheSizeLimitWithMemoryBounded) {
    HttpsTestServer endless;
    HttpResponse response;
    response.bodyMode = HttpResponse::Body::Endless;
    endless.Route(QStringLiteral("/Setup.bin"), response);
    // On its own thread the server keeps sending while the test thread is blocked inside Start.
    endless.RunOnOwnThread();  // sends as fast as the network takes it
    // 48 MiB is 50331648 bytes, the limit the error text names as 48 MB.
    constexpr qint64 kLimit = qint64(48) * 1024 * 1024;
    downloader.SetMaxFileSize(kLimit);
    downloader.SetURL(endless.Url(QStringLiteral("/Setup.bin")));
    WriteFile(localFile, "previous");

    // A slow reader: what it has not taken yet must wait on the server's side, not here.
    const qint64 before = ResidentKiB();
    qint64 peak = before;
    int count = 0;
    onBlock = [&] {
        // Every 16th block samples the resident memory and sleeps 2 ms, so the reader falls behind
        // a sender that never stops.
        if (++count % 16 == 0) {
            peak = std::max(peak, ResidentKiB());
            QThread::usleep(2000);
        }
    };
    downloader.Start();

    EXPECT_EQ(statuses, QList<ProcessStatus>({psProcess, psFailed}));
    EXPECT_EQ(errors, QStringList({QStringLiteral("The file is larger than 48 MB")}));
    ASSERT_FALSE(bytesProceed.isEmpty());
    EXPECT_LE(bytesProceed.last(), kLimit);
    // The count stops within one 4096-byte block of the limit and never goes past it.
    EXPECT_GT(bytesProceed.last(), kLimit - 4096);
    if (test::kResidentMemoryIsMeaningful) {
        // The memory growth must stay under 32 MiB, 32*1024 KiB, while far more than that is
        // offered; this is checked only where resident memory can be measured.
        EXPECT_LT(peak - before, 32 * 1024) << "KiB more than before the transfer";
    }
    EXPECT_EQ(ReadFile(localFile), "previous");
    EXPECT_TRUE(OtherFiles().isEmpty()) << OtherFiles().join(' ').toStdString();
}

TEST_F(DownloaderTest, EndlessHeadersFailWithMemoryBounded) {
    HttpsTestServer endless;
    HttpResponse response;
    response.endlessHeaders = true;
    endless.Route(QStringLiteral("/Setup.bin"), response);
    endless.RunOnOwnThread();
    downloader.SetURL(endless.Url(QStringLiteral("/Setup.bin")));
    WriteFile(localFile, "previous");
    const qint64 before = ResidentKiB();
    qint64 peak = before;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { peak = std::max(peak, ResidentKiB()); });
    // The sampler fires every 5 ms from the event loop that runs while Start waits.
    sampler.start(5);
    downloader.Start();

    EXPECT_EQ(statuses, QList<ProcessStatus>({psProcess, psFailed}));
    EXPECT_EQ(errors,
              QStringList({QStringLiteral("The server's answer has headers longer than 64 KB")}));
    // Headers that never end must fail before any data block is reported.
    EXPECT_TRUE(blocks.isEmpty());
    if (test::kResidentMemoryIsMeaningful) {
        EXPECT_LT(peak - before, 32 * 1024) << "KiB more than before the transfer";
    }
    EXPECT_EQ(ReadFile(localFile), "previous");
    EXPECT_TRUE(OtherFiles().isEmpty()) << OtherFiles().join(' ').toStdString();
}

TEST_F(DownloaderTest, AnnouncedSizeOverTheLimitFailsBeforeTheData) {
    // The limit is 307322 bytes, one less than the file and under one MB, so the expected text
    // says 0 MB.
    downloader.SetMaxFileSize(kFile.size() - 1);
    for (const bool ranges : {true, false}) {
        SCOPED_TRACE(ranges ? "with ranges" : "without ranges");
        HttpsTestServer files;
        ServeFile(files, ranges);
        statuses.clear();
        errors.clear();
        blocks.clear();
        downloader.SetURL(files.Url(QStringLiteral("/Setup.bin")));
        downloader.Start();
        EXPECT_EQ(statuses, QList<ProcessStatus>({psProcess, psFailed}));
        EXPECT_EQ(errors, QStringList({QStringLiteral("The file is larger than 0 MB")}));
        EXPECT_TRUE(blocks.isEmpty());
        // The size is refused before anything is written, so the local file is never created.
        EXPECT_FALSE(QFile::exists(localFile));
        EXPECT_TRUE(OtherFiles().isEmpty()) << OtherFiles().join(' ').toStdString();
    }
}

// A body that stalls and an answer that never comes both fail after the 500 ms time-out with the
// same text.
TEST_F(DownloaderTest, ServerThatStopsAnsweringFailsWithTheTimeOutText) {
    HttpResponse stalled;
    stalled.body = kFile;
    stalled.bodyMode = HttpResponse::Body::Stalled;
    HttpResponse silent;
    silent.delayMs = 60000;
    const std::pair<const char*, HttpResponse> cases[] = {{"body never comes", stalled},
                                                          {"no answer at all", silent}};
    downloader.SetTimeoutMs(500);
    for (const auto& [name, response] : cases) {
        SCOPED_TRACE(name);
        HttpsTestServer files;
        files.Route(QStringLiteral("/Setup.bin"), response);
        statuses.clear();
        errors.clear();
        downloader.SetURL(files.Url(QStringLiteral("/Setup.bin")));
        downloader.Start();
        EXPECT_EQ(statuses, QList<ProcessStatus>({psProcess, psFailed}));
        EXPECT_EQ(errors, QStringList({QStringLiteral("The server did not answer in time")}));
        EXPECT_FALSE(QFile::exists(localFile));
        EXPECT_TRUE(OtherFiles().isEmpty()) << OtherFiles().join(' ').toStdString();
    }
}

TEST_F(DownloaderTest, SecondStartDuringATransferRaisesAndTheFirstCompletes) {
    HttpResponse response;
    response.body = kFile;
    response.acceptRanges = true;
    // The 300 ms delay keeps the first transfer in flight while the second Start is tried.
    response.delayMs = 300;
    server.Route(QStringLiteral("/Setup.bin"), response);
    downloader.SetURL(server.Url(QStringLiteral("/Setup.bin")));
    const QString otherFile = dir.filePath(QStringLiteral("Other.bin"));

    // As a second press of the update button: from the event loop while the first waits.
    QString raised;
    // A zero-delay timer fires from the event loop Start runs while it waits, as a second button
    // press would.
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(downloader.IsBusy());
        downloader.SetURL(server.Url(QStringLiteral("/other.bin")));
        downloader.SetLocalFile(otherFile);
        try {
            // This Start must throw, and the URL and file changed here must not redirect the
            // running transfer: only /Setup.bin is requested and Other.bin is never created.
            downloader.Start();
        } catch (const Error& e) {
            raised = e.Message();
        }
    });
    downloader.Start();

    EXPECT_EQ(raised, QStringLiteral("Operation is in progress"));
    EXPECT_EQ(statuses, QList<ProcessStatus>({psProcess, psSuccess}));
    EXPECT_EQ(ReadFile(localFile), kFile);
    EXPECT_FALSE(QFile::exists(otherFile));
    for (const HttpRequest& request : server.Requests()) {
        EXPECT_EQ(request.path, "/Setup.bin");
    }
    // Once Start has returned, the downloader is no longer busy.
    EXPECT_FALSE(downloader.IsBusy());
}

TEST_F(DownloaderTest, AHandlerThatWaitsHoldsTheOtherEventsBack) {
    ServeFile(server, true);
    downloader.SetURL(server.Url(QStringLiteral("/Setup.bin")));
    // Like a dialog: the handler runs an event loop of its own for a while, meanwhile the rest
    // of the file arrives.
    int waits = 0;
    // The first two blocks each run a nested 300 ms event loop; the events that arrive meanwhile
    // must wait and must not re-enter the handler.
    onBlock = [&] {
        if (waits++ < 2) {
            QEventLoop dialog;
            QTimer::singleShot(300, &dialog, &QEventLoop::quit);
            dialog.exec();
        }
    };
    downloader.Start();

    EXPECT_FALSE(reentered);
    EXPECT_EQ(ReadFile(localFile), kFile);
    EXPECT_EQ(statuses, QList<ProcessStatus>({psProcess, psSuccess}));
}

// A local file that cannot be created ends the transfer through the error signal before any
// request reaches the server.
TEST_F(DownloaderTest, ALocalFileThatCannotBeCreatedFailsBeforeAnyRequest) {
    ServeFile(server, true);
    downloader.SetURL(server.Url(QStringLiteral("/Setup.bin")));
    downloader.SetLocalFile(dir.filePath(QStringLiteral("missing/Setup.bin")));
    EXPECT_NO_THROW(downloader.Start());
    EXPECT_EQ(statuses, QList<ProcessStatus>({psProcess, psFailed}));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith(QStringLiteral("Cannot create the file")))
        << errors[0].toStdString();
    EXPECT_TRUE(server.Requests().isEmpty());
}

// An exception from a handler leaves Start, clears the busy state and leaves no local or temporary
// file.
TEST_F(DownloaderTest, AnExceptionFromAHandlerEndsTheTransfer) {
    ServeFile(server, true);
    downloader.SetURL(server.Url(QStringLiteral("/Setup.bin")));
    onBlock = [] { throw Error(QStringLiteral("from the handler")); };
    EXPECT_THROW(downloader.Start(), Error);
    EXPECT_FALSE(downloader.IsBusy());
    EXPECT_FALSE(QFile::exists(localFile));
    EXPECT_TRUE(OtherFiles().isEmpty()) << OtherFiles().join(' ').toStdString();

    // With the handler removed, the next Start must run the whole download normally.
    onBlock = nullptr;
    statuses.clear();
    downloader.Start();
    EXPECT_EQ(statuses, QList<ProcessStatus>({psProcess, psSuccess}));
    EXPECT_EQ(ReadFile(localFile), kFile);
}

// changed fires only on a real change: repeating the same URL adds nothing, setting the local file
// and then the folder adds two, and repeating the folder adds nothing.
TEST_F(DownloaderTest, SettingsRaiseChangedAndLocalFolderKeepsTheFileName) {
    int changes = 0;
    QObject::connect(&downloader, &Downloader::changed, [&] { ++changes; });

    downloader.SetURL(QStringLiteral("https://127.0.0.1/a.bin"));
    downloader.SetURL(QStringLiteral("https://127.0.0.1/a.bin"));
    EXPECT_EQ(changes, 1);
    downloader.SetLocalFile(QStringLiteral("/somewhere/else/Setup.exe"));
    downloader.SetLocalFolder(dir.path());
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(downloader.LocalFolder(), dir.path());
    // SetLocalFolder keeps the file name Setup.exe and moves it into the new folder.
    EXPECT_EQ(downloader.LocalFile(), dir.filePath(QStringLiteral("Setup.exe")));
    downloader.SetLocalFolder(dir.path());
    downloader.SetInternetAgent(QStringLiteral("agent"));
    EXPECT_EQ(changes, 4);
}

TEST_F(DownloaderTest, StartWithoutAnAddressCannotBegin) {
    // Start without a URL throws before any status is sent, and the downloader stays idle.
    EXPECT_THROW(downloader.Start(), Error);
    EXPECT_TRUE(statuses.isEmpty());
    EXPECT_FALSE(downloader.IsBusy());
}

}  // namespace
}  // namespace kestrano
