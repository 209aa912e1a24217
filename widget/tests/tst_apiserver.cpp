#include "shell/ApiServer.h"

#include <QProcess>
#include <QTest>
#include <cstdio>

namespace {

const char *printArgument = "--print-addresses";

// Child mode: the base address is read once per process, so each
// environment value is tried in a fresh run of this program.
int printAddresses()
{
    const QByteArray lines =
        (ApiServer::baseUrl().toString() + '\n' + ApiServer::refreshUrl() + '\n' +
         ApiServer::logosBaseUrl() + '\n' + ApiServer::trackingUrl().toString() + '\n')
            .toUtf8();
    fwrite(lines.constData(), 1, size_t(lines.size()), stdout);
    return 0;
}

} // namespace

class TestApiServer : public QObject
{
    Q_OBJECT

private slots:
    void acceptableBase_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("acceptable");
        QTest::newRow("https") << "https://api.example.com" << true;
        QTest::newRow("https with port and slash") << "https://api.example.com:8443/" << true;
        QTest::newRow("http 127.0.0.1") << "http://127.0.0.1:8080" << true;
        QTest::newRow("http 127.8.9.10") << "http://127.8.9.10" << true;
        QTest::newRow("http ::1") << "http://[::1]:8080" << true;
        QTest::newRow("http localhost") << "http://LocalHost:8080" << true;
        QTest::newRow("http other host") << "http://api.example.com" << false;
        QTest::newRow("http private network") << "http://192.168.1.10" << false;
        QTest::newRow("http any address") << "http://0.0.0.0:8080" << false;
        QTest::newRow("http localhost suffix") << "http://localhost.example.com" << false;
        QTest::newRow("ftp") << "ftp://127.0.0.1" << false;
        QTest::newRow("file") << "file:///tmp/logos" << false;
        QTest::newRow("path") << "https://api.example.com/v2" << false;
        QTest::newRow("query") << "https://api.example.com/?next=x" << false;
        QTest::newRow("fragment") << "https://api.example.com/#x" << false;
        QTest::newRow("user info") << "https://user:secret@api.example.com" << false;
        QTest::newRow("no host") << "https://" << false;
        QTest::newRow("no scheme") << "api.example.com" << false;
    }

    void acceptableBase()
    {
        QFETCH(QString, url);
        QFETCH(bool, acceptable);
        QCOMPARE(ApiServer::isAcceptableBaseUrl(QUrl(url, QUrl::StrictMode)), acceptable);
    }

    void environmentOverridesTheBuiltInAddress_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("warned");
        const QString builtIn = QStringLiteral(PERLANE_DEFAULT_API_URL);
        QTest::newRow("unset") << QString() << builtIn << false;
        QTest::newRow("loopback http") << "http://127.0.0.1:8080"
                                       << "http://127.0.0.1:8080" << false;
        QTest::newRow("https with slash") << "https://staging.example.com:8443/"
                                          << "https://staging.example.com:8443" << false;
        QTest::newRow("http elsewhere") << "http://api.example.com" << builtIn << true;
        QTest::newRow("not an address") << "not a url" << builtIn << true;
    }

    void environmentOverridesTheBuiltInAddress()
    {
        QFETCH(QString, value);
        QFETCH(QString, base);
        QFETCH(bool, warned);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("VORMELPERLANE_API_URL");
        // A Windows program without a console logs to the debugger unless told otherwise.
        environment.insert("QT_FORCE_STDERR_LOGGING", "1");
        if (!value.isNull())
            environment.insert("VORMELPERLANE_API_URL", value);
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {printArgument});
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitCode(), 0);

        const QStringList lines = QString::fromUtf8(child.readAllStandardOutput())
                                      .remove('\r')
                                      .split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4);
        QCOMPARE(QUrl(lines.at(0)), QUrl(value.isNull() || warned ? base : value));
        QCOMPARE(lines.at(1), base + "/m/vormelperlane");
        QCOMPARE(lines.at(2), base + "/upload/logos/");
        QCOMPARE(lines.at(3), base + "/vormelperlane/tracking/");
        const QString errors = QString::fromUtf8(child.readAllStandardError());
        QCOMPARE(errors.count("Ignoring VORMELPERLANE_API_URL"), warned ? 1 : 0);
    }
};

int main(int argc, char *argv[])
{
    if (argc == 2 && qstrcmp(argv[1], printArgument) == 0)
        return printAddresses();
    QCoreApplication app(argc, argv);
    TestApiServer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_apiserver.moc"
