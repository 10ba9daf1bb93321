// The program runs no part of the browser engine until the sponsor window navigates: the engine
// library is not mapped and no engine process runs; the resident memory before and after is
// recorded in the test's output.
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "SponsorWindowFixture.h"
#include "support/HttpsTestServer.h"
#include "support/TestSupport.h"

namespace kestrano::test {

namespace {

bool EngineLibraryMapped() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngineCore");
}

// The names of this process's child processes.
QStringList ChildProcesses() {
    QStringList names;
    const QString self = QString::number(getpid());
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        if (close > 0 && rest.size() > 1 && rest[1] == self.toLatin1()) {
            names << QString::fromUtf8(
                line.mid(line.indexOf('(') + 1, close - line.indexOf('(') - 1));
        }
    }
    return names;
}

qint64 ResidentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

bool HasEngineProcess(const QStringList& children) {
    return std::any_of(children.begin(), children.end(),
                       [](const QString& name) { return name.startsWith("QtWebEngine"); });
}

}  // namespace

using BrowserStart = SponsorWindowTest;

TEST_F(BrowserStart, EngineStartsOnlyWithTheFirstNavigation) {
    HttpsTestServer server(HttpsTestServer::Scheme::Http);
    HttpResponse page;
    page.body = "<html>news</html>";
    server.Route(QStringLiteral("/news.html"), page);

    // The window exists, as it does from the program's start on.
    EXPECT_FALSE(EngineLibraryMapped());
    EXPECT_FALSE(HasEngineProcess(ChildProcesses()));
    const qint64 before = ResidentKiB();

    bool mappedWhileShown = false;
    QStringList childrenWhileShown;
    qint64 after = -1;
    const int result = ShowWhile(server.Url(QStringLiteral("/news.html")), [&] {
        ASSERT_TRUE(WaitForNavigations(1));
        mappedWhileShown = EngineLibraryMapped();
        childrenWhileShown = ChildProcesses();
        after = ResidentKiB();
        CloseByButton();
    });

    EXPECT_EQ(result, 1);
    EXPECT_TRUE(mappedWhileShown);
    EXPECT_TRUE(HasEngineProcess(childrenWhileShown))
        << childrenWhileShown.join(u' ').toStdString();
    RecordProperty("resident_kib_before_navigation", std::to_string(before));
    RecordProperty("resident_kib_with_page_shown", std::to_string(after));
    std::printf(
        "resident memory: %lld KiB before the first navigation, %lld KiB with the page "
        "shown\n",
        static_cast<long long>(before), static_cast<long long>(after));
}

}  // namespace kestrano::test
