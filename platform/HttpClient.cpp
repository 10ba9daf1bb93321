#include "platform/HttpClient.h"

#include "platform/Error.h"
#include "platform/Tls.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QUrl>

namespace kestrano {

HttpClient::HttpClient(QObject* parent)
    : QObject(parent), network_(new QNetworkAccessManager(this)) {
    network_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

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
    QFile::remove(path);
    const QUrl address(url);
    if (!address.isValid() || address.scheme() != QLatin1String("https")) {
        throw Error(QStringLiteral("Only https addresses can be fetched: %1").arg(url));
    }

    const QNetworkRequest request = WebRequest(address, userAgent_);

    ++running_;
    const auto idleAgain = qScopeGuard([this] { --running_; });
    QNetworkReply* reply = network_->get(request);
    reply->setReadBufferSize(kReplyReadBufferSize);
    const auto release = qScopeGuard([reply] { reply->deleteLater(); });
    QByteArray body;
    bool tooLong = false;
    QEventLoop loop;
    connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        body += reply->readAll();
        if (body.size() > TransferredDataLimit) {
            tooLong = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) {
        loop.exec();
    }

    if (tooLong) {
        throw Error(QStringLiteral("The answer is longer than %1 bytes").arg(TransferredDataLimit));
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 400) {
        throw Error(ServerAnswerText(*reply));
    }
    if (reply->error() != QNetworkReply::NoError) {
        throw Error(FailedReplyText(*reply));
    }
    body += reply->readAll();
    if (body.size() > TransferredDataLimit) {
        throw Error(QStringLiteral("The answer is longer than %1 bytes").arg(TransferredDataLimit));
    }
    if (!body.isEmpty()) {
        Store(path, body);
    }
}

void HttpClient::Store(const QString& path, const QByteArray& body) {
    QFile file(path);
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
        file.close();
        file.remove();
        emit error(code, description);
    }
}

}  // namespace kestrano
