#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

class QNetworkReply;

// Fetches one logo from the vendor's server and saves it in the logo folder,
// re-encoded in the format its file name's suffix names.
class LogoDownloader : public QObject
{
    Q_OBJECT
public:
    LogoDownloader(const QString &logoName, QObject *parent = nullptr);
    ~LogoDownloader() override;

    // False for the placeholder names that stand for "no logo".
    bool needsDownload() const;

    static QString savePath(const QString &logoName);

signals:
    void finished();

public slots:
    void doFinish();

private slots:
    void logoDownloaded(QNetworkReply *reply);

private:
    QString logoName;
    QNetworkAccessManager manager;
};
