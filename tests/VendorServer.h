#pragma once

#include <QByteArray>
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
    void addLogo(const QString &name, const QByteArray &content);
    void useTls(const QString &certificate, const QString &key);

    bool start();
    QString baseUrl() const;
    QStringList requests() const;
    QList<QByteArray> reports() const;
    QByteArray rawReports() const;
    QString folder() const { return dir.path(); }

private:
    QTemporaryDir dir;
    QProcess process;
    QStringList arguments;
    QString routes;
    int port = 0;
    bool tls = false;
};
