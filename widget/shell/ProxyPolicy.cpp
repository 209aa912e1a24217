#include "shell/ProxyPolicy.h"

#include <QAuthenticator>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>

#include <atomic>

Q_LOGGING_CATEGORY(lcProxy, "perlane.proxy")

namespace {

// Managers live in several threads (logo downloads): the line is written once
// per run, whichever asks first.
std::atomic<bool> credentialsRequestLogged{false};

void noteCredentialsRequest(const QNetworkProxy &proxy)
{
    if (credentialsRequestLogged.exchange(true))
        return;
    qCWarning(lcProxy).noquote()
        << QStringLiteral("Proxy %1:%2 asks for credentials, which the widget cannot give; "
                          "requests through it fail until the proxy lets the widget through")
               .arg(proxy.hostName())
               .arg(proxy.port());
}

} // namespace

void ProxyPolicy::useSystemProxy()
{
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}

void ProxyPolicy::watch(QNetworkAccessManager *manager)
{
    // Leaving the authenticator untouched fails the request with
    // ProxyAuthenticationRequiredError.
    QObject::connect(
        manager, &QNetworkAccessManager::proxyAuthenticationRequired, manager,
        [](const QNetworkProxy &proxy, QAuthenticator *) { noteCredentialsRequest(proxy); });
}

QNetworkAccessManager *ProxyPolicy::create(QObject *parent)
{
    auto *manager = new QNetworkAccessManager(parent);
    watch(manager);
    return manager;
}
