#pragma once

#include <QCache>
#include <QDateTime>
#include <QMutex>
#include <QQuickImageProvider>
#include <QStringList>

// Serves insurer logos from the logo folder. A logo that is not there yet is
// answered with a white picture while one download fetches it for later.
// A logo file is decoded once per size asked for and kept small in memory,
// until the file changes: rows show logos a few dozen pixels tall, and
// decoding a large picture at every keystroke would keep a core busy.
class LogoImageProvider : public QQuickImageProvider
{
public:
    LogoImageProvider();
    ~LogoImageProvider() override;

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    static bool isPlainFileName(const QString &name);

    // How many times a logo file was decoded, for tests and benchmarks.
    int decodedFiles() const;

    // Memory given to decoded logos, in bytes.
    static constexpr int cacheBytes = 8 * 1024 * 1024;

private:
    struct Fitted
    {
        QImage logo;
        QDateTime modified;
        qint64 fileSize = 0;
    };

    // The logo at `path` fitted into `target`; false when it counts as missing.
    bool fittedLogo(const QString &path, const QSize &target, QImage *logo);

    // True the first time a name is seen: the caller then starts its download.
    bool markRequested(const QString &id);

    QStringList requestedLogos;
    QMutex requestedLogosMutex;
    QCache<QString, Fitted> fitted{cacheBytes};
    int decodeCount = 0;
    mutable QMutex fittedMutex;
};
