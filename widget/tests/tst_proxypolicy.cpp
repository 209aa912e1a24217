#include "shell/ProxyPolicy.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace {

// A proxy on loopback that wants credentials from everyone: every request
// gets 407 with a Basic challenge.
class CredentialsProxy : public QTcpServer
{
public:
    CredentialsProxy()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    received += socket->readAll();
                    if (!received.endsWith("\r\n\r\n"))
                        return;
                    ++requests;
                    socket->write("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                  "Proxy-Authenticate: Basic realm=\"pharmacie\"\r\n"
                                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                });
            }
        });
        listen(QHostAddress::LocalHost);
    }

    QByteArray received;
    int requests = 0;
};

QStringList proxyLines;

void keepProxyLines(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    if (qstrcmp(context.category, "perlane.proxy") == 0)
        proxyLines << message;
}

QNetworkReply::NetworkError fetch(QNetworkAccessManager &manager, const QString &url)
{
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(url))));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    if (!finished.wait(20000))
        return QNetworkReply::TimeoutError;
    return reply->error();
}

} // namespace

// On Linux the system's proxy is the one the http_proxy variable names. Qt
// never sends loopback addresses through a proxy, so the requests name a host
// of a reserved domain: only the proxy, on loopback, ever sees it.
const QString farUrl = QStringLiteral("http://api.pharmacie.test/m/vormelperlane");

class TestProxyPolicy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void requestsGoThroughTheSystemProxy();
    void credentialsRequestIsLoggedOnce();

private:
    CredentialsProxy proxy;
};

void TestProxyPolicy::initTestCase()
{
    QVERIFY(proxy.isListening());
    qputenv("http_proxy", QByteArray("http://127.0.0.1:") + QByteArray::number(proxy.serverPort()));
    qunsetenv("no_proxy");
    qInstallMessageHandler(keepProxyLines);
}

void TestProxyPolicy::requestsGoThroughTheSystemProxy()
{
    const QNetworkProxyQuery query{QUrl(farUrl)};
    // A Qt built without system proxies as its default.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QCOMPARE(QNetworkProxyFactory::proxyForQuery(query).value(0).type(), QNetworkProxy::NoProxy);

    ProxyPolicy::useSystemProxy();
    const QNetworkProxy chosen = QNetworkProxyFactory::proxyForQuery(query).value(0);
    QCOMPARE(chosen.type(), QNetworkProxy::HttpProxy);
    QCOMPARE(chosen.port(), proxy.serverPort());
    QNetworkAccessManager manager;
    QCOMPARE(fetch(manager, farUrl), QNetworkReply::ProxyAuthenticationRequiredError);
    QCOMPARE(proxy.requests, 1);
    QVERIFY(proxy.received.startsWith("GET " + farUrl.toLatin1() + " HTTP/1.1\r\n"));
    // A manager that nobody watches says nothing.
    QCOMPARE(proxyLines, QStringList());
}

void TestProxyPolicy::credentialsRequestIsLoggedOnce()
{
    ProxyPolicy::useSystemProxy();
    QNetworkAccessManager watched;
    ProxyPolicy::watch(&watched);
    ProxyPolicy factory;
    QQmlEngine engine;
    engine.setNetworkAccessManagerFactory(&factory);

    const int before = proxy.requests;
    QCOMPARE(fetch(watched, farUrl), QNetworkReply::ProxyAuthenticationRequiredError);
    QCOMPARE(fetch(watched, farUrl), QNetworkReply::ProxyAuthenticationRequiredError);
    QCOMPARE(fetch(*engine.networkAccessManager(), farUrl),
             QNetworkReply::ProxyAuthenticationRequiredError);
    // Every request reached the proxy and failed; one line for all of them.
    QCOMPARE(proxy.requests - before, 3);
    QCOMPARE(proxyLines.size(), 1);
    QVERIFY2(proxyLines.first().startsWith(
                 QStringLiteral("Proxy 127.0.0.1:%1 asks for credentials").arg(proxy.serverPort())),
             qPrintable(proxyLines.first()));
}

QTEST_GUILESS_MAIN(TestProxyPolicy)
#include "tst_proxypolicy.moc"
