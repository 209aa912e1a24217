#pragma once

#include <QString>

// Puts a damaged insurer store aside, under a new name, so that the store
// module finds no store and rebuilds it from its seed rows. A store that is
// merely busy or locked, or that cannot be opened, is left alone.
namespace StoreRecovery {

// `databasePath` is the local storage path of the database without suffix
// (QQmlEngine::offlineStorageDatabaseFilePath()); its ".sqlite" and ".ini"
// files are checked. Returns true when the store was set aside.
bool setAsideIfDamaged(const QString &databasePath);

} // namespace StoreRecovery
