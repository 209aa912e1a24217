#include "shell/ProxyPolicy.h"
#include "shell/RendererChoice.h"
#include "shell/WidgetService.h"
#include "singleinstance/SingleApplication.h"

#include <QStringList>
#include <QSystemTrayIcon>

namespace {
const int perUserGuard = 1;
const int handOverTimeoutMs = 1000;
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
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
    WidgetService widget;
    // Without a notification area a widget started hidden could not be reached.
    if (!startedAtLogon || !QSystemTrayIcon::isSystemTrayAvailable())
        widget.show();

    QObject::connect(&app, &SingleApplication::instanceStarted, &widget, &WidgetService::show);
    QObject::connect(&widget, &WidgetService::quit, &app, &QCoreApplication::quit);
    return app.exec();
}
