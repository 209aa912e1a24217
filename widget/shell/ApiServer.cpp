/*
 * Resolves one server address for the whole run and derives the service addresses from it. The
 * first call of baseUrl() settles the address: an environment value that passes
 * isAcceptableBaseUrl() wins over the built-in one. The path functions all go through baseText(),
 * so they share that result and join their paths without a doubled slash.
 */
#include "shell/ApiServer.h"

#include <QHostAddress>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcApi, "perlane.api")

namespace {

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QString baseText()
{
    QString text = ApiServer::baseUrl().toString(QUrl::FullyEncoded);
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

} // namespace

namespace ApiServer {

bool isAcceptableBaseUrl(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment())
        return false;
    // A lone slash may stay, since baseText() chops it; a longer path would end up in front of the
    // fixed paths.
    if (!url.path().isEmpty() && url.path() != QLatin1String("/"))
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    return url.scheme() == QLatin1String("http") && isLoopbackHost(url.host());
}

QUrl baseUrl()
{
    // Initialised once, so a later change of the variable has no effect and the warning is logged
    // at most once per run.
    static const QUrl base = [] {
        const QUrl builtIn(QStringLiteral(VORMELPERLANE_DEFAULT_API_URL));
        const QString fromEnv = qEnvironmentVariable("VORMELPERLANE_API_URL");
        if (fromEnv.isEmpty())
            return builtIn;
        const QUrl candidate(fromEnv, QUrl::StrictMode);
        if (isAcceptableBaseUrl(candidate))
            return candidate;
        qCWarning(lcApi) << "Ignoring VORMELPERLANE_API_URL" << fromEnv
                         << "(https, or http on loopback only); using" << builtIn.toString();
        return builtIn;
    }();
    return base;
}

QString refreshUrl()
{
    return baseText() + QStringLiteral("/m/vormelperlane");
}

QString logosBaseUrl()
{
    return baseText() + QStringLiteral("/upload/logos/");
}

QUrl trackingUrl()
{
    return QUrl(baseText() + QStringLiteral("/vormelperlane/tracking/"));
}

} // namespace ApiServer
