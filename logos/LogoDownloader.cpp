/*
 * Takes one logo from its address to a file on disk. Construction puts the object in the thread's
 * queue, `start` sends the request, and the reply's end leads to logoDownloaded. A failed transfer
 * schedules the object's deletion without emitting `finished`; a complete 200 answer goes through
 * saveLogo and then emits it, whether or not a file was written.
 */
#include "logos/LogoDownloader.h"

#include "logos/LogoDownloadQueue.h"
#include "shell/ApiServer.h"

#include <QBuffer>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

Q_LOGGING_CATEGORY(lcLogos, "perlane.logos")

LogoDownloader::LogoDownloader(const QString &logoName, QObject *parent)
    : QObject(parent), logoName(logoName)
{
    if (needsDownload())
        LogoDownloadQueue::forCurrentThread()->enqueue(this);
}

LogoDownloader::~LogoDownloader() = default;

bool LogoDownloader::needsDownload() const
{
    // A match anywhere in the name counts, so a name with text before "nothing.png" is not queued
    // either.
    return !logoName.contains(QLatin1String("nothing.png"));
}

QString LogoDownloader::savePath(const QString &logoName)
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QDir::separator() + logoName;
}

bool LogoDownloader::isTooLarge(const QSize &pictureSize)
{
    // The cast comes before the product: 65536 by 65536 would overflow an int. Exactly 4096 by
    // 4096 is still accepted.
    return qint64(pictureSize.width()) * pictureSize.height() > maxPixels;
}

QNetworkReply *LogoDownloader::start(QNetworkAccessManager &manager, int transferTimeoutMs)
{
    QNetworkRequest request(QUrl(ApiServer::logosBaseUrl() + logoName, QUrl::TolerantMode));
    // A transfer that receives nothing for this long ends like a failed one.
    request.setTransferTimeout(transferTimeoutMs);
    QNetworkReply *reply = manager.get(request);
    // With `this` as context, the connection ends with the downloader, so a late reply cannot call
    // into a deleted object.
    connect(reply, &QNetworkReply::finished, this, [this, reply] { logoDownloaded(reply); });
    return reply;
}

void LogoDownloader::doFinish()
{
    deleteLater();
}

void LogoDownloader::logoDownloaded(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Without a status no HTTP answer arrived at all, as when the host cannot be reached.
    if (!status.isValid()) {
        qDebug() << "Cannot download logo because of an unknown error";
        doFinish();
        return;
    }
    bool isInteger = false;
    if (status.toInt(&isInteger) != 200 || !isInteger) {
        const QString reason =
            reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        qDebug() << "Cannot download logo:" << reason;
        doFinish();
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        // A 200 whose body broke off: a cut picture must not be kept.
        qCWarning(lcLogos) << "Logo download broke off, nothing saved:" << logoName
                           << reply->errorString();
        doFinish();
        return;
    }

    qDebug() << "Logo downloaded:" << logoName;
    saveLogo(reply->readAll());
    emit finished();
}

void LogoDownloader::saveLogo(const QByteArray &body)
{
    QBuffer buffer;
    buffer.setData(body);
    QImageReader reader(&buffer);
    // The size comes from the picture's header, before any pixel is decoded. An unreadable body
    // reports -1 by -1, whose product 1 passes here; the read then returns a null picture and
    // nothing is saved.
    const bool tooLarge = isTooLarge(reader.size());
    const QImage picture = tooLarge ? QImage() : reader.read();
    const QString path = savePath(logoName);
    qDebug() << logoName << "will be saved to:" << path;
    if (tooLarge) {
        qCWarning(lcLogos) << "Logo refused, its picture is too large:" << logoName
                           << reader.size();
        return;
    }
    if (picture.isNull())
        return;

    // Written whole beside the final file, then moved into place: a logo file
    // is either complete or absent, even if the program stops mid-write.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // The format comes from the final name, "A.PNG" giving "png", because the writer is handed an
    // open device rather than a file name.
    QImageWriter writer(&file, QFileInfo(path).suffix().toLower().toLatin1());
    // Without `commit`, QSaveFile drops its temporary file and leaves an earlier logo as it was.
    if (writer.write(picture))
        file.commit();
}
