#pragma once

#include <QObject>
#include <QSize>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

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

    LogoDownloader(const QString &logoName, QObject *parent = nullptr);
    ~LogoDownloader() override;

    // False for the placeholder names that stand for "no logo".
    bool needsDownload() const;

    static QString savePath(const QString &logoName);
    static bool isTooLarge(const QSize &pictureSize);

    // Sends the request through the queue's manager; the queue owns the reply.
    QNetworkReply *start(QNetworkAccessManager &manager, int transferTimeoutMs);

signals:
    void finished();

public slots:
    void doFinish();

private slots:
    void logoDownloaded(QNetworkReply *reply);

private:
    void saveLogo(const QByteArray &body);

    QString logoName;
};
