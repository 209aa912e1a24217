#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A server other than the reference one that serves the insurer list on
// loopback for a test, from a folder of its own, and is stopped when
// destroyed: nginx with gzip_static and etag (data/nginx-list.conf.in), or
// PHP's built-in server running data/list-router.php, which stands for the
// vendor's older server and ignores what the request asks.
class ListPeer
{
public:
    enum class Kind
    {
        Nginx,
        Php,
    };

    explicit ListPeer(Kind kind);
    ~ListPeer();

    // Publishes `json` as the list, with its gzip form beside it made ahead
    // of time, both dated after whatever was published before.
    void publish(const QByteArray &json);
    bool start();
    QString baseUrl() const;
    // Each request answered, in order: path, status, encoding (of the
    // answer), if_none_match, accept_encoding (of the request), and from
    // nginx request_bytes and answer_bytes, as they went over the connection.
    QList<QJsonObject> exchanges() const;
    // The server's own words when start() failed.
    QString startProblem() const { return problem; }

private:
    bool startOn(int port);

    const Kind kind;
    QTemporaryDir dir;
    QProcess process;
    QDateTime published;
    QString problem;
    int port = 0;
};
