/*
 * Keeps the outcome of update attempts across restarts and merges in the installer's result.
 * load() comes first, since takeInstallResult() credits the result to the version held in `tried`;
 * it changes the object in memory only, so save() has to follow for the outcome to last.
 */
#include "update/UpdateState.h"

#include "update/UpdateManifest.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

const QString stateFile = QStringLiteral("state.json");
const QString resultFile = QStringLiteral("install-result.txt");
const qint64 maxFileBytes = 4096;

QByteArray readSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.read(maxFileBytes);
}

} // namespace

UpdateState UpdateState::load(const QString &folder)
{
    // A missing, unreadable or damaged file yields an empty object and thus a default state. So
    // does one cut off at 4096 bytes, because it no longer parses.
    const QJsonObject object =
        QJsonDocument::fromJson(readSmallFile(QDir(folder).filePath(stateFile))).object();
    UpdateState state;
    const QString tried = object.value(QLatin1String("tried")).toString();
    // The failure count and time mean something only with a version, so they are dropped when it
    // is malformed. A stored count of -5 loads as 0.
    if (UpdateManifest::isVersion(tried)) {
        state.tried = tried;
        state.failures = qBound(0, object.value(QLatin1String("failures")).toInt(), 1000);
        state.lastTry =
            QDateTime::fromString(object.value(QLatin1String("last_try")).toString(), Qt::ISODate);
    }
    const QString reportTried = object.value(QLatin1String("report_tried")).toString();
    if (UpdateManifest::isVersion(reportTried)) {
        state.reportTried = reportTried;
        state.reportResult = object.value(QLatin1String("report_result")).toInt();
    }
    return state;
}

bool UpdateState::save(const QString &folder) const
{
    QJsonObject object;
    if (!tried.isEmpty()) {
        object.insert(QLatin1String("tried"), tried);
        object.insert(QLatin1String("failures"), failures);
        object.insert(QLatin1String("last_try"), lastTry.toUTC().toString(Qt::ISODate));
    }
    if (!reportTried.isEmpty()) {
        object.insert(QLatin1String("report_tried"), reportTried);
        object.insert(QLatin1String("report_result"), reportResult);
    }
    QDir().mkpath(folder);
    // QSaveFile writes to a temporary file and replaces the old state in commit(), so a failed
    // write leaves the previous state in place.
    QSaveFile file(QDir(folder).filePath(stateFile));
    return file.open(QIODevice::WriteOnly) &&
           file.write(QJsonDocument(object).toJson(QJsonDocument::Compact)) >= 0 && file.commit();
}

QString UpdateState::takeInstallResult(const QString &folder, const QString &ownVersion)
{
    const QString path = QDir(folder).filePath(resultFile);
    if (!QFile::exists(path))
        return QString();
    const QByteArray text = readSmallFile(path).trimmed();
    // Removed before the outcome is judged, so that the next start does not count it again, even
    // when no version was tried.
    QFile::remove(path);
    bool isNumber = false;
    const int code = text.toInt(&isNumber);
    if (tried.isEmpty())
        return QStringLiteral("An install result was found with no update tried; it is ignored");
    reportTried = tried;
    if (isNumber && code == 0 && ownVersion == tried) {
        reportResult = 0;
        failures = 0;
        return QStringLiteral("Update to %1 installed").arg(tried);
    }
    // A success of the installer that left another version running is a failure too.
    reportResult = isNumber && code != 0 ? code : 1;
    ++failures;
    return QStringLiteral("Update to %1 failed (installer exit code %2, this is %3), failure %4")
        .arg(tried, QString::fromLatin1(text.left(20)), ownVersion)
        .arg(failures);
}
