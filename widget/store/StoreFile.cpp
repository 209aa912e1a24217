#include "store/StoreFile.h"

#include <QFileInfo>
#include <QQmlEngine>
#include <QSqlDatabase>

Q_LOGGING_CATEGORY(lcStore, "perlane.store")

namespace StoreFile {

QString moduleFile(QQmlEngine *engine)
{
    if (!engine)
        return QString();
    const QString base = engine->offlineStorageDatabaseFilePath(QStringLiteral("Mutuelles"));
    const QString connection = QFileInfo(base).fileName();
    if (QSqlDatabase::contains(connection))
        return QSqlDatabase::database(connection, false).databaseName();
    return base + QStringLiteral(".sqlite");
}

} // namespace StoreFile
