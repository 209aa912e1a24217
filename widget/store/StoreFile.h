#pragma once

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcStore)

class QQmlEngine;
class QSqlError;

namespace StoreFile {

// The layout version that the store module records with the store, and the
// data version of its built-in rows. The store module takes both from here
// (DataRefresh gives them to it).
inline const QString layoutVersion = QStringLiteral("2");
constexpr int seedDataVersion = 21;

// The SQLite file of the insurer store that the store module opens through
// local storage in `engine`. Local storage keeps one connection per database
// for the whole process, named after the database's file name, and reuses it
// from every engine: its file is the one written to, even where an engine's
// own storage path names another.
QString moduleFile(QQmlEngine *engine);

// True when a statement failed only because another connection or program
// holds the store (SQLite's busy and locked codes).
bool isBusy(const QSqlError &error);

} // namespace StoreFile
