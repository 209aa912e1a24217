#pragma once

#include <QQmlNetworkAccessManagerFactory>

class QNetworkAccessManager;

// Every request goes through the proxy that the system names (on Windows the
// user's Internet settings, elsewhere the *_proxy variables). The widget has
// no proxy credentials: when a proxy asks for some, one log line says so, and
// the requests through it fail as they would without the line.
// As a factory it gives the QML engine managers that are watched the same way.
class ProxyPolicy : public QQmlNetworkAccessManagerFactory
{
public:
    // Called once by the program before any request.
    static void useSystemProxy();
    static void watch(QNetworkAccessManager *manager);

    QNetworkAccessManager *create(QObject *parent) override;
};
