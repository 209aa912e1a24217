/*
 * Runs nginx or PHP's built-in server as a child process on a temporary folder. publish() puts the
 * list and its gzip form there, start() finds a port and waits until the server accepts
 * connections, and baseUrl() then gives the address to ask. exchanges() reads back the log kept in
 * the same folder. When a start fails, the server's output is kept as the problem text.
 */
#include "ListPeer.h"

#include "Gzip.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {

void writeFile(const QString &path, const QByteArray &content, const QDateTime &modified)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
        file.write(content) == content.size())
        file.setFileTime(modified, QFileDevice::FileModificationTime);
}

int freeLoopbackPort()
{
    QTcpServer probe;
    // Port 0 lets the system choose a free port. The probe closes on return, so the server can
    // take that port; 0 comes back when listening fails.
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

bool accepting(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket.waitForConnected(200);
}

} // namespace

// Dates begin a day back and publish() adds a minute each time, so 1440 publications fit before a
// file's date reaches the time of construction.
ListPeer::ListPeer(Kind kind) : kind(kind), published(QDateTime::currentDateTimeUtc().addDays(-1))
{
    QDir(dir.path()).mkpath(QStringLiteral("www/m"));
}

// The server must have ended before the members go, as it works in the temporary folder that is
// removed with them.
ListPeer::~ListPeer()
{
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

void ListPeer::publish(const QByteArray &json)
{
    // A minute later each time: the date and the tag of the files change.
    published = published.addSecs(60);
    writeFile(dir.filePath("www/m/vormelperlane"), json, published);
    writeFile(dir.filePath("www/m/vormelperlane.gz"), gzipped(json), published);
}

bool ListPeer::start()
{
    // A free port may be taken between the probe and the server's start.
    for (int attempt = 0; attempt < 3; ++attempt)
        if (startOn(freeLoopbackPort()))
            return true;
    return false;
}

bool ListPeer::startOn(int candidate)
{
    const QString folder = dir.path();
    // Merged, so that error output also lands in server.out, which a failed start reads back.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(dir.filePath("server.out"));
    if (kind == Kind::Nginx) {
        QFile in(QStringLiteral(PERLANE_TEST_DATA "/nginx-list.conf.in"));
        if (!in.open(QIODevice::ReadOnly))
            return false;
        QByteArray config = in.readAll();
        config.replace("@FOLDER@", folder.toUtf8())
            .replace("@PORT@", QByteArray::number(candidate));
        QFile out(dir.filePath("nginx.conf"));
        if (!out.open(QIODevice::WriteOnly) || out.write(config) != config.size())
            return false;
        out.close();
        // "daemon off;" keeps nginx in the foreground as the very process that QProcess watches
        // and terminates.
        process.start(QStringLiteral("nginx"), {"-e", dir.filePath("error.log"), "-p", folder, "-c",
                                                dir.filePath("nginx.conf"), "-g", "daemon off;"});
    } else {
        process.start(QStringLiteral("php"),
                      {"-S", QStringLiteral("127.0.0.1:%1").arg(candidate), "-t",
                       dir.filePath("www"), QStringLiteral(PERLANE_TEST_DATA "/list-router.php")});
    }
    process.waitForStarted(5000);
    // The wait also ends early when the process exits, so a true result alone does not mean the
    // server is up; the state is tested again below.
    const bool up = QTest::qWaitFor(
        [&] { return process.state() != QProcess::Running || accepting(candidate); }, 10000);
    if (up && process.state() == QProcess::Running) {
        port = candidate;
        return true;
    }
    process.kill();
    process.waitForFinished(3000);
    QFile output(dir.filePath("server.out"));
    QFile errors(dir.filePath("error.log"));
    problem = QString::fromUtf8((output.open(QIODevice::ReadOnly) ? output.readAll() : "") +
                                (errors.open(QIODevice::ReadOnly) ? errors.readAll() : ""));
    return false;
}

QString ListPeer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

QList<QJsonObject> ListPeer::exchanges() const
{
    QList<QJsonObject> out;
    QFile log(dir.filePath("access.jsonl"));
    if (log.open(QIODevice::ReadOnly))
        for (const QByteArray &line : log.readAll().split('\n'))
            if (!line.isEmpty())
                out << QJsonDocument::fromJson(line).object();
    return out;
}
