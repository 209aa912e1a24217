/*
 * Turns an answer from the logo server into a picture file encoded anew. The constructor queues
 * the object; the queue later calls start, and the end of the transfer reaches logoDownloaded,
 * which either drops the answer or passes it to saveLogo. Failed transfers end in doFinish without
 * a signal, whereas finished() follows even a picture that saveLogo refused, and its receiver is
 * left to call doFinish, which deletes the object.
 */
#include "logos/LogoDownloader.h"

#include "logos/LogoDownloadQueue.h"
#include "net/BoundedDownload.h"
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
    return !logoName.contains(QLatin1String("nothing.png"));
}

QString LogoDownloader::savePath(const QString &logoName)
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QDir::separator() + logoName;
}

bool LogoDownloader::isTooLarge(const QSize &pictureSize)
{
    // Widened before multiplying: 65535 by 65535 would overflow an int. Exactly 4096 by 4096 still
    // passes.
    return qint64(pictureSize.width()) * pictureSize.height() > maxPixels;
}

QSize LogoDownloader::decodedSize(const QByteArray &head, const QSize &announced)
{
    // GIF's header: "GIF87a" or "GIF89a", then the logical screen's width and
    // height, little-endian; the decoder allocates the whole screen.
    if (head.size() < 10 || !(head.startsWith("GIF87a") || head.startsWith("GIF89a")))
        return announced;
    // Bytes 0x20 0x03 give 0x20 | 0x300, which is 800; quint8 keeps bytes from 0x80 up from
    // turning negative where char is signed.
    const auto word = [&head](int at) {
        return quint8(head.at(at)) | quint8(head.at(at + 1)) << 8;
    };
    return announced.expandedTo(QSize(word(6), word(8)));
}

void LogoDownloader::start(BoundedDownload &download, QNetworkAccessManager &manager)
{
    // With this as context the connection goes with the downloader, so a transfer that outlives it
    // calls nothing here.
    connect(&download, &BoundedDownload::finished, this,
            [this, &download] { logoDownloaded(download); });
    download.get(manager,
                 QNetworkRequest(QUrl(ApiServer::logosBaseUrl() + logoName, QUrl::TolerantMode)));
}

void LogoDownloader::doFinish()
{
    deleteLater();
}

void LogoDownloader::logoDownloaded(const BoundedDownload &download)
{
    if (download.status() == 0) {
        // Nothing came from a server: unreachable, refused, or silent until
        // the time-out.
        qDebug() << "Cannot download logo because of an unknown error";
        doFinish();
        return;
    }
    // Tested before the status, since an answer cut for its length can carry a 200.
    if (download.outcome() == BoundedDownload::Outcome::CutOff) {
        qCWarning(lcLogos) << "Logo download cut off, nothing saved:" << logoName
                           << download.problem();
        doFinish();
        return;
    }
    if (download.outcome() == BoundedDownload::Outcome::Failed) {
        // A 200 whose body broke off: a cut picture must not be kept.
        qCWarning(lcLogos) << "Logo download broke off, nothing saved:" << logoName
                           << download.problem();
        doFinish();
        return;
    }
    // A 404 that arrives whole has the outcome Complete, so only its status shows that the body is
    // no logo.
    if (download.status() != 200) {
        qDebug() << "Cannot download logo:" << download.reasonPhrase();
        doFinish();
        return;
    }

    qDebug() << "Logo downloaded:" << logoName;
    saveLogo(download.body());
    emit finished();
}

void LogoDownloader::saveLogo(const QByteArray &body)
{
    QBuffer buffer;
    buffer.setData(body);
    QImageReader reader(&buffer);
    // A picture whose size cannot be known before decoding it is not decoded.
    const bool isPicture = reader.canRead();
    const QSize natural = isPicture ? reader.size() : QSize();
    const bool tooLarge = natural.isValid() && isTooLarge(decodedSize(body.left(10), natural));
    const QImage picture = tooLarge || !natural.isValid() ? QImage() : reader.read();
    const QString path = savePath(logoName);
    qDebug() << logoName << "will be saved to:" << path;
    // The refusals are told apart in this order because a picture that was never decoded is null
    // too, and would otherwise be reported as one that does not decode.
    if (tooLarge) {
        qCWarning(lcLogos) << "Logo refused, its picture is too large:" << logoName
                           << reader.size();
        return;
    }
    if (!isPicture) {
        qCWarning(lcLogos) << "Logo refused, the answer is no picture:" << logoName;
        return;
    }
    if (!natural.isValid()) {
        qCWarning(lcLogos) << "Logo refused, its size is not known before decoding it:" << logoName
                           << reader.format();
        return;
    }
    if (picture.isNull()) {
        qCWarning(lcLogos) << "Logo refused, its picture does not decode:" << logoName
                           << reader.errorString();
        return;
    }

    // Written whole beside the final file, then moved into place: a logo file
    // is either complete or absent, even if the program stops mid-write.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // The suffix decides the format, whatever was downloaded: a JPEG answer for logo.PNG is stored
    // as PNG.
    QImageWriter writer(&file, QFileInfo(path).suffix().toLower().toLatin1());
    // Without commit, QSaveFile discards what was written and an earlier logo file stays as it
    // was.
    if (writer.write(picture))
        file.commit();
}
