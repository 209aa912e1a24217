#pragma once

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcStore)

class QQmlEngine;

namespace StoreFile {

// The SQLite file of the insurer store that the store module opens through
// local storage in `engine`. Local storage keeps one connection per database
// for the whole process, named after the database's file name, and reuses it
// from every engine: its file is the one written to, even where an engine's
// own storage path names another.
QString moduleFile(QQmlEngine *engine);

} // namespace StoreFile
