/*
 * Looks up which SQLite file backs the store, preferring a connection Qt already holds, and sorts
 * lock errors from other failures.
 */
#include "store/StoreFile.h"

#include <QFileInfo>
#include <QQmlEngine>
#include <QSqlDatabase>
#include <QSqlError>

Q_LOGGING_CATEGORY(lcStore, "perlane.store")

namespace StoreFile {

QString moduleFile(QQmlEngine *engine)
{
    if (!engine)
        return QString();
    const QString base = engine->offlineStorageDatabaseFilePath(QStringLiteral("Mutuelles"));
    const QString connection = QFileInfo(base).fileName();
    // Passing false keeps this lookup from opening the connection; only its configured file name
    // is wanted.
    if (QSqlDatabase::contains(connection))
        return QSqlDatabase::database(connection, false).databaseName();
    return base + QStringLiteral(".sqlite");
}

bool isBusy(const QSqlError &error)
{
    static const QString busy = QStringLiteral("5");
    static const QString locked = QStringLiteral("6");
    return error.nativeErrorCode() == busy || error.nativeErrorCode() == locked;
}

} // namespace StoreFile
