#include "shell/UsageReport.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

namespace {

QByteArray field(const QByteArray &name, const QByteArray &value, bool last = false)
{
    return "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n" +
           (last ? "--margin--\r\n" : "--margin\r\n");
}

QByteArray expectedBody(const QList<QByteArray> &values)
{
    const QList<QByteArray> keys = {"Uuid",
                                    "OSType",
                                    "OSVersion",
                                    "OSVersionReadable",
                                    "LaunchCounter",
                                    "ShowCardViewCounter",
                                    "ShowMainViewCounter",
                                    "DontAskBeforeQuit",
                                    "MutuelleFileOpenedCounter"};
    QByteArray body = "--margin\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\n"
                      "/api/vormelperlane/tracking/\r\n--margin\r\n";
    for (int i = 0; i < keys.size(); ++i)
        body += field(keys.at(i), values.at(i), i == keys.size() - 1);
    return body;
}

} // namespace

class TestUsageReport : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir folder;

    QSettings *freshSettings(const QString &name)
    {
        return new QSettings(folder.filePath(name), QSettings::IniFormat, this);
    }

private slots:
    void firstStartSendsEveryFieldEvenEmpty()
    {
        QSettings *settings = freshSettings("empty.ini");
        QCOMPARE(UsageReport::body(*settings), expectedBody({"", "", "", "", "", "", "", "", ""}));
    }

    void storedValuesAreSentAsText_data()
    {
        QTest::addColumn<QVariant>("dontAsk");
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("true as 1") << QVariant(true) << QByteArray("1");
        QTest::newRow("false as 0") << QVariant(false) << QByteArray("0");
        QTest::newRow("text true as 1") << QVariant(QStringLiteral("true")) << QByteArray("1");
        QTest::newRow("other text unchanged")
            << QVariant(QStringLiteral("True")) << QByteArray("True");
    }

    void storedValuesAreSentAsText()
    {
        QFETCH(QVariant, dontAsk);
        QFETCH(QByteArray, sent);
        QSettings *settings =
            freshSettings(QStringLiteral("later-%1.ini").arg(QTest::currentDataTag()));
        const QUuid uuid(QStringLiteral("{0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9}"));
        settings->setValue("Uuid", QVariant::fromValue(uuid));
        settings->setValue("OSType", "debian");
        settings->setValue("OSVersion", "12");
        settings->setValue("OSVersionReadable",
                           QStringLiteral("Debian GNU/Linux 12 (bookworm) — é"));
        settings->setValue("LaunchCounter", 12);
        settings->setValue("ShowMainViewCounter", 7);
        settings->setValue("DontAskBeforeQuit", dontAsk);
        settings->setValue("MutuelleFileOpenedCounter", 3);
        settings->sync();

        // Read back through a second object, as the next start would.
        QSettings reread(settings->fileName(), QSettings::IniFormat);
        QCOMPARE(UsageReport::body(reread),
                 expectedBody({"{0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9}", "debian", "12",
                               QStringLiteral("Debian GNU/Linux 12 (bookworm) — é").toUtf8(), "12",
                               "", "7", sent, "3"}));
    }

    void requestCarriesTypeAndExactLength()
    {
        const QByteArray body = UsageReport::body(*freshSettings("length.ini"));
        const QNetworkRequest request = UsageReport::request(body);
        QCOMPARE(request.url().toString(),
                 QStringLiteral("http://127.0.0.1:9/vormelperlane/tracking/"));
        QCOMPARE(request.header(QNetworkRequest::ContentTypeHeader).toByteArray(),
                 QByteArray("multipart/form-data; boundary=margin"));
        QCOMPARE(request.header(QNetworkRequest::ContentLengthHeader).toInt(), body.size());
    }
};

QTEST_GUILESS_MAIN(TestUsageReport)
#include "tst_usagereport.moc"
