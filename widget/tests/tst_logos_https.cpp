/*
 * Downloads logos over TLS from a local test server whose certificate comes from a throwaway
 * authority made at the start of the run. initTestCase makes the files, starts the shared server
 * and points the address variable at it, so the image provider's requests arrive there. The slots
 * depend on their order: unknownAuthorityIsRefused must run before a later slot adds the authority
 * to the default TLS configuration, which holds for the whole process. tlsVersions needs only the
 * certificate files and starts a pinned server for each row.
 */
#include "HostPath.h"
#include "LogoTestSupport.h"
#include "VendorServer.h"
#include "logos/LogoDownloadQueue.h"
#include "logos/LogoImageProvider.h"
#include "shell/ApiServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace LogoTestSupport;

namespace {

// Runs one command inside the folder, so the arguments can give bare file names. They must hold
// "-out" followed by a file name, since the Windows branch waits on that file; elsewhere success
// means an end within 30 seconds with exit code 0.
bool openssl(const QString &folder, const QStringList &arguments)
{
    HostPath::Process process;
    process.setWorkingDirectory(folder);
    // Error output joins standard output here, so the warning below shows what the program
    // complained about.
    process.setProcessChannelMode(QProcess::MergedChannels);
#ifdef Q_OS_WIN
    // Under Wine the Linux program's end is not reported: wait for its output file.
    const QString output = folder + '/' + arguments.at(arguments.indexOf("-out") + 1);
    process.start(HostPath::program(QStringLiteral("openssl")), arguments);
    // The END marker closes a PEM file, so finding it means that the output has been written to
    // its last line.
    return !HostPath::awaitLine(output, "-----END", 30000).isNull();
#else
    process.start(HostPath::program(QStringLiteral("openssl")), arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        qWarning() << "openssl" << arguments << "failed:" << process.readAll();
        return false;
    }
    return true;
#endif
}

// A private certificate authority and a server certificate for "localhost"
// signed by it, made fresh for this run.
bool makeCertificates(const QString &folder)
{
    // -nodes leaves the key without a passphrase; otherwise the program would ask for one and
    // wait.
    const QStringList ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes"};
    QFile extensions(folder + "/server.ext");
    if (!extensions.open(QIODevice::WriteOnly))
        return false;
    extensions.write("basicConstraints=CA:FALSE\n"
                     "keyUsage=critical,digitalSignature\n"
                     "extendedKeyUsage=serverAuth\n"
                     "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // Closing flushes the text to disk before the third command reads it through -extfile. The
    // subjectAltName entry must name localhost, the host in the server's address, or the host
    // check fails even with a trusted authority.
    extensions.close();
    // The commands build on each other's files: ca.key and ca.pem first, then server.key and the
    // request server.csr, then server.pem signed with the authority's key. The && chain stops at
    // the first failure.
    return openssl(folder, QStringList{"req", "-x509"} + ecKey +
                               QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                                           "-subj", "/CN=Perlane Test CA", "-addext",
                                           "basicConstraints=critical,CA:TRUE", "-addext",
                                           "keyUsage=critical,keyCertSign,cRLSign"}) &&
           openssl(folder, QStringList{"req"} + ecKey +
                               QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj",
                                           "/CN=localhost"}) &&
           openssl(folder, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey",
                            "ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "2",
                            "-extfile", "server.ext"});
}

} // namespace

// Logo downloads over HTTPS: verification stays on, so the server's
// certificate is accepted only once its authority is trusted in this process.
class TestLogosHttps : public QObject
{
    Q_OBJECT

private:
    // Declared before the server, so the folder is removed only after the server is destroyed.
    QTemporaryDir certificates;
    std::unique_ptr<VendorServer> server;

private slots:
    void initTestCase()
    {
        QCoreApplication::setApplicationName(QStringLiteral("VormelPerlane"));
        DebugLog::install();
        QVERIFY(certificates.isValid());
        QVERIFY(makeCertificates(certificates.path()));

        server = std::make_unique<VendorServer>();
        server->addLogo("april.png", encodedPicture("PNG"));
        server->addLogo("untrusted.png", encodedPicture("PNG"));
        server->useTls(certificates.filePath("server.pem"), certificates.filePath("server.key"));
        QVERIFY(server->start());
        QVERIFY(server->baseUrl().startsWith("https://localhost:"));
        // Set once the server runs, because the address includes its port.
        qputenv("VORMELPERLANE_API_URL", server->baseUrl().toUtf8());
        QCOMPARE(ApiServer::logosBaseUrl(), server->baseUrl() + "/upload/logos/");
        QVERIFY(QDir().mkpath(logoFolder()));
    }

    void init() { DebugLog::clear(); }

    void unknownAuthorityIsRefused()
    {
        LogoImageProvider provider;
        QTest::ignoreMessage(QtDebugMsg, "Cannot download logo because of an unknown error");
        QCOMPARE(provider.requestImage("untrusted.png", nullptr, QSize(66, 66)),
                 white(QSize(66, 66)));
        // requestImage has already returned its white picture; the failure comes later, through
        // the event loop, so the check polls.
        QTRY_COMPARE_WITH_TIMEOUT(DebugLog::lines(),
                                  QStringList("Cannot download logo because of an unknown error"),
                                  10000);
        QVERIFY(!QFileInfo::exists(logoPath("untrusted.png")));
        // The handshake fails before a request can be sent, so the server has recorded none.
        QVERIFY(server->requests().isEmpty());
    }

    void trustedAuthorityDownloads()
    {
        const QList<QSslCertificate> authority =
            QSslCertificate::fromPath(certificates.filePath("ca.pem"));
        QCOMPARE(authority.size(), 1);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(authority);
        QSslConfiguration::setDefaultConfiguration(configuration);
        // The connection refused above must not be reused with its old trust.
        LogoDownloadQueue::forCurrentThread()->forgetConnections();

        LogoImageProvider provider;
        QCOMPARE(provider.requestImage("april.png", nullptr, QSize(66, 66)), white(QSize(66, 66)));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(logoPath("april.png")), 10000);
        QCOMPARE(server->requests(), QStringList("GET /upload/logos/april.png"));
        // The second request finds the saved file: 66 by 22 is the logo scaled to the width, where
        // the white picture was 66 by 66.
        QCOMPARE(provider.requestImage("april.png", nullptr, QSize(66, 66)).size(), QSize(66, 22));
        QCOMPARE(DebugLog::lines().value(0), QStringLiteral("Logo downloaded: \"april.png\""));
    }

    // The TLS stack that the program ships (Qt with its OpenSSL, the DLLs beside the
    // program on Windows) against a server pinned to one version, its authority
    // trusted: TLS 1.2 and 1.3 are accepted, 1.0 and 1.1 refused.
    void tlsVersions_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("protocol");
        // Refused rows have no session to ask, so their protocol value is a filler that
        // tlsVersions does not compare.
        QTest::newRow("TLS 1.0") << "1.0" << false << int(QSsl::UnknownProtocol);
        QTest::newRow("TLS 1.1") << "1.1" << false << int(QSsl::UnknownProtocol);
        QTest::newRow("TLS 1.2") << "1.2" << true << int(QSsl::TlsV1_2);
        QTest::newRow("TLS 1.3") << "1.3" << true << int(QSsl::TlsV1_3);
    }

    void tlsVersions()
    {
        QFETCH(QString, version);
        QFETCH(bool, accepted);
        QFETCH(int, protocol);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(QSslCertificate::fromPath(certificates.filePath("ca.pem")));
        QSslConfiguration::setDefaultConfiguration(configuration);

        VendorServer pinned;
        pinned.addLogo("april.png", encodedPicture("PNG"));
        pinned.useTls(certificates.filePath("server.pem"), certificates.filePath("server.key"));
        pinned.pinTlsVersion(version);
        QVERIFY(pinned.start());
        QNetworkAccessManager manager;
        std::unique_ptr<QNetworkReply> reply(
            manager.get(QNetworkRequest(QUrl(pinned.baseUrl() + "/upload/logos/april.png"))));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(30000));
        QCOMPARE(reply->error() == QNetworkReply::NoError, accepted);
        if (accepted)
            QCOMPARE(int(reply->sslConfiguration().sessionProtocol()), protocol);
        else
            QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
        // A refused handshake leaves the server without a request, an accepted one with exactly 1.
        QCOMPARE(pinned.requests().size(), accepted ? 1 : 0);
    }
};

QTEST_GUILESS_MAIN(TestLogosHttps)
#include "tst_logos_https.moc"
