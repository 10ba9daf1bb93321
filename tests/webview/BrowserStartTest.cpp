// The program runs no part of the browser engine until the sponsor window navigates: the engine
// library is not mapped and no engine process runs. The resident memory of the test program and
// of the engine's processes, before and with the page shown, goes to the test's output.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QMap>

#include "SponsorWindowFixture.h"
#include "support/HttpsTestServer.h"
#include "support/TestSupport.h"

namespace kestrano::test {

namespace {

bool EngineLibraryMapped() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngineCore");
}

struct Process {
    QString pid;
    QString name;
};

// The processes started by this one, directly or through others.
QList<Process> Descendants() {
    QMap<QString, QString> parentOf, nameOf;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('(');
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        if (open > 0 && close > open && rest.size() > 1) {
            parentOf[pid] = QString::fromLatin1(rest[1]);
            nameOf[pid] = QString::fromUtf8(line.mid(open + 1, close - open - 1));
        }
    }
    QList<Process> found;
    QStringList parents{QString::number(getpid())};
    while (!parents.isEmpty()) {
        const QString parent = parents.takeFirst();
        for (auto it = parentOf.begin(); it != parentOf.end(); ++it) {
            if (it.value() == parent) {
                found << Process{it.key(), nameOf[it.key()]};
                parents << it.key();
            }
        }
    }
    return found;
}

bool AnyEngineProcess(const QList<Process>& processes) {
    return std::any_of(processes.begin(), processes.end(), [](const Process& p) {
        return p.name.startsWith(QLatin1String("QtWebEngine"));
    });
}

qint64 TotalResidentKiB(const QList<Process>& processes) {
    qint64 total = 0;
    for (const Process& p : processes) {
        total += ResidentKiB(p.pid);
    }
    return total;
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
    EXPECT_FALSE(AnyEngineProcess(Descendants()));
    const qint64 before = ResidentKiB(QStringLiteral("self"));

    bool mappedWhileShown = false;
    QList<Process> processesWhileShown;
    qint64 after = -1;
    qint64 engineProcesses = -1;
    const int result = ShowWhile(server.Url(QStringLiteral("/news.html")), [&] {
        ASSERT_TRUE(WaitForNavigations(1));
        mappedWhileShown = EngineLibraryMapped();
        processesWhileShown = Descendants();
        after = ResidentKiB(QStringLiteral("self"));
        engineProcesses = TotalResidentKiB(processesWhileShown);
        CloseByButton();
    });

    EXPECT_EQ(result, mrOk);
    EXPECT_TRUE(mappedWhileShown);
    EXPECT_TRUE(AnyEngineProcess(processesWhileShown));
    std::printf(
        "resident memory: program %lld KiB before the first navigation, %lld KiB with the page "
        "shown; %lld KiB more in %lld engine processes\n",
        static_cast<long long>(before), static_cast<long long>(after),
        static_cast<long long>(engineProcesses),
        static_cast<long long>(processesWhileShown.size()));
}

// The program file itself does not need the browser engine's libraries.
TEST(ProgramFile, DoesNotLinkTheBrowserEngine) {
    QString dynamicSection;
    ASSERT_EQ(RunProgram(QStringLiteral("readelf"),
                         {QStringLiteral("-d"), QStringLiteral(KESTRANO_BIN_DIR "/kestrano64")},
                         &dynamicSection),
              0);
    EXPECT_TRUE(dynamicSection.contains(QLatin1String("libQt6Widgets")));
    EXPECT_FALSE(dynamicSection.contains(QLatin1String("WebEngine")));
}

}  // namespace kestrano::test
