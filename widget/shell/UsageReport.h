#pragma once

#include "net/BoundedDownload.h"

#include <QByteArray>
#include <QNetworkRequest>

class QSettings;

// The usage report: a multipart/form-data body with the fixed boundary
// "margin", made of the action field and one field per settings key.
namespace UsageReport {

QByteArray body(const QSettings &settings);
QNetworkRequest request(const QByteArray &body);

// The bounds within which the server's answer is read, and dropped.
constexpr qint64 maxAnswerBytes = 64 * 1024;
constexpr int defaultInactivityMs = 20000;
constexpr int defaultDeadlineMs = 60000;
BoundedDownload::Limits answerLimits();
// Tests shorten the time limits of later reports.
void setAnswerTimeLimits(int inactivityMs, int deadlineMs);

} // namespace UsageReport
