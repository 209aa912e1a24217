#include "LogLines.h"
#include "VendorServer.h"
#include "net/BoundedDownload.h"
#include "shell/ApiServer.h"
#include "shell/UsageReport.h"
#include "shell/WidgetService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QTest>
#include <QUuid>
#include <memory>

namespace {

QSettings widgetSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, "Vormel Perlane", "Quorvex");
}

const QStringList fieldOrder = {"action",
                                "Uuid",
                                "OSType",
                                "OSVersion",
                                "OSVersionReadable",
                                "LaunchCounter",
                                "ShowCardViewCounter",
                                "ShowMainViewCounter",
                                "DontAskBeforeQuit",
                                "MutuelleFileOpenedCounter"};

} // namespace

// The real controller sends its usage report at start-up to the reference
// server; the server keeps the bytes it received and the fields it decoded.
class TestUsageReportServer : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<VendorServer> server;
    std::unique_ptr<WidgetService> widget;

    QJsonObject report(int index) const
    {
        return QJsonDocument::fromJson(server->reports().value(index)).object();
    }

    // The decoded form fields of one report, by name, checking their order.
    QMap<QString, QString> fields(int index) const
    {
        QMap<QString, QString> byName;
        QStringList names;
        for (const QJsonValue &field : report(index).value("fields").toArray()) {
            names << field.toArray().at(0).toString();
            byName.insert(names.last(), field.toArray().at(1).toString());
        }
        if (names != fieldOrder)
            qWarning() << "fields sent:" << names;
        return names == fieldOrder ? byName : QMap<QString, QString>();
    }

    // Starts the widget and waits until the server holds exactly the body
    // that the settings give, after everything received before.
    void startAndExpectOneMoreReport()
    {
        const QByteArray before = server->rawReports();
        const int reportsBefore = server->reports().size();
        widget = std::make_unique<WidgetService>();
        const QByteArray body = UsageReport::body(*widget->userSettings());
        QTRY_COMPARE_WITH_TIMEOUT(server->rawReports(), before + body, 10000);
        QTRY_COMPARE(server->reports().size(), reportsBefore + 1);

        const QJsonObject received = report(reportsBefore);
        QCOMPARE(received.value("content_type").toString(),
                 QStringLiteral("multipart/form-data; boundary=margin"));
        QCOMPARE(received.value("content_length").toString(), QString::number(body.size()));
        QCOMPARE(received.value("body_size").toInt(), body.size());
        QCOMPARE(server->requests().count("POST /vormelperlane/tracking/"), reportsBefore + 1);
    }

private slots:
    void initTestCase()
    {
        server = std::make_unique<VendorServer>();
        QVERIFY(server->start());
        qputenv("VORMELPERLANE_API_URL", server->baseUrl().toUtf8());
        QCOMPARE(ApiServer::trackingUrl().toString(),
                 server->baseUrl() + "/vormelperlane/tracking/");
    }

    void cleanup() { widget.reset(); }

    void firstStartSendsEveryFieldWithEmptyCounters()
    {
        startAndExpectOneMoreReport();
        const QMap<QString, QString> sent = fields(0);
        QCOMPARE(sent.value("action"), QStringLiteral("/api/vormelperlane/tracking/"));
        QVERIFY(QRegularExpression("^\\{[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\\}$")
                    .match(sent.value("Uuid"))
                    .hasMatch());
        QCOMPARE(sent.value("OSType"), QSysInfo::productType());
        QCOMPARE(sent.value("OSVersionReadable"), QSysInfo::prettyProductName());
        QCOMPARE(sent.value("LaunchCounter"), QStringLiteral("1"));
        for (const char *never : {"ShowCardViewCounter", "ShowMainViewCounter", "DontAskBeforeQuit",
                                  "MutuelleFileOpenedCounter"}) {
            QVERIFY2(sent.contains(never), never);
            QCOMPARE(sent.value(never), QString());
        }
    }

    // Shown at once, as a start from the menu is: the report leaves after the
    // first frame but holds the counters of the start, before that show.
    void shownFirstStartReportsTheCountersOfItsStart()
    {
        widgetSettings().clear();
        const QByteArray before = server->rawReports();
        const int reportsBefore = server->reports().size();
        widget = std::make_unique<WidgetService>();
        const QByteArray body = UsageReport::body(*widget->userSettings());
        widget->show();
        QTRY_COMPARE_WITH_TIMEOUT(server->rawReports(), before + body, 10000);
        QTRY_COMPARE(server->reports().size(), reportsBefore + 1);
        const QMap<QString, QString> sent = fields(reportsBefore);
        QCOMPARE(sent.value("LaunchCounter"), QStringLiteral("1"));
        QCOMPARE(sent.value("ShowMainViewCounter"), QString());
        QCOMPARE(widget->userSettings()->value("ShowMainViewCounter").toInt(), 1);
    }

    void laterStartSendsTheRunningTotals()
    {
        const QString uuid = widgetSettings().value("Uuid").toUuid().toString();
        {
            QSettings settings = widgetSettings();
            settings.setValue("ShowMainViewCounter", 5);
            settings.setValue("ShowCardViewCounter", 2);
            settings.setValue("MutuelleFileOpenedCounter", 9);
            settings.setValue("DontAskBeforeQuit", true);
        }
        startAndExpectOneMoreReport();
        const QMap<QString, QString> sent = fields(server->reports().size() - 1);
        QCOMPARE(sent.value("Uuid"), uuid);
        QCOMPARE(sent.value("LaunchCounter"), QStringLiteral("2"));
        QCOMPARE(sent.value("Uuid").size(), 38);
        QCOMPARE(sent.value("ShowMainViewCounter"), QStringLiteral("5"));
        QCOMPARE(sent.value("ShowCardViewCounter"), QStringLiteral("2"));
        QCOMPARE(sent.value("DontAskBeforeQuit"), QStringLiteral("1"));
        QCOMPARE(sent.value("MutuelleFileOpenedCounter"), QStringLiteral("9"));
    }

    // The server's answer is read within 64 KiB and a time limit, and
    // dropped: an answer without end, compressed or dripping is cut off with
    // one line, at every report.
    void answerIsReadWithinBounds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("line");
        QTest::newRow("short answer") << "plain" << QString();
        QTest::newRow("endless answer")
            << "endless"
            << "^Usage report answer cut off: the answer is longer than 65536 bytes$";
        QTest::newRow("answer announced over 64 KiB")
            << "long"
            << "^Usage report answer cut off: the answer announces 70000 bytes";
        QTest::newRow("gzip-encoded answer")
            << "gzip"
            << "^Usage report answer cut off: the answer is encoded \\(gzip\\)$";
        QTest::newRow("answer dripping past the deadline")
            << "drip"
            << "^Usage report answer cut off: the transfer took too long";
    }

    void answerIsReadWithinBounds()
    {
        QFETCH(QString, kind);
        QFETCH(QString, line);
        const QString tracking = QStringLiteral("/vormelperlane/tracking/");
        const auto restore = qScopeGuard([&] {
            server->removeRoute(tracking);
            UsageReport::setAnswerTimeLimits(UsageReport::defaultInactivityMs,
                                             UsageReport::defaultDeadlineMs);
        });
        if (kind == "endless")
            server->setMisbehaviour(tracking, "endless");
        else if (kind == "long")
            server->setRoute(tracking, 200, "OK", QByteArray(70000, 'x'));
        else if (kind == "gzip")
            server->setGzipRoute(tracking, QByteArray(1 << 20, '\0'));
        else if (kind == "drip")
            server->setMisbehaviour(tracking, "drip", QByteArray(1000, 'x'), 0.02);
        UsageReport::setAnswerTimeLimits(10000, 1000);
        const int before = server->requests().count("POST " + tracking);

        LogLines log("perlane.shell");
        widget = std::make_unique<WidgetService>();
        QTRY_COMPARE_WITH_TIMEOUT(server->requests().count("POST " + tracking), before + 1, 10000);
        // The transfer has ended once the controller let it go.
        QTRY_COMPARE_WITH_TIMEOUT(widget->findChildren<BoundedDownload *>().size(), 0, 20000);
        QCOMPARE(log.count("^Usage report answer"), line.isEmpty() ? 0 : 1);
        if (!line.isEmpty())
            QCOMPARE(log.count(line), 1);

        // The widget's data refresh (which asks for gzip) may reach the server
        // after the report: take the report's own request.
        QJsonObject headers;
        for (const QJsonObject &request : server->requestHeaders())
            if (request.value("method") == "POST" && request.value("path") == tracking)
                headers = request.value("headers").toObject();
        QCOMPARE(headers.value("Accept-Encoding").toString(), QStringLiteral("identity"));
    }
};

QTEST_MAIN(TestUsageReportServer)
#include "tst_usagereport_server.moc"
