#pragma once

#include <QObject>
#include <QSize>
#include <QString>

class BoundedDownload;
class QNetworkAccessManager;

// Fetches one logo from the vendor's server and saves it in the logo folder,
// re-encoded in the format its file name's suffix names. The transfer itself
// waits its turn in the thread's LogoDownloadQueue.
class LogoDownloader : public QObject
{
    Q_OBJECT
public:
    // Larger pictures are refused, downloaded or stored: decoding one would
    // take gigabytes at every keystroke that lists its row.
    static constexpr qint64 maxPixels = 4096 * 4096;
    // Longer answers are cut off, announced or not: a logo is a few kilobytes.
    static constexpr qint64 maxBytes = 2 * 1024 * 1024;

    LogoDownloader(const QString &logoName, QObject *parent = nullptr);
    ~LogoDownloader() override;

    // False for the placeholder names that stand for "no logo".
    bool needsDownload() const;

    static QString savePath(const QString &logoName);
    static bool isTooLarge(const QSize &pictureSize);
    // The size that decoding a picture allocates: what its reader announces,
    // or for a GIF the larger logical screen that its header names. `head`
    // holds the picture's first bytes.
    static QSize decodedSize(const QByteArray &head, const QSize &announced);

    // Sends the request through the queue's manager and `download`, which the
    // queue owns and which holds the transfer within its bounds.
    void start(BoundedDownload &download, QNetworkAccessManager &manager);

signals:
    void finished();

public slots:
    void doFinish();

private:
    void logoDownloaded(const BoundedDownload &download);
    void saveLogo(const QByteArray &body);

    QString logoName;
};
