#pragma once

#include "HostPath.h"

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Runs the reference vendor server (tools/vendor_server.py) on loopback for a
// test, in a folder of its own, and stops it when destroyed.
class VendorServer
{
public:
    VendorServer();
    ~VendorServer();

    // Extra options of the server, set before start().
    void setDataAnswer(const QByteArray &json);
    void setRoute(const QString &path, int status, const QString &reason,
                  const QByteArray &body = QByteArray(), const QString &location = QString());
    // A route that misbehaves: "hang" never answers, "cut" sends half of
    // `body` after announcing all of it, "reset" does the same and resets the
    // connection, "endless" sends `body` (or zeros) for ever without a
    // length, "chunked" sends `body` in chunks without a length, "drip" sends
    // `body` a byte every `interval` seconds (1 unless given). A path ending
    // in "*" is a prefix. Routes may change while the server runs.
    void setMisbehaviour(const QString &path, const QString &misbehaviour,
                         const QByteArray &body = QByteArray(), double interval = 0);
    // A route that answers 200 with `body` gzip-compressed, announced by
    // "Content-Encoding: gzip" whatever the request asked for.
    void setGzipRoute(const QString &path, const QByteArray &body);
    // A route that answers `status` with `headers` and the bytes of `body` as
    // they are (a body already compressed, cut or damaged, any status, a
    // body where none belongs); with `gzip`, the server compresses `body`
    // and announces "Content-Encoding: gzip".
    void setAnswer(const QString &path, int status, const QJsonObject &headers,
                   const QByteArray &body, bool gzip = false);
    // Sets one more field of the route of `path` (see tools/vendor_server.py):
    // "ranges", "length", "times".
    void setRouteOption(const QString &path, const QString &name, const QJsonValue &value);
    // Gives `path` back its ordinary answer.
    void removeRoute(const QString &path);
    void addLogo(const QString &name, const QByteArray &content);
    void useTls(const QString &certificate, const QString &key);
    // Pins the server to one TLS version ("1.0" to "1.3"); set after useTls().
    void pinTlsVersion(const QString &version);

    bool start();
    QString baseUrl() const;
    QStringList requests() const;
    // The headers of every request received, in order.
    QList<QJsonObject> requestHeaders() const;
    QList<QByteArray> reports() const;
    QByteArray rawReports() const;
    QString folder() const { return dir.path(); }

private:
    void addRoute(const QString &path, const QJsonObject &route);

    QTemporaryDir dir;
    HostPath::Process process;
    QStringList arguments;
    QString routes;
    int port = 0;
    bool tls = false;
};
