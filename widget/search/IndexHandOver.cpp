/*
 * Keeps a process-wide table of offered indexes, keyed by store file and guarded by one mutex,
 * from which taking an index removes it.
 */
#include "search/IndexHandOver.h"

#include "search/InsurerIndex.h"

#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex offersMutex;
QHash<QString, std::shared_ptr<const InsurerIndex>> offers;

QString key(const QString &storeFile)
{
    // canonicalFilePath() is empty for a file that does not exist, hence the absolute path.
    const QFileInfo file(storeFile);
    const QString canonical = file.canonicalFilePath();
    return canonical.isEmpty() ? file.absoluteFilePath() : canonical;
}

} // namespace

namespace IndexHandOver {

void offer(const QString &storeFile, std::shared_ptr<const InsurerIndex> index)
{
    // Declared before the locker and so destroyed after it, once the mutex is released.
    std::shared_ptr<const InsurerIndex> replaced; // freed outside the lock
    QMutexLocker locker(&offersMutex);
    std::shared_ptr<const InsurerIndex> &offered = offers[key(storeFile)];
    replaced = std::move(offered);
    offered = std::move(index);
}

std::shared_ptr<const InsurerIndex> take(const QString &storeFile)
{
    QMutexLocker locker(&offersMutex);
    return offers.take(key(storeFile));
}

} // namespace IndexHandOver
