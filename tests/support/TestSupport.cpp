/*
 * Free helpers for tests: WaitUntil pumps the event loop while polling a condition, RunProgram
 * runs a child through QProcess and the qpdf check builds on it, and ResidentKiB reads /proc. The
 * file helpers read and write whole files, and the folder listing goes through POSIX readdir so
 * names keep their raw bytes.
 */
#include "support/TestSupport.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <algorithm>

namespace kestrano::test {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // The timeout is checked only after done() was false, so done() runs at least once, and a
        // timeout returns false without a last check.
        if (timer.elapsed() > timeout.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

int RunProgram(const QString& program, const QStringList& arguments, QString* output,
               std::chrono::milliseconds timeout) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // A program that cannot start or does not finish in time is killed and reaped, and gives -1.
    if (!process.waitForStarted() || !process.waitForFinished(static_cast<int>(timeout.count()))) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output) {
        *output = QString::fromUtf8(process.readAll());
    }
    // A crash also gives -1 instead of an exit code.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

qint64 ResidentKiB(const QString& pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            // A line such as "VmRSS:    12345 kB" becomes "12345 kB" after the label, and its
            // first field gives 12345.
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return 0;
}

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteFile(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions) {
    QFile file(path);
    // A failing ASSERT here returns from WriteFile only; the calling test goes on but is marked
    // failed.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(data), data.size()) << path.toStdString();
    file.close();
    if (permissions) {
        file.setPermissions(permissions);
    }
}

QByteArrayList NamesIn(const QByteArray& folder) {
    QByteArrayList names;
    if (DIR* list = opendir(folder.constData())) {
        while (const dirent* entry = readdir(list)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..") {
                names.append(name);
            }
        }
        closedir(list);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool QpdfCheckPasses(const QString& path, QString* output) {
    QString report;
    // Any exit code but 0 counts as a failed check, including -1 when qpdf could not run.
    const bool sound = RunProgram("qpdf", {"--check", path}, &report) == 0;
    if (output != nullptr) {
        *output = report;
    } else if (!sound) {
        qWarning("qpdf --check %s: %s", qPrintable(path), qPrintable(report));
    }
    return sound;
}

}  // namespace kestrano::test
