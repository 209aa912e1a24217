#include "Gzip.h"
#include "NetworkThreads.h"
#include "VendorServer.h"
#include "net/BoundedDownload.h"

#include <QBuffer>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <memory>

namespace {

using Outcome = BoundedDownload::Outcome;
using Redirects = BoundedDownload::Redirects;

const qint64 maxBytes = 64 * 1024;
const int anyStatus = -1;

QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 26);
    return bytes;
}

// Hexadecimal digits of a fixed pseudo-random sequence: gzip halves them, no more.
QByteArray randomHex(int size)
{
    QByteArray bytes(size, '\0');
    quint32 state = 12345;
    for (int i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = "0123456789abcdef"[(state >> 16) & 15];
    }
    return bytes;
}

enum class Sink
{
    Memory,
    Nothing,
    Device,
};

} // namespace

Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(Redirects)
Q_DECLARE_METATYPE(Sink)

// The one bounded transfer of the widget against the reference server's
// misbehaving routes, on loopback: each bound cuts the transfer off once,
// with its reason, and an answer within bounds arrives whole.
class TestBoundedDownload : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<VendorServer> server;

private slots:
    void initTestCase()
    {
        server = std::make_unique<VendorServer>();
        QVERIFY(server->start());
    }

    void bounds_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("inactivityMs");
        QTest::addColumn<int>("deadlineMs");
        QTest::addColumn<Redirects>("redirects");
        QTest::addColumn<Sink>("sink");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        const QByteArray small = pattern(40000);
        const Redirects none = Redirects::NotFollowed;
        const Redirects same = Redirects::SameOrigin;
        QTest::newRow("answer within bounds")
            << "/bounded/small" << 5000 << 0 << none << Sink::Memory << Outcome::Complete
            << QString() << 200 << small;
        QTest::newRow("read and kept nowhere")
            << "/bounded/small" << 5000 << 0 << none << Sink::Nothing << Outcome::Complete
            << QString() << 200 << QByteArray();
        QTest::newRow("written to a device")
            << "/bounded/small" << 5000 << 0 << none << Sink::Device << Outcome::Complete
            << QString() << 200 << small;
        QTest::newRow("error status, answered whole")
            << "/bounded/missing" << 5000 << 0 << none << Sink::Memory << Outcome::Complete
            << QString() << 404 << QByteArray("gone");
        QTest::newRow("chunked within bounds")
            << "/bounded/chunked-small" << 5000 << 0 << none << Sink::Memory << Outcome::Complete
            << QString() << 200 << small;
        QTest::newRow("endless") << "/bounded/endless" << 5000 << 0 << none << Sink::Memory
                                 << Outcome::CutOff << "^the answer is longer than 65536 bytes$"
                                 << 200 << QByteArray();
        QTest::newRow("announced too long")
            << "/bounded/announced" << 5000 << 0 << none << Sink::Memory << Outcome::CutOff
            << "^the answer announces 70000 bytes, more than 65536$" << 200 << QByteArray();
        QTest::newRow("chunked too long")
            << "/bounded/chunked-long" << 5000 << 0 << none << Sink::Memory << Outcome::CutOff
            << "^the answer is longer than 65536 bytes$" << 200 << QByteArray();
        QTest::newRow("gzip") << "/bounded/gzip" << 5000 << 0 << none << Sink::Memory
                              << Outcome::CutOff << "^the answer is encoded \\(gzip\\)$" << 200
                              << QByteArray();
        QTest::newRow("drip, silent past the inactivity time-out")
            << "/bounded/drip-slow" << 300 << 0 << none << Sink::Memory << Outcome::CutOff
            << "^nothing was received for 0.3 s$" << 200 << QByteArray();
        QTest::newRow("drip, steady past the deadline")
            << "/bounded/drip-fast" << 10000 << 800 << none << Sink::Memory << Outcome::CutOff
            << "^the transfer took too long \\(more than 0.8 s\\)$" << 200 << QByteArray();
        QTest::newRow("no answer past the inactivity time-out")
            << "/bounded/hang" << 300 << 0 << none << Sink::Memory << Outcome::CutOff
            << "^nothing was received for 0.3 s$" << 0 << QByteArray();
        QTest::newRow("redirect on the same origin, followed")
            << "/bounded/moved-here" << 5000 << 0 << same << Sink::Memory << Outcome::Complete
            << QString() << 200 << small;
        QTest::newRow("redirect to another origin, refused")
            << "/bounded/moved-away" << 5000 << 0 << same << Sink::Memory << Outcome::CutOff
            << "^a redirect to another address was not followed \\(http://localhost:" << 302
            << QByteArray();
        QTest::newRow("redirect not followed")
            << "/bounded/moved-here" << 5000 << 0 << none << Sink::Memory << Outcome::Complete
            << QString() << 302 << QByteArray();
        // Whether the bytes before the reset reach Qt depends on timing.
        QTest::newRow("reset mid-answer")
            << "/bounded/reset" << 5000 << 0 << none << Sink::Memory << Outcome::Failed
            << "^(the answer broke off|no answer): " << anyStatus << QByteArray();
    }

    void bounds()
    {
        QFETCH(QString, path);
        QFETCH(int, inactivityMs);
        QFETCH(int, deadlineMs);
        QFETCH(Redirects, redirects);
        QFETCH(Sink, sink);
        QFETCH(Outcome, outcome);
        QFETCH(QString, problem);
        QFETCH(int, status);
        QFETCH(QByteArray, body);

        const QByteArray small = pattern(40000);
        const Redirects same = Redirects::SameOrigin;
        const QString elsewhere = QString(server->baseUrl()).replace("127.0.0.1", "localhost");
        server->setRoute("/bounded/small", 200, "OK", small);
        server->setRoute("/bounded/missing", 404, "Not Found", "gone");
        server->setRoute("/bounded/announced", 200, "OK", pattern(70000));
        server->setRoute("/bounded/moved-here", 302, "Found", QByteArray(), "/bounded/small");
        server->setRoute("/bounded/moved-away", 302, "Found", QByteArray(),
                         elsewhere + "/bounded/small");
        server->setMisbehaviour("/bounded/endless", "endless");
        server->setMisbehaviour("/bounded/chunked-small", "chunked", small);
        server->setMisbehaviour("/bounded/chunked-long", "chunked", pattern(200000));
        server->setGzipRoute("/bounded/gzip", small);
        server->setMisbehaviour("/bounded/drip-slow", "drip", small, 3);
        server->setMisbehaviour("/bounded/drip-fast", "drip", small, 0.02);
        server->setMisbehaviour("/bounded/hang", "hang");
        server->setMisbehaviour("/bounded/reset", "reset", small);
        const int requestsBefore = server->requests().size();

        QNetworkAccessManager manager;
        BoundedDownload::Limits limits;
        limits.maxBytes = maxBytes;
        limits.inactivityMs = inactivityMs;
        limits.deadlineMs = deadlineMs;
        limits.redirects = redirects;
        BoundedDownload download(limits);
        QBuffer device;
        QVERIFY(device.open(QIODevice::WriteOnly));
        if (sink != Sink::Memory)
            download.setSink(sink == Sink::Device ? &device : nullptr);
        QSignalSpy finished(&download, &BoundedDownload::finished);
        QSignalSpy cuttingOff(&download, &BoundedDownload::cuttingOff);
        download.get(manager, QNetworkRequest(QUrl(server->baseUrl() + path)));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);

        QCOMPARE(download.outcome(), outcome);
        if (problem.isEmpty())
            QCOMPARE(download.problem(), QString());
        else
            QVERIFY2(QRegularExpression(problem).match(download.problem()).hasMatch(),
                     qPrintable(download.problem()));
        if (status != anyStatus)
            QCOMPARE(download.status(), status);
        QCOMPARE(download.body(), sink == Sink::Memory ? body : QByteArray());
        if (outcome == Outcome::Complete)
            QCOMPARE(download.bytesReceived(),
                     qint64(sink == Sink::Nothing ? small.size() : body.size()));
        QCOMPARE(device.data(), sink == Sink::Device ? body : QByteArray());
        // Cut off only for a bound, and never mid-way for a bound on silence.
        QCOMPARE(cuttingOff.count(), outcome == Outcome::CutOff && !path.contains("moved") ? 1 : 0);
        QCOMPARE(download.cutWhileFlowing(),
                 outcome == Outcome::CutOff && !problem.contains("nothing was received"));

        // The request asked for no encoding; only a redirect on the same
        // origin led to another request.
        const QList<QJsonObject> headers = server->requestHeaders();
        QVERIFY(!headers.isEmpty());
        QCOMPARE(headers.last().value("headers").toObject().value("Accept-Encoding").toString(),
                 QStringLiteral("identity"));
        QStringList requested{"GET " + path};
        if (redirects == same && outcome == Outcome::Complete)
            requested << "GET /bounded/small";
        QCOMPARE(server->requests().mid(requestsBefore), requested);

        // A finished signal comes once, even when the server goes on.
        QTest::qWait(50);
        QCOMPARE(finished.count(), 1);
    }

    // An answer in gzip, asked for, is inflated here under the same bound of
    // bytes as a plain one and a ratio bound; one that is damaged, cut short
    // or in another coding is refused; gzip bytes that the answer does not
    // announce are taken as they are.
    void decoding_data()
    {
        QTest::addColumn<QByteArray>("encoding"); // announced; empty for none
        QTest::addColumn<QByteArray>("bytes");    // sent as they are
        QTest::addColumn<qint64>("bound");        // of bytes, on the wire and decoded
        QTest::addColumn<Sink>("sink");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QByteArray>("body");

        const QByteArray text = randomHex(40000);
        const QByteArray packed = gzipped(text);
        const QByteArray gzip("gzip");
        const qint64 list = 16 * 1024 * 1024; // the bound of the insurer list
        QTest::newRow("gzip within bounds")
            << gzip << packed << maxBytes << Sink::Memory << Outcome::Complete << QString() << text;
        QTest::newRow("gzip written to a device")
            << gzip << packed << maxBytes << Sink::Device << Outcome::Complete << QString() << text;
        QTest::newRow("two gzip members, one answer")
            << gzip << packed + gzipped("tail") << maxBytes << Sink::Memory << Outcome::Complete
            << QString() << text + "tail";
        QTest::newRow("coding in capitals")
            << QByteArray("GZIP") << packed << maxBytes << Sink::Memory << Outcome::Complete
            << QString() << text;
        QTest::newRow("gzip bytes announced as identity")
            << QByteArray("identity") << packed << maxBytes << Sink::Memory << Outcome::Complete
            << QString() << packed;
        QTest::newRow("gzip bytes not announced")
            << QByteArray() << packed << maxBytes << Sink::Memory << Outcome::Complete << QString()
            << packed;
        QTest::newRow("inflates past the bound of bytes")
            << gzip << gzipped(randomHex(maxBytes + 1)) << maxBytes << Sink::Memory
            << Outcome::CutOff << "^the answer inflates to more than 65536 bytes$" << QByteArray();
        QTest::newRow("inflates past the ratio (a bomb)")
            << gzip << gzipped(QByteArray(50 * 1024 * 1024, '\0')) << list << Sink::Device
            << Outcome::CutOff << "^the answer inflates to more than 200 times its [0-9]+ bytes$"
            << QByteArray();
        QTest::newRow("damaged gzip")
            << gzip << QByteArray(packed).replace(packed.size() / 2, 20, QByteArray(20, '\xff'))
            << maxBytes << Sink::Memory << Outcome::CutOff
            << "^the answer's gzip data does not decode \\(" << QByteArray();
        QTest::newRow("gzip cut short")
            << gzip << packed.left(packed.size() / 2) << maxBytes << Sink::Memory << Outcome::CutOff
            << "^the answer's gzip data is cut short$" << QByteArray();
        QTest::newRow("bytes after the gzip data")
            << gzip << packed + "trailing" << maxBytes << Sink::Memory << Outcome::CutOff
            << "^the answer's gzip data does not decode \\(" << QByteArray();
        QTest::newRow("a coding not asked for")
            << QByteArray("deflate") << packed << maxBytes << Sink::Memory << Outcome::CutOff
            << "^the answer is encoded \\(deflate\\)$" << QByteArray();
    }

    void decoding()
    {
        QFETCH(QByteArray, encoding);
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, bound);
        QFETCH(Sink, sink);
        QFETCH(Outcome, outcome);
        QFETCH(QString, problem);
        QFETCH(QByteArray, body);
        const QString path = QStringLiteral("/bounded/encoded");
        server->setAnswer(path, 200,
                          encoding.isEmpty() ? QJsonObject()
                                             : QJsonObject{{"Content-Encoding", QString(encoding)}},
                          bytes);

        QNetworkAccessManager manager;
        BoundedDownload::Limits limits;
        limits.maxBytes = bound;
        limits.inactivityMs = 10000;
        limits.encodings = {"gzip"};
        BoundedDownload download(limits);
        QBuffer device;
        QVERIFY(device.open(QIODevice::WriteOnly));
        if (sink == Sink::Device)
            download.setSink(&device);
        QSignalSpy finished(&download, &BoundedDownload::finished);
        download.get(manager, QNetworkRequest(QUrl(server->baseUrl() + path)));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);

        QCOMPARE(download.outcome(), outcome);
        if (problem.isEmpty())
            QCOMPARE(download.problem(), QString());
        else
            QVERIFY2(QRegularExpression(problem).match(download.problem()).hasMatch(),
                     qPrintable(download.problem()));
        if (outcome == Outcome::Complete) {
            QCOMPARE(sink == Sink::Device ? device.data() : download.body(), body);
            QCOMPARE(download.bytesReceived(), qint64(bytes.size()));
        } else {
            QCOMPARE(download.body(), QByteArray());
            // Cut off before the bound, or long before it for a bomb.
            QVERIFY2(device.data().size() <= qMin(bound, qint64(1024 * 1024)),
                     qPrintable(QString::number(device.data().size())));
        }
        QCOMPARE(
            server->requestHeaders().last().value("headers").toObject().value("Accept-Encoding"),
            QJsonValue("gzip"));
    }

    void noAnswerFails()
    {
        QNetworkAccessManager manager;
        BoundedDownload::Limits limits;
        limits.maxBytes = maxBytes;
        limits.inactivityMs = 5000;
        BoundedDownload download(limits);
        QSignalSpy finished(&download, &BoundedDownload::finished);
        download.get(manager, QNetworkRequest(QUrl("http://127.0.0.1:9/nothing")));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        QCOMPARE(download.outcome(), Outcome::Failed);
        QVERIFY2(download.problem().startsWith("no answer: "), qPrintable(download.problem()));
        QCOMPARE(download.status(), 0);
    }

    // A cut-off transfer ends in the network thread too: deleting its manager
    // lets the thread go, though the server would go on sending.
    void cutTransferLeavesNoThreadBehind()
    {
        server->setMisbehaviour("/bounded/endless", "endless");
        {
            QNetworkAccessManager manager;
            BoundedDownload::Limits limits;
            limits.maxBytes = maxBytes;
            BoundedDownload download(limits);
            QSignalSpy finished(&download, &BoundedDownload::finished);
            download.get(manager, QNetworkRequest(QUrl(server->baseUrl() + "/bounded/endless")));
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
            QCOMPARE(download.outcome(), Outcome::CutOff);
        }
#ifdef Q_OS_LINUX
        QTRY_COMPARE(networkThreadCount(), 0);
#endif
    }
};

QTEST_GUILESS_MAIN(TestBoundedDownload)
#include "tst_boundeddownload.moc"
