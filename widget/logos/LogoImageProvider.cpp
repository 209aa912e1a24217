#include "logos/LogoImageProvider.h"

#include "logos/LogoDownloader.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

const int defaultSide = 200;

QSize targetSize(const QSize &requestedSize)
{
    return QSize(requestedSize.width() > 0 ? requestedSize.width() : defaultSide,
                 requestedSize.height() > 0 ? requestedSize.height() : defaultSide);
}

QByteArray fileHead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(10) : QByteArray();
}

// Reads the logo at `path` fitted into `target`, decoding it at that size.
// False when decoding would allocate a picture too large: it then counts as
// missing. A file that is no picture, or whose size cannot be known before
// decoding it, gives an empty picture.
bool readFitted(const QString &path, const QSize &target, QImage *logo)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    const QSize natural = reader.size();
    if (!natural.isValid()) {
        *logo = QImage();
        return true;
    }
    if (LogoDownloader::isTooLarge(LogoDownloader::decodedSize(fileHead(path), natural)))
        return false;
    reader.setScaledSize(natural.scaled(target, Qt::KeepAspectRatio));
    *logo = reader.read();
    return true;
}

void startDownload(const QString &id)
{
    auto *downloader = new LogoDownloader(id, nullptr);
    if (downloader->needsDownload())
        QObject::connect(downloader, &LogoDownloader::finished, downloader,
                         &LogoDownloader::doFinish);
    else
        downloader->doFinish();
}

} // namespace

LogoImageProvider::LogoImageProvider()
    : QQuickImageProvider(QQuickImageProvider::Image,
                          QQuickImageProvider::ForceAsynchronousImageLoading)
{
}

LogoImageProvider::~LogoImageProvider() = default;

#ifdef Q_OS_WIN
namespace {
// Windows reads more in a file name: ':' names a drive or an alternate data
// stream, a few characters are refused, trailing dots and blanks are dropped,
// and CON, NUL, COM1 ... name devices whatever their suffix.
bool isWindowsFileName(const QString &name)
{
    static const QRegularExpression refused(
        QStringLiteral("[<>:\"|?*\\x00-\\x1f]|[. ]$|^(con|prn|aux|nul|com[1-9]|lpt[1-9])( *\\.|$)"),
        QRegularExpression::CaseInsensitiveOption);
    return !refused.match(name).hasMatch();
}
} // namespace
#endif

bool LogoImageProvider::isPlainFileName(const QString &name)
{
    // "." and ".." name folders, not logo files.
    const bool plain = !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
                       name != QLatin1String(".") && name != QLatin1String("..");
#ifdef Q_OS_WIN
    return plain && isWindowsFileName(name);
#else
    return plain;
#endif
}

bool LogoImageProvider::markRequested(const QString &id)
{
    QMutexLocker locker(&requestedLogosMutex);
    if (requestedLogos.contains(id))
        return false;
    requestedLogos.append(id);
    return true;
}

QImage LogoImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    if (size)
        *size = QSize(defaultSide, defaultSide);
    const QSize target = targetSize(requestedSize);

    if (isPlainFileName(id)) {
        const QString path = QStandardPaths::locate(QStandardPaths::AppLocalDataLocation, id,
                                                    QStandardPaths::LocateFile);
        QImage logo;
        if (!path.isEmpty() && fittedLogo(path, target, &logo))
            return logo;
        if (markRequested(id))
            startDownload(id);
    }

    QImage blank(target, QImage::Format_ARGB32);
    blank.fill(Qt::white);
    return blank;
}

bool LogoImageProvider::fittedLogo(const QString &path, const QSize &target, QImage *logo)
{
    const QFileInfo file(path);
    const QString key = path + QLatin1Char('\n') + QString::number(target.width()) +
                        QLatin1Char('x') + QString::number(target.height());
    {
        QMutexLocker locker(&fittedMutex);
        const Fitted *known = fitted.object(key);
        if (known && known->modified == file.lastModified() && known->fileSize == file.size()) {
            *logo = known->logo;
            return true;
        }
    }
    // Decoded outside the lock: another size or logo need not wait for it.
    if (!readFitted(path, target, logo))
        return false;
    QMutexLocker locker(&fittedMutex);
    ++decodeCount;
    auto *entry = new Fitted{*logo, file.lastModified(), file.size()};
    fitted.insert(key, entry, qMax(1, int(logo->sizeInBytes())));
    return true;
}

int LogoImageProvider::decodedFiles() const
{
    QMutexLocker locker(&fittedMutex);
    return decodeCount;
}
