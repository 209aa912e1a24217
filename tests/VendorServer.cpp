#include "VendorServer.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
}

} // namespace

VendorServer::VendorServer()
{
    QDir(dir.path()).mkpath(QStringLiteral("logos"));
    arguments << QStringLiteral(PERLANE_SOURCE_DIR "/tools/vendor_server.py") << "--port"
              << "0"
              << "--logos" << dir.filePath("logos") << "--reports" << dir.filePath("reports.jsonl")
              << "--raw-reports" << dir.filePath("reports.raw") << "--requests"
              << dir.filePath("requests.log");
}

VendorServer::~VendorServer()
{
    process.kill();
    process.waitForFinished(3000);
}

void VendorServer::setDataAnswer(const QByteArray &json)
{
    writeFile(dir.filePath("data.json"), json);
    arguments << "--data" << dir.filePath("data.json");
}

void VendorServer::setRoute(const QString &path, int status, const QString &reason,
                            const QByteArray &body, const QString &location)
{
    QJsonObject route{{"status", status}, {"reason", reason}, {"body", QString::fromUtf8(body)}};
    if (!location.isEmpty())
        route.insert("headers", QJsonObject{{"Location", location}});
    addRoute(path, route);
}

void VendorServer::setMisbehaviour(const QString &path, const QString &misbehaviour,
                                   const QByteArray &body)
{
    addRoute(path, QJsonObject{{"misbehave", misbehaviour},
                               {"body_base64", QString::fromLatin1(body.toBase64())}});
}

void VendorServer::addRoute(const QString &path, const QJsonObject &route)
{
    QJsonObject all = QJsonDocument::fromJson(readFile(dir.filePath("routes.json"))).object();
    all.insert(path, route);
    writeFile(dir.filePath("routes.json"), QJsonDocument(all).toJson());
    if (!arguments.contains("--routes"))
        arguments << "--routes" << dir.filePath("routes.json");
}

void VendorServer::addLogo(const QString &name, const QByteArray &content)
{
    writeFile(dir.filePath("logos/" + name), content);
}

void VendorServer::useTls(const QString &certificate, const QString &key)
{
    arguments << "--cert" << certificate << "--key" << key;
    tls = true;
}

bool VendorServer::start()
{
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("python3"), arguments);
    if (!process.waitForStarted(5000))
        return false;
    while (process.waitForReadyRead(10000)) {
        const QByteArray line = process.readLine().trimmed();
        if (line.startsWith("listening on ")) {
            port = line.mid(13).toInt();
            return port > 0;
        }
    }
    return false;
}

QString VendorServer::baseUrl() const
{
    return QStringLiteral("%1://%2:%3")
        .arg(tls ? "https" : "http", tls ? "localhost" : "127.0.0.1")
        .arg(port);
}

QStringList VendorServer::requests() const
{
    return QString::fromUtf8(readFile(dir.filePath("requests.log")))
        .split('\n', Qt::SkipEmptyParts);
}

QList<QByteArray> VendorServer::reports() const
{
    QList<QByteArray> lines = readFile(dir.filePath("reports.jsonl")).split('\n');
    lines.removeAll(QByteArray());
    return lines;
}

QByteArray VendorServer::rawReports() const
{
    return readFile(dir.filePath("reports.raw"));
}
