#include "platform/Downloader.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>
#include <algorithm>
#include <memory>
#include <vector>

#include "platform/Error.h"
#include "platform/HttpExchange.h"
#include "platform/Tls.h"

namespace kestrano {

// One run of Start. The network's signals only wake the wait; all reading, writing and every
// event happen here, on Start's own stack, so the events reach the handlers one at a time and a
// handler that opens a dialog holds the transfer up until it returns.
struct Downloader::Transfer {
    struct Part {
        HttpExchange* reply = nullptr;
        bool ranged = false;
        qint64 start = 0;
        qint64 length = -1;  // -1 while unknown
        qint64 received = 0;
        bool accepted = false;  // the answer's status and headers were checked
        bool done = false;
    };

    Downloader& d;
    // The settings as they were at the start: a change during the transfer is not its concern.
    const QUrl url;
    const QByteArray agent;
    QEventLoop loop;
    bool woken = false;
    QSaveFile file;
    ResourceStateList state;
    QElapsedTimer dataTimer;
    std::vector<Part> parts;
    // Last, so they go first: their signals must not reach what is gone.
    std::vector<std::unique_ptr<HttpExchange>> exchanges;

    explicit Transfer(Downloader& downloader)
        : d(downloader),
          url(downloader.url_),
          agent(downloader.agent_.toUtf8()),
          file(downloader.localFile_) {}

    bool Fail(const QString& text, int code) {
        d.AddError(text, code);
        return false;
    }

    bool TooLarge() {
        return Fail(QStringLiteral("The file is larger than %1 MB").arg(d.maxFileSize_ >> 20), 0);
    }

    HttpExchange* Send(const QByteArray& method, const QByteArray& range = {}) {
        // No content coding: lengths and ranges then count the file's own bytes.
        QList<QPair<QByteArray, QByteArray>> headers{{"Accept-Encoding", "identity"}};
        if (!agent.isEmpty()) {
            headers.append({"User-Agent", agent});
        }
        if (!range.isEmpty()) {
            headers.append({"Range", "bytes=" + range});
        }
        exchanges.push_back(std::make_unique<HttpExchange>(url, method, headers, d.timeoutMs_));
        HttpExchange* reply = exchanges.back().get();
        QObject::connect(reply, &HttpExchange::changed, &loop, [this] {
            woken = true;
            loop.quit();
        });
        return reply;
    }

    // Returns at once when something happened since the last wait, else handles the
    // application's events until a reply has news.
    void Wait() {
        if (!woken) {
            loop.exec();
        }
        woken = false;
    }

    bool Run() {
        if (!file.open(QIODevice::WriteOnly)) {
            return Fail(QStringLiteral("Cannot create the file \"%1\": %2")
                            .arg(QDir::toNativeSeparators(file.fileName()), file.errorString()),
                        file.error());
        }
        if (!SendParts()) {
            return false;
        }
        while (true) {
            for (Part& part : parts) {
                if (!Read(part)) {
                    return false;
                }
            }
            if (std::all_of(parts.begin(), parts.end(), [](const Part& p) { return p.done; })) {
                break;
            }
            Wait();
        }
        if (!file.commit()) {
            return Fail(QStringLiteral("Cannot write the file \"%1\": %2")
                            .arg(QDir::toNativeSeparators(file.fileName()), file.errorString()),
                        file.error());
        }
        return true;
    }

    // Asks for the file's size and whether the server sends parts; then requests the file as up
    // to ThreadCount parts of at least BatchSize bytes, or as a whole.
    bool SendParts() {
        HttpExchange* probe = Send("HEAD");
        while (!probe->Finished()) {
            Wait();
        }
        if (!probe->HeadersDone()) {
            return Fail(probe->ErrorText(), probe->ErrorCode());
        }
        // Any answer of the server other than the file's size with ranges: one plain request,
        // whose answer tells what went wrong.
        qint64 size = -1;
        if (probe->Status() == 200 && probe->Header("accept-ranges").contains("bytes") &&
            probe->ContentLength()) {
            size = *probe->ContentLength();
            if (size > d.maxFileSize_) {
                return TooLarge();
            }
        }
        const qint64 count = std::clamp<qint64>(size / d.batchSize_, 1, d.threadCount_);
        dataTimer.start();
        if (count < 2) {
            parts.push_back({.reply = Send("GET")});
            return true;
        }
        const qint64 partSize = (size + count - 1) / count;
        for (qint64 start = 0; start < size; start += partSize) {
            const qint64 length = std::min(partSize, size - start);
            const QByteArray range =
                QByteArray::number(start) + '-' + QByteArray::number(start + length - 1);
            parts.push_back(
                {.reply = Send("GET", range), .ranged = true, .start = start, .length = length});
        }
        return true;
    }

    // Checks the answer's status line and headers once they are there.
    bool Accept(Part& part) {
        HttpExchange* reply = part.reply;
        if (!reply->HeadersDone()) {
            return Fail(reply->ErrorText(), reply->ErrorCode());
        }
        const int code = reply->Status();
        if (code < 200 || code >= 300) {
            return Fail(reply->ServerAnswerText(), code);
        }
        if (part.ranged) {
            static const QRegularExpression contentRange(QStringLiteral("^bytes (\\d+)-(\\d+)/"));
            const QRegularExpressionMatch m =
                contentRange.match(QString::fromLatin1(reply->Header("content-range")));
            if (code != 206 || !m.hasMatch() || m.captured(1).toLongLong() != part.start ||
                m.captured(2).toLongLong() != part.start + part.length - 1) {
                return Fail(
                    QStringLiteral("The server did not send the requested part of the file"), code);
            }
        } else {
            part.length = reply->ContentLength().value_or(-1);
            if (part.length > d.maxFileSize_) {
                return TooLarge();
            }
        }
        part.accepted = true;
        return true;
    }

    // Writes what has arrived for the part, one event per block, and notes its end.
    bool Read(Part& part) {
        HttpExchange* reply = part.reply;
        if (part.done || (!part.accepted && !reply->Finished() && !reply->HeadersDone())) {
            return true;
        }
        if (!part.accepted && !Accept(part)) {
            return false;
        }
        while (reply->BytesAvailable() > 0) {
            const QByteArray block = reply->Read(d.batchSize_);
            if (part.length >= 0 && part.received + block.size() > part.length) {
                return Fail(QStringLiteral("The server sent more data than announced"), 0);
            }
            if (state.BytesProceed + block.size() > d.maxFileSize_) {
                return TooLarge();
            }
            if (!file.seek(part.start + part.received) || file.write(block) != block.size()) {
                return Fail(QStringLiteral("Cannot write the file \"%1\": %2")
                                .arg(QDir::toNativeSeparators(file.fileName()), file.errorString()),
                            file.error());
            }
            part.received += block.size();
            state.BytesProceed += block.size();
            const qint64 ns = dataTimer.nsecsElapsed();
            state.Speed = ns > 0 ? double(state.BytesProceed) * 1e9 / double(ns) : 0.0;
            const ResourceStateItem item{&state, part.start, part.received};
            emit d.dataItemProceed(item, block);
        }
        if (!reply->Finished()) {
            return true;
        }
        if (reply->Failed()) {
            return Fail(reply->ErrorText(), reply->ErrorCode());
        }
        if (part.length >= 0 && part.received != part.length) {
            return Fail(QStringLiteral("The connection ended before the whole file had arrived"),
                        0);
        }
        part.done = true;
        return true;
    }
};

Downloader::Downloader(QObject* parent) : QObject(parent) {}

Downloader::~Downloader() = default;

template <typename T>
void Downloader::ChangeSetting(T& setting, const T& value) {
    if (setting != value) {
        setting = value;
        emit changed();
    }
}

void Downloader::SetURL(const QString& url) {
    ChangeSetting(url_, url);
}

void Downloader::SetLocalFile(const QString& localFile) {
    ChangeSetting(localFile_, localFile);
}

void Downloader::SetLocalFolder(const QString& localFolder) {
    const QString localFile = localFile_.isEmpty()
                                  ? localFile_
                                  : QDir(localFolder).filePath(QFileInfo(localFile_).fileName());
    if (localFolder != localFolder_ || localFile != localFile_) {
        localFolder_ = localFolder;
        localFile_ = localFile;
        emit changed();
    }
}

void Downloader::SetInternetAgent(const QString& agent) {
    ChangeSetting(agent_, agent);
}

void Downloader::SetBatchSize(int batchSize) {
    ChangeSetting(batchSize_, std::max(batchSize, 1));
}

void Downloader::SetThreadCount(int threadCount) {
    ChangeSetting(threadCount_, std::max(threadCount, 1));
}

void Downloader::SetMaxFileSize(qint64 maxFileSize) {
    ChangeSetting(maxFileSize_, std::max<qint64>(maxFileSize, 0));
}

void Downloader::SetTimeoutMs(int timeoutMs) {
    ChangeSetting(timeoutMs_, std::max(timeoutMs, 1));
}

void Downloader::SetStatus(ProcessStatus status) {
    if (status_ != status) {
        status_ = status;
        emit statusChanged(status);
    }
}

void Downloader::AddError(const QString& text, int code) {
    errors_.items_.append(text);
    emit error(text, code);
}

void Downloader::Start() {
    if (busy_) {
        throw Error(QStringLiteral("Operation is in progress"));
    }
    if (url_.isEmpty()) {
        throw Error(QStringLiteral("The address to download is empty"));
    }
    if (localFile_.isEmpty()) {
        throw Error(QStringLiteral("The local file is not set"));
    }
    errors_.items_.clear();
    busy_ = true;
    struct BusyGuard {
        bool& busy;
        ~BusyGuard() { busy = false; }
    } guard{busy_};
    SetStatus(psProcess);
    bool success = false;
    try {
        success = Transfer(*this).Run();
    } catch (...) {
        status_ = psTerminated;  // no event: the handlers are what failed
        throw;
    }
    SetStatus(success ? psSuccess : psFailed);
}

}  // namespace kestrano
