#pragma once

#include <QMutex>
#include <QQuickImageProvider>
#include <QStringList>

// Serves insurer logos from the logo folder. A logo that is not there yet is
// answered with a white picture while one download fetches it for later.
class LogoImageProvider : public QQuickImageProvider
{
public:
    LogoImageProvider();
    ~LogoImageProvider() override;

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    static bool isPlainFileName(const QString &name);

private:
    // True the first time a name is seen: the caller then starts its download.
    bool markRequested(const QString &id);

    QStringList requestedLogos;
    QMutex requestedLogosMutex;
};
