/*
 * Fetches one https address into localFile_ with GET requests, following redirects that stay on
 * https. Fetch drives an HttpExchange through a local event loop that its changed signal wakes,
 * and gathers the body up to TransferredDataLimit. Request, status and redirect failures raise
 * kestrano::Error, while failures to create or write the file are sent through the error signal.
 * running_ counts the Get calls in progress.
 */
#include "platform/HttpClient.h"

#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QScopeGuard>
#include <QUrl>

#include "platform/Error.h"
#include "platform/HttpExchange.h"
#include "platform/Tls.h"

namespace kestrano {

namespace {

// A redirect is followed while redirects is 0 to 4; a sixth redirect answer throws "Too many
// redirects".
constexpr int kMaxRedirects = 5;

struct Answer {
    int status = 0;
    QString serverAnswerText;
    QByteArray location;
    QByteArray body;
};

// Sends one GET request and reads its answer; raises kestrano::Error when it fails.
Answer Fetch(const QUrl& address, const QString& userAgent) {
    QList<QPair<QByteArray, QByteArray>> headers{{"Accept-Encoding", "identity"}};
    if (!userAgent.isEmpty()) {
        headers.append({"User-Agent", userAgent.toUtf8()});
    }
    HttpExchange exchange(address, "GET", headers, kTransferTimeoutMs);
    QEventLoop loop;
    bool woken = false;
    // The flag keeps a change that arrives outside loop.exec from being lost: the next pass then
    // skips exec.
    QObject::connect(&exchange, &HttpExchange::changed, &loop, [&] {
        woken = true;
        loop.quit();
    });
    Answer answer;
    while (true) {
        // Drains before checking Finished, so data that arrives together with the end is kept.
        while (exchange.BytesAvailable() > 0) {
            answer.body += exchange.Read(exchange.BytesAvailable());
            // Checked after each append, so the body can pass the limit by one read before this
            // throws.
            if (answer.body.size() > HttpClient::TransferredDataLimit) {
                throw Error(QStringLiteral("The answer is longer than %1 bytes")
                                .arg(HttpClient::TransferredDataLimit));
            }
        }
        if (exchange.Finished()) {
            break;
        }
        if (!woken) {
            loop.exec();
        }
        woken = false;
    }
    if (exchange.Failed()) {
        throw Error(exchange.ErrorText());
    }
    answer.status = exchange.Status();
    answer.serverAnswerText = exchange.ServerAnswerText();
    answer.location = exchange.Header("location");
    return answer;
}

bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpClient::HttpClient(QObject* parent) : QObject(parent) {}

// The name before '=' is trimmed and compared without case; the value is kept untrimmed. For
// example, "useragent= Foo" stores " Foo" and returns an empty text, while "UserAgent" with no '='
// returns the current agent.
QString HttpClient::Config(const QString& setting) {
    const qsizetype equals = setting.indexOf(QLatin1Char('='));
    const QString name = setting.left(equals).trimmed();
    if (name.compare(QLatin1String("UserAgent"), Qt::CaseInsensitive) != 0) {
        throw Error(QStringLiteral("Unknown configuration setting: %1").arg(name));
    }
    if (equals < 0) {
        return userAgent_;
    }
    userAgent_ = setting.mid(equals + 1);
    return QString();
}

void HttpClient::Get(const QString& url) {
    const QString path = localFile_;
    // Removed first, so no older file remains after a failure and Store's NewOnly open can create
    // it.
    QFile::remove(path);
    QUrl address(url);
    if (!address.isValid() || address.scheme() != QLatin1String("https") ||
        address.host().isEmpty()) {
        throw Error(QStringLiteral("Only https addresses can be fetched: %1").arg(url));
    }

    ++running_;
    // Decrements running_ on return and also when an Error is thrown.
    const auto idleAgain = qScopeGuard([this] { --running_; });
    for (int redirects = 0;; ++redirects) {
        const Answer answer = Fetch(address, userAgent_);
        // A redirect status without a Location falls through to the status check and throws the
        // server's answer text.
        if (IsRedirect(answer.status) && !answer.location.isEmpty()) {
            // A relative Location is resolved against the current address.
            const QUrl next = address.resolved(QUrl::fromEncoded(answer.location));
            if (next.scheme() != QLatin1String("https") || next.host().isEmpty()) {
                throw Error(QStringLiteral("Redirect to an address other than https refused: %1")
                                .arg(next.toString()));
            }
            if (redirects >= kMaxRedirects) {
                throw Error(QStringLiteral("Too many redirects"));
            }
            address = next;
            continue;
        }
        if (answer.status >= 300) {
            throw Error(answer.serverAnswerText);
        }
        // An empty body creates no file, so the path stays absent.
        if (!answer.body.isEmpty()) {
            Store(path, answer.body);
        }
        return;
    }
}

void HttpClient::Store(const QString& path, const QByteArray& body) {
    QFile file(path);
    // NewOnly fails when the file already exists again; the file is created readable and writable
    // by its owner only.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        emit error(static_cast<int>(file.error()),
                   QStringLiteral("Cannot create %1: %2").arg(path, file.errorString()));
        return;
    }
    if (file.write(body) != body.size() || !file.flush()) {
        const int code = static_cast<int>(file.error());
        const QString description =
            QStringLiteral("Cannot write %1: %2").arg(path, file.errorString());
        // Closed before removal so the partly written file is deleted.
        file.close();
        file.remove();
        emit error(code, description);
    }
}

}  // namespace kestrano
