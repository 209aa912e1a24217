#pragma once

#include <QString>

class QSharedMemory;

// The key under which the block is opened, and the clean-up of blocks that killed
// processes left behind under it.
class BlockKey
{
public:
    // Gives `memory` the block's key: Qt's own key, or on Linux the native key in the
    // guard's private folder, whose key file is made here when missing.
    static void use(QSharedMemory &memory, const QString &key);
    // Removes a System V segment under the key that no live process holds any more.
    static void dropOrphanedBlock(const QString &key);
};
