#include "logos/LogoDownloader.h"

#include "shell/ApiServer.h"

#include <QDebug>
#include <QDir>
#include <QImage>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QUrl>

LogoDownloader::LogoDownloader(const QString &logoName, QObject *parent)
    : QObject(parent), logoName(logoName)
{
    if (!needsDownload())
        return;
    connect(&manager, &QNetworkAccessManager::finished, this, &LogoDownloader::logoDownloaded);
    const QUrl url(ApiServer::logosBaseUrl() + logoName, QUrl::TolerantMode);
    manager.get(QNetworkRequest(url));
}

LogoDownloader::~LogoDownloader() = default;

bool LogoDownloader::needsDownload() const
{
    return !logoName.contains(QLatin1String("nothing.png"));
}

QString LogoDownloader::savePath(const QString &logoName)
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QDir::separator() + logoName;
}

void LogoDownloader::doFinish()
{
    deleteLater();
}

void LogoDownloader::logoDownloaded(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        qDebug() << "Cannot download logo because of an unknown error";
        reply->deleteLater();
        doFinish();
        return;
    }
    bool isInteger = false;
    if (status.toInt(&isInteger) != 200 || !isInteger) {
        const QString reason =
            reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        qDebug() << "Cannot download logo:" << reason;
        reply->deleteLater();
        doFinish();
        return;
    }

    qDebug() << "Logo downloaded:" << logoName;
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    const QImage picture = QImage::fromData(body);
    const QString path = savePath(logoName);
    qDebug() << logoName << "will be saved to:" << path;
    picture.save(path, nullptr, -1);
    emit finished();
}
