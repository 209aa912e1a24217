/*
 * Drives a Python server script for the tests. The constructor and some setters collect
 * command-line arguments, start() launches the script with them and learns the port from the line
 * it prints, and baseUrl() builds the address from that port. Everything else passes through files
 * in a temporary folder: routes and logos are written for the server, while requests, headers and
 * reports are read back. Options added by setDataAnswer(), useTls() and pinTlsVersion() reach only
 * a server started afterwards.
 */
#include "VendorServer.h"

#include "HostPath.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

// A missing or unreadable file reads as empty, which the route methods take as no routes yet and
// the reading methods as nothing recorded.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Written whole beside the file, then moved into place: the running server
// never reads half a file.
void writeFile(const QString &path, const QByteArray &content)
{
    QSaveFile file(path);
    // Without commit() QSaveFile discards what it wrote, so a failed or short write leaves the
    // previous file as it was.
    if (file.open(QIODevice::WriteOnly) && file.write(content) == content.size())
        file.commit();
}

} // namespace

VendorServer::VendorServer()
{
    QDir(dir.path()).mkpath(QStringLiteral("logos"));
    arguments << QStringLiteral(PERLANE_SOURCE_DIR "/tools/vendor_server.py") << "--port"
              << "0"
              << "--logos" << HostPath::of(dir.filePath("logos")) << "--reports"
              << HostPath::of(dir.filePath("reports.jsonl")) << "--raw-reports"
              << HostPath::of(dir.filePath("reports.raw")) << "--requests"
              << HostPath::of(dir.filePath("requests.log")) << "--request-headers"
              << HostPath::of(dir.filePath("headers.jsonl")) << "--routes"
              << HostPath::of(dir.filePath("routes.json"));
}

VendorServer::~VendorServer()
{
#ifdef Q_OS_WIN
    // Wine cannot end a Linux child: the server is stopped by its own id.
    const QByteArray pid = HostPath::awaitLine(dir.filePath("server.pid"), "", 0).trimmed();
    // The empty prefix matches the first whole line, and a timeout of 0 reads the file just once;
    // pid stays empty when no such line was written.
    if (!pid.isEmpty()) {
        HostPath::Process kill;
        kill.start(HostPath::program("kill"), {QString::fromLatin1(pid)});
        HostPath::awaitGone(pid, 3000);
    }
#else
    process.kill();
    // Waiting lets the killed child be reaped before its QProcess is destroyed.
    process.waitForFinished(3000);
#endif
}

void VendorServer::setDataAnswer(const QByteArray &json)
{
    writeFile(dir.filePath("data.json"), json);
    arguments << "--data" << HostPath::of(dir.filePath("data.json"));
}

void VendorServer::setRoute(const QString &path, int status, const QString &reason,
                            const QByteArray &body, const QString &location)
{
    // This body travels as JSON text, so it has to be valid UTF-8: fromUtf8() replaces other
    // bytes. The setters that send body_base64 carry arbitrary bytes unchanged.
    QJsonObject route{{"status", status}, {"reason", reason}, {"body", QString::fromUtf8(body)}};
    if (!location.isEmpty())
        route.insert("headers", QJsonObject{{"Location", location}});
    addRoute(path, route);
}

void VendorServer::setMisbehaviour(const QString &path, const QString &misbehaviour,
                                   const QByteArray &body, double interval)
{
    QJsonObject route{{"misbehave", misbehaviour},
                      {"body_base64", QString::fromLatin1(body.toBase64())}};
    // An interval of 0 or less is left out of the route altogether, rather than sent as 0.
    if (interval > 0)
        route.insert("interval", interval);
    addRoute(path, route);
}

void VendorServer::setGzipRoute(const QString &path, const QByteArray &body)
{
    addRoute(path,
             QJsonObject{{"gzip", true}, {"body_base64", QString::fromLatin1(body.toBase64())}});
}

void VendorServer::setAnswer(const QString &path, int status, const QJsonObject &headers,
                             const QByteArray &body, bool gzip)
{
    addRoute(path, QJsonObject{{"status", status},
                               {"headers", headers},
                               {"gzip", gzip},
                               {"body_base64", QString::fromLatin1(body.toBase64())}});
}

// Changes one key and keeps the rest: after setRoute() with status 200, setting "gzip" here leaves
// the status and body in place. A path without a route gets one holding just this option.
void VendorServer::setRouteOption(const QString &path, const QString &name, const QJsonValue &value)
{
    QJsonObject all = QJsonDocument::fromJson(readFile(dir.filePath("routes.json"))).object();
    QJsonObject route = all.value(path).toObject();
    route.insert(name, value);
    all.insert(path, route);
    writeFile(dir.filePath("routes.json"), QJsonDocument(all).toJson());
}

void VendorServer::removeRoute(const QString &path)
{
    QJsonObject all = QJsonDocument::fromJson(readFile(dir.filePath("routes.json"))).object();
    all.remove(path);
    writeFile(dir.filePath("routes.json"), QJsonDocument(all).toJson());
}

// Replaces the path's whole route, including options added by setRouteOption(), so those have to
// be set after the route itself. Routes of other paths are kept, because the file is read and
// written back as a whole.
void VendorServer::addRoute(const QString &path, const QJsonObject &route)
{
    QJsonObject all = QJsonDocument::fromJson(readFile(dir.filePath("routes.json"))).object();
    all.insert(path, route);
    writeFile(dir.filePath("routes.json"), QJsonDocument(all).toJson());
}

void VendorServer::addLogo(const QString &name, const QByteArray &content)
{
    writeFile(dir.filePath("logos/" + name), content);
}

void VendorServer::useTls(const QString &certificate, const QString &key)
{
    arguments << "--cert" << HostPath::of(certificate) << "--key" << HostPath::of(key);
    tls = true;
}

void VendorServer::pinTlsVersion(const QString &version)
{
    arguments << "--tls-version" << version;
}

bool VendorServer::start()
{
#ifdef Q_OS_WIN
    // Under Wine the server's output goes to a file (see HostPath::prepare).
    const QString output = dir.filePath("server.out");
    process.setStandardOutputFile(output);
    process.start(HostPath::program(QStringLiteral("python3")),
                  arguments + QStringList{"--pid-file", HostPath::of(dir.filePath("server.pid")),
                                          "--exit-with-parent"});
    // When no such line comes within 10 s the result is empty, toInt() gives 0 and the start
    // counts as failed.
    port = HostPath::awaitLine(output, "listening on ", 10000).trimmed().toInt();
    return port > 0;
#endif
    // Errors go straight to the test's own error output, which leaves standard output alone to be
    // searched for the port line.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(HostPath::program(QStringLiteral("python3")), arguments);
    if (!process.waitForStarted(5000))
        return false;
    // Other lines are passed over. The 10 s limit applies to each wait for output, not to the
    // whole start, and the loop also ends when the process exits.
    while (process.waitForReadyRead(10000)) {
        const QByteArray line = process.readLine().trimmed();
        if (line.startsWith("listening on ")) {
            // The prefix is 13 characters long, so "listening on 8080" leaves "8080".
            port = line.mid(13).toInt();
            return port > 0;
        }
    }
    return false;
}

QString VendorServer::baseUrl() const
{
    // With TLS the address uses the name localhost, since a client checks the certificate against
    // the host in the URL.
    return QStringLiteral("%1://%2:%3")
        .arg(tls ? "https" : "http", tls ? "localhost" : "127.0.0.1")
        .arg(port);
}

QStringList VendorServer::requests() const
{
    return QString::fromUtf8(readFile(dir.filePath("requests.log")))
        .split('\n', Qt::SkipEmptyParts);
}

QList<QJsonObject> VendorServer::requestHeaders() const
{
    QList<QJsonObject> out;
    for (const QByteArray &line : readFile(dir.filePath("headers.jsonl")).split('\n'))
        if (!line.isEmpty())
            out << QJsonDocument::fromJson(line).object();
    return out;
}

QList<QByteArray> VendorServer::reports() const
{
    QList<QByteArray> lines = readFile(dir.filePath("reports.jsonl")).split('\n');
    // Splitting leaves an empty piece after the last line feed; dropping empty pieces makes the
    // list's size the number of reports, and 0 for an empty file.
    lines.removeAll(QByteArray());
    return lines;
}

QByteArray VendorServer::rawReports() const
{
    return readFile(dir.filePath("reports.raw"));
}
