#pragma once

#include <QString>
#include <QUrl>

// The vendor's API server: one base address (scheme, host, optional port) and
// the three fixed paths appended to it. The base comes from the environment
// variable VORMELPERLANE_API_URL when it is acceptable, else from the build.
namespace ApiServer {

QUrl baseUrl();

// https for any host; plain http only for loopback hosts; nothing but scheme,
// host and port.
bool isAcceptableBaseUrl(const QUrl &url);

QString refreshUrl();
QString logosBaseUrl();
QUrl trackingUrl();

} // namespace ApiServer
