#pragma once

#include <QByteArray>
#include <QNetworkRequest>

class QSettings;

// The usage report: a multipart/form-data body with the fixed boundary
// "margin", made of the action field and one field per settings key.
namespace UsageReport {

QByteArray body(const QSettings &settings);
QNetworkRequest request(const QByteArray &body);

} // namespace UsageReport
