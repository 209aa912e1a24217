#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QStringList>

// Helpers shared by the logo tests: pictures made on the fly, the logo folder
// and a record of the debug lines written while a test runs.
namespace LogoTestSupport {

// A plain picture in the given format ("PNG", "JPEG"), wider than high by
// default so that fitting it shows whether the aspect ratio is kept.
inline QByteArray encodedPicture(const char *format, const QSize &size = QSize(120, 40),
                                 const QColor &colour = QColor(200, 30, 30))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

inline QImage white(const QSize &size)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::white);
    return image;
}

inline QString logoFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

inline QString logoPath(const QString &name)
{
    return logoFolder() + QLatin1Char('/') + name;
}

// The save path as the downloader's debug line shows it: the native separator
// before the name, where quoting doubles a backslash.
inline QString loggedSavePath(const QString &name)
{
    const QString separator =
        QDir::separator() == QLatin1Char('\\') ? QStringLiteral("\\\\") : QStringLiteral("/");
    return logoFolder() + separator + name;
}

// Records the plain debug lines (qDebug) of the process and passes every
// message on to the test framework's handler, so QTest::ignoreMessage works.
class DebugLog
{
public:
    static void install() { previous = qInstallMessageHandler(&DebugLog::handle); }

    static void clear()
    {
        QMutexLocker locker(&mutex);
        recorded.clear();
    }

    static QStringList lines()
    {
        QMutexLocker locker(&mutex);
        return recorded;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (type == QtDebugMsg && qstrcmp(context.category, "default") == 0) {
            QMutexLocker locker(&mutex);
            recorded << text;
        }
        if (previous)
            previous(type, context, text);
    }

    static inline QtMessageHandler previous = nullptr;
    static inline QMutex mutex;
    static inline QStringList recorded;
};

} // namespace LogoTestSupport
