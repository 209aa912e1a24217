#include "shell/ProxyPolicy.h"
#include "shell/RendererChoice.h"
#include "shell/WidgetService.h"
#include "shell/WidgetUpdates.h"
#include "singleinstance/SingleApplication.h"

#include <QMessageBox>
#include <QStringList>
#include <QSystemTrayIcon>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {
const int perUserGuard = 1;
const int handOverTimeoutMs = 1000;
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
#ifdef Q_OS_WIN
    // Windows' scaled screens get their own factor (125 % draws at 1.25), not
    // one rounded to 1 or 2. X11 screens keep Qt's rounding: their factor
    // comes from a measured density (100 dpi, 93 dpi), not from a chosen scale.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#endif
    SingleApplication app(argc, argv, false, perUserGuard, handOverTimeoutMs);
    if (app.runsAsSecondary())
        return 0;
    QGuiApplication::setQuitOnLastWindowClosed(false);
    RendererChoice::apply();
    // Explicit, so that a Qt built without it as its default still uses the
    // proxy that the pharmacy's system names.
    ProxyPolicy::useSystemProxy();

    const QStringList arguments = QCoreApplication::arguments();
    const bool startedAtLogon =
        arguments.size() >= 2 && arguments.at(1) == QLatin1String("startup");
    // A release downloaded and checked earlier is installed before the widget
    // shows itself; the installer starts the new widget afterwards.
    if (startedAtLogon && WidgetUpdates::installAtLogon())
        return 0;
#ifdef Q_OS_WIN
    // Tells the installer and the uninstaller that the widget runs (see
    // packaging/windows/installer.nsi). The handle stays open until the
    // process ends, however it ends.
    CreateMutexW(nullptr, FALSE, L"Local\\VormelPerlaneRunning");
#endif
    WidgetService widget;
    if (!widget.mainSceneLoaded()) {
        widget.tray()->hide();
        QMessageBox::critical(nullptr, QStringLiteral("Vormel Perlane"),
                              QObject::tr("Vormel Perlane ne peut pas s'afficher : ses fichiers "
                                          "sont incomplets ou endommagés. Réinstallez-le, puis "
                                          "relancez-le."));
        return 1;
    }
    // Without a notification area a widget started hidden could not be reached.
    if (!startedAtLogon || !QSystemTrayIcon::isSystemTrayAvailable())
        widget.show();

    QObject::connect(&app, &SingleApplication::instanceStarted, &widget, &WidgetService::show);
    QObject::connect(&widget, &WidgetService::quit, &app, &QCoreApplication::quit);
    const int code = app.exec();
    // The installer waits for this process to end before it writes anything.
    widget.installUpdateAtQuit();
    return code;
}
