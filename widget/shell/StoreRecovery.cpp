#include "shell/StoreRecovery.h"

#include "store/StoreFile.h"

#include <QDateTime>
#include <QFile>
#include <QLoggingCategory>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <functional>

namespace {

const QString sqliteCorrupt = QStringLiteral("11");
const QString sqliteNotADatabase = QStringLiteral("26");

bool isDamageError(const QSqlError &error)
{
    return error.nativeErrorCode() == sqliteCorrupt ||
           error.nativeErrorCode() == sqliteNotADatabase;
}

// Runs one check; a statement that fails counts as damage only when SQLite
// says so, never when the store is merely busy or locked.
bool checkFails(QSqlDatabase &db, const QString &statement,
                const std::function<bool(QSqlQuery &)> &isSound)
{
    QSqlQuery query(db);
    if (!query.exec(statement))
        return isDamageError(query.lastError());
    return !isSound(query);
}

// Damaged: SQLite reports corruption or a file that is no database, or a store
// recorded at the current layout lacks its tables (a truncated file).
bool isDamaged(const QString &file, bool layoutIsCurrent)
{
    const QString connection = QStringLiteral("store-check-") + QUuid::createUuid().toString();
    bool damaged = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(file);
        // A store locked by another program is left alone at once, not waited for.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=100"));
        if (db.open()) {
            damaged = checkFails(db, QStringLiteral("PRAGMA quick_check"), [](QSqlQuery &q) {
                return q.next() && q.value(0).toString() == QLatin1String("ok");
            });
            if (!damaged && layoutIsCurrent)
                damaged = checkFails(
                    db, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"),
                    [](QSqlQuery &q) {
                        QStringList tables;
                        while (q.next())
                            tables << q.value(0).toString();
                        return tables.contains(QLatin1String("Mutuelles")) &&
                               tables.contains(QLatin1String("MutuellesSettings"));
                    });
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(connection);
    return damaged;
}

} // namespace

namespace StoreRecovery {

bool setAsideIfDamaged(const QString &databasePath)
{
    const QString file = databasePath + QStringLiteral(".sqlite");
    const QString ini = databasePath + QStringLiteral(".ini");
    if (!QFile::exists(file))
        return false;
    const bool layoutIsCurrent =
        QSettings(ini, QSettings::IniFormat).value(QStringLiteral("Version")).toString() ==
        StoreFile::layoutVersion;
    if (!isDamaged(file, layoutIsCurrent))
        return false;

    const QString suffix = QStringLiteral(".damaged-") + QDateTime::currentDateTime().toString(
                                                             QStringLiteral("yyyyMMdd-hhmmss-zzz"));
    if (!QFile::rename(file, file + suffix)) {
        qCWarning(lcStore) << "Insurer store" << file << "is damaged and could not be set aside";
        return false;
    }
    QFile::rename(ini, ini + suffix);
    qCWarning(lcStore).noquote() << "Insurer store was damaged; kept it as" << file + suffix
                                 << "and rebuilt it from the built-in list";
    return true;
}

} // namespace StoreRecovery
