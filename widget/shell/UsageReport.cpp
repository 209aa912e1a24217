/*
 * Builds the usage report and the request that carries it, and holds the limits for reading the
 * answer. body() turns the settings into bytes at once, so a caller can keep a report and send it
 * later with the counters as they were. request() must get the same bytes that are then posted,
 * since it declares their length. The time limits are the only state that changes; they are
 * atomics, written by setAnswerTimeLimits() and read by answerLimits().
 */
#include "shell/UsageReport.h"

#include "shell/ApiServer.h"

#include <QSettings>
#include <QStringList>
#include <QUuid>
#include <atomic>

namespace {

std::atomic<int> inactivityMs{UsageReport::defaultInactivityMs};
std::atomic<int> deadlineMs{UsageReport::defaultDeadlineMs};

const QByteArray boundary = QByteArrayLiteral("margin");
const QByteArray crlf = QByteArrayLiteral("\r\n");

QByteArray delimiter()
{
    return QByteArrayLiteral("--") + boundary;
}

QByteArray dispositionLine(const QString &name)
{
    return QByteArrayLiteral("Content-Disposition: form-data; name=\"") + name.toUtf8() + "\"";
}

QString valueText(const QVariant &value)
{
    // A missing key gives an empty value, so its field is still sent.
    if (!value.isValid())
        return QString();
    if (value.userType() == qMetaTypeId<QUuid>())
        return value.value<QUuid>().toString();
    const QString text = value.toString();
    // A boolean and its text form both end as a digit: DontAskBeforeQuit set to true gives "1",
    // while a LaunchCounter of 12 stays "12".
    if (text == QLatin1String("true"))
        return QStringLiteral("1");
    if (text == QLatin1String("false"))
        return QStringLiteral("0");
    return text;
}

} // namespace

namespace UsageReport {

QByteArray body(const QSettings &settings)
{
    static const QStringList keys = {QStringLiteral("Uuid"),
                                     QStringLiteral("OSType"),
                                     QStringLiteral("OSVersion"),
                                     QStringLiteral("OSVersionReadable"),
                                     QStringLiteral("LaunchCounter"),
                                     QStringLiteral("ShowCardViewCounter"),
                                     QStringLiteral("ShowMainViewCounter"),
                                     QStringLiteral("DontAskBeforeQuit"),
                                     QStringLiteral("MutuelleFileOpenedCounter")};

    QByteArray data = delimiter() + crlf;
    data += dispositionLine(QStringLiteral("action")) + crlf;
    // The empty line ends the part's headers; without it the value would be read as one of them.
    data += crlf;
    data += QByteArrayLiteral("/api/vormelperlane/tracking/") + crlf;
    data += delimiter() + crlf;
    for (int i = 0; i < keys.size(); ++i) {
        data += dispositionLine(keys.at(i)) + crlf;
        data += crlf;
        data += valueText(settings.value(keys.at(i))).toUtf8() + crlf;
        const bool last = i == keys.size() - 1;
        // Each delimiter ends one field and opens the next, so the one written before the loop
        // serves the first key. With nine keys, the pass with i = 8 writes --margin-- instead,
        // which closes the body.
        data += (last ? delimiter() + QByteArrayLiteral("--") : delimiter()) + crlf;
    }
    return data;
}

QNetworkRequest request(const QByteArray &body)
{
    QNetworkRequest request(ApiServer::trackingUrl());
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("multipart/form-data; boundary=") + boundary);
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    return request;
}

BoundedDownload::Limits answerLimits()
{
    BoundedDownload::Limits limits;
    limits.maxBytes = maxAnswerBytes;
    limits.inactivityMs = inactivityMs;
    limits.deadlineMs = deadlineMs;
    return limits;
}

void setAnswerTimeLimits(int inactivity, int deadline)
{
    inactivityMs = inactivity;
    deadlineMs = deadline;
}

} // namespace UsageReport
