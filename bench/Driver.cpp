// Runs the compression job over PDF files, the way the drop window does (a task named
// "PDFOptimize" with the parameters "Source" and "Dest", watched by a monitor), and prints one
// JSON object per file on its own line:
//   {"source": ..., "dest": ..., "messages": [{"id": 0, "text": ...}, ...],
//    "written": true when the output file's message came, "bytes_in": ..., "bytes_out": ...,
//    "seconds": ...}
// Usage: kestrano-driver [--out FOLDER] PDF-or-folder...
// A folder stands for the PDF files below it. Without --out each output goes beside its
// source with "_NEW" before the extension. Exit code 0 when every output was written, 1 when
// some was not, 2 for a usage error.
#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>

#include "core/ClientRoutines.h"
#include "core/PdfOptimize.h"
#include "platform/Error.h"
#include "platform/Task.h"

namespace {

using namespace kestrano;

// Runs one job to its end and describes it.
QJsonObject Convert(const QString& source, const QString& dest) {
    QJsonArray messages;
    bool written = false;
    QEventLoop loop;
    TaskMonitor monitor;
    QObject::connect(
        &monitor, &TaskMonitor::taskMessage, [&](const TaskControlPtr&, const TaskMessage& msg) {
            messages.append(QJsonObject{{"id", int(msg.MsgID)}, {"text", msg.MsgData}});
            written |= msg.MsgID == jmOutputFile;
        });
    QObject::connect(&monitor, &TaskMonitor::taskTerminated, &loop, &QEventLoop::quit);

    QElapsedTimer timer;
    timer.start();
    CreateTask(RunPDFOptimizeTask, "PDFOptimize")
        ->MonitorWith(monitor)
        .SetParameter("Source", source)
        .SetParameter("Dest", dest)
        .Run();
    loop.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;

    return QJsonObject{{"source", source},
                       {"dest", dest},
                       {"messages", messages},
                       {"written", written},
                       {"bytes_in", QFileInfo(source).size()},
                       {"bytes_out", written ? QFileInfo(dest).size() : 0},
                       {"seconds", seconds}};
}

// The files that the arguments stand for, in order; a folder's PDF files sorted by path.
QStringList SourceFiles(const QStringList& arguments) {
    QStringList files;
    for (const QString& argument : arguments) {
        if (!QFileInfo(argument).isDir()) {
            files << argument;
            continue;
        }
        QStringList found;
        QDirIterator it(argument, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            if (HasFileExt(".PDF", file)) {
                found << file;
            }
        }
        std::sort(found.begin(), found.end());
        files << found;
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    QString outFolder;
    if (arguments.size() >= 2 && arguments[0] == "--out") {
        outFolder = arguments[1];
        arguments = arguments.mid(2);
    }
    if (arguments.isEmpty() || arguments[0].startsWith("--")) {
        std::fputs("usage: kestrano-driver [--out FOLDER] PDF-or-folder...\n", stderr);
        return 2;
    }

    bool allWritten = true;
    for (const QString& source : SourceFiles(arguments)) {
        const QString absolute = QFileInfo(source).absoluteFilePath();
        const QString dest = outFolder.isEmpty()
                                 ? InsertFileNameSuffix(absolute, "_NEW")
                                 : QFileInfo(outFolder).absoluteFilePath() + PathDelimiter() +
                                       InsertFileNameSuffix(ExtractFileName(absolute), "_NEW");
        const QJsonObject result = Convert(absolute, dest);
        allWritten &= result["written"].toBool();
        std::fputs(QJsonDocument(result).toJson(QJsonDocument::Compact).append('\n').constData(),
                   stdout);
        std::fflush(stdout);
    }
    WaitForAllTasks();
    return allWritten ? 0 : 1;
}
