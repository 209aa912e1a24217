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
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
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
    return qint64(pictureSize.width()) * pictureSize.height() > maxPixels;
}

QSize LogoDownloader::decodedSize(const QByteArray &head, const QSize &announced)
{
    // GIF's header: "GIF87a" or "GIF89a", then the logical screen's width and
    // height, little-endian; the decoder allocates the whole screen.
    if (head.size() < 10 || !(head.startsWith("GIF87a") || head.startsWith("GIF89a")))
        return announced;
    const auto word = [&head](int at) {
        return quint8(head.at(at)) | quint8(head.at(at + 1)) << 8;
    };
    return announced.expandedTo(QSize(word(6), word(8)));
}

QNetworkReply *LogoDownloader::start(QNetworkAccessManager &manager, int inactivityMs,
                                     int deadlineMs)
{
    QNetworkRequest request(QUrl(ApiServer::logosBaseUrl() + logoName, QUrl::TolerantMode));
    // A transfer that receives nothing for this long ends like a failed one.
    request.setTransferTimeout(inactivityMs);
    // An encoded answer would be inflated in memory without bound.
    request.setRawHeader("Accept-Encoding", "identity");
    QNetworkReply *reply = manager.get(request);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { checkHeaders(reply); });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { readBody(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { logoDownloaded(reply); });
    // A server that drips a byte now and then would hold a transfer for ever.
    QTimer::singleShot(deadlineMs, this, [this, guarded = QPointer<QNetworkReply>(reply)] {
        if (guarded)
            refuse(guarded, QStringLiteral("the transfer took too long"));
    });
    return reply;
}

void LogoDownloader::checkHeaders(QNetworkReply *reply)
{
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > maxBytes) {
        refuse(reply, QStringLiteral("the answer announces %1 bytes").arg(length.toLongLong()));
        return;
    }
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity")
        refuse(reply,
               QStringLiteral("the answer is encoded (%1)").arg(QString::fromLatin1(encoding)));
}

void LogoDownloader::readBody(QNetworkReply *reply)
{
    if (!refusal.isEmpty())
        return;
    body += reply->readAll();
    if (body.size() > maxBytes)
        refuse(reply, QStringLiteral("the answer is longer than %1 bytes").arg(maxBytes));
}

void LogoDownloader::refuse(QNetworkReply *reply, const QString &problem)
{
    if (!refusal.isEmpty() || reply->isFinished())
        return;
    refusal = problem;
    body = QByteArray();
    LogoDownloadQueue::forCurrentThread()->retireManagerOf(reply);
    reply->abort();
}

void LogoDownloader::doFinish()
{
    deleteLater();
}

void LogoDownloader::logoDownloaded(QNetworkReply *reply)
{
    if (!refusal.isEmpty()) {
        qCWarning(lcLogos) << "Logo download cut off, nothing saved:" << logoName << refusal;
        doFinish();
        return;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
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
    body += reply->readAll();
    saveLogo(body);
    body = QByteArray();
    emit finished();
}

void LogoDownloader::saveLogo(const QByteArray &body)
{
    QBuffer buffer;
    buffer.setData(body);
    QImageReader reader(&buffer);
    // A picture whose size cannot be known before decoding it is not decoded.
    const QSize natural = reader.size();
    const bool tooLarge = natural.isValid() && isTooLarge(decodedSize(body.left(10), natural));
    const QImage picture = tooLarge || !natural.isValid() ? QImage() : reader.read();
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
    QImageWriter writer(&file, QFileInfo(path).suffix().toLower().toLatin1());
    if (writer.write(picture))
        file.commit();
}
