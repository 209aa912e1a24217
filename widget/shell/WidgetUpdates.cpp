/*
 * Ties an UpdateChannel to a repeating timer on Windows; elsewhere the channel stays null. A null
 * channel is the one sign of "off", and startChecks and installAtQuit test it before doing
 * anything. installAtLogon needs no instance: it builds its own short-lived channel from the same
 * settings.
 */
#include "shell/WidgetUpdates.h"

#include "update/UpdateChannel.h"

#include <QLoggingCategory>

#ifdef Q_OS_WIN
#include "shell/ApiServer.h"
#include "shell/BuildVersion.h"
#include "update/UpdateKeys.h"

#include <QOperatingSystemVersion>
#include <QStandardPaths>
#endif

Q_DECLARE_LOGGING_CATEGORY(lcUpdate)

namespace {

// 86,400,000 ms, which fits an int; 25 days would overflow it.
const int checkIntervalMs = 24 * 60 * 60 * 1000;

#ifdef Q_OS_WIN
UpdateChannel::Settings channelSettings(const QString &installationId)
{
    UpdateChannel::Settings settings;
    settings.apiBase = ApiServer::baseUrl();
    settings.ownVersion = QString::fromLatin1(BuildVersion::number);
    settings.installationId = installationId;
    // %LOCALAPPDATA%\VormelPerlane\updates, where the installer writes its result.
    settings.folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
                      QStringLiteral("/updates");
    settings.keys = QByteArray(UpdateKeys::builtIn);
    const auto system = QOperatingSystemVersion::current();
    // Major and minor number only: Windows 10 gives "10.0".
    settings.windowsVersion =
        QStringLiteral("%1.%2").arg(system.majorVersion()).arg(system.minorVersion());
    return settings;
}
#endif

} // namespace

WidgetUpdates::WidgetUpdates(QNetworkAccessManager *manager, const QString &installationId,
                             QObject *parent)
    : QObject(parent)
{
#ifdef Q_OS_WIN
    channel = new UpdateChannel(manager, channelSettings(installationId), this);
    if (!channel->isOn()) {
        qCInfo(lcUpdate) << "Update channel off: this build holds no trusted key";
        // Back to null, so that later calls do nothing; the timer is left unconnected.
        delete channel;
        channel = nullptr;
        return;
    }
    checks.setInterval(checkIntervalMs);
    connect(&checks, &QTimer::timeout, channel, &UpdateChannel::check);
#else
    Q_UNUSED(manager)
    Q_UNUSED(installationId)
    qCInfo(lcUpdate) << "Update channel off: the system's package manager updates the widget";
#endif
}

WidgetUpdates::~WidgetUpdates() = default;

void WidgetUpdates::startChecks()
{
    // A repeated call while the timer runs neither restarts the interval nor checks again.
    if (!channel || checks.isActive())
        return;
    checks.start();
    // The timer first fires after a full interval, so the first check is made directly.
    channel->check();
}

bool WidgetUpdates::installAtQuit()
{
    return channel && channel->startInstaller(false);
}

bool WidgetUpdates::installAtLogon()
{
#ifdef Q_OS_WIN
    // Used just to start an installer, hence no network manager and an empty id.
    UpdateChannel channel(nullptr, channelSettings(QString()));
    return channel.isOn() && channel.startInstaller(true);
#else
    return false;
#endif
}
