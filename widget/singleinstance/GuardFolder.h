#pragma once

#include <QString>

// Where the guard's files live for a key. On Linux they sit in a folder private to the
// user (the runtime folder, else one under the cache folder); elsewhere the system's
// own name spaces hold them and there is no folder.
class GuardFolder
{
public:
    // The private folder that holds the guard's files for a key on Linux: the runtime
    // folder, or when that takes no new file (read-only, out of inodes) a folder of the
    // user's own under the cache folder; a folder where a guard already lives comes
    // first. Chosen once per key. Empty when no folder works, and elsewhere.
    static QString path(const QString &key);
    // Where the primary listens for a key: a socket in the guard's folder on Linux, the
    // plain key elsewhere.
    static QString serverName(const QString &key);
    // The native key of the block for a key: a path in the guard's private
    // folder on Linux; empty where Qt's own key is used.
    static QString nativeBlockKey(const QString &key);
};
