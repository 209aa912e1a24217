#include "singleinstance/BlockKey.h"

#include "singleinstance/GuardFolder.h"

#include <QFile>
#include <QSharedMemory>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

const int maxOrphanProbes = 4;

} // namespace

void BlockKey::use(QSharedMemory &memory, const QString &key)
{
    const QString native = GuardFolder::nativeBlockKey(key);
    if (native.isEmpty()) {
        memory.setKey(key);
        return;
    }
    // The segment's System V key comes from the key file's inode. Made here, the file
    // gives the same key to the orphan probe and to the create that follows; made by
    // create alone, a file whose inode a deleted key file had would meet that file's
    // orphaned segment with no probe to remove it.
#ifdef Q_OS_LINUX
    // Never through a link: an existing file or link is left as it is.
    const int fd = ::open(QFile::encodeName(native).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
#endif
    memory.setNativeKey(native);
}

void BlockKey::dropOrphanedBlock(const QString &key)
{
    // A System V segment outlives a killed primary. Attaching and detaching a probe lets
    // Qt remove the segment when the probe was its only user; a segment that a live
    // process still holds keeps its other attachments and stays.
    // Removing an orphan also removes its key file; the file made anew may take an inode
    // that names another orphan, so probe again a few times. A key file still there
    // after the probe left means a live block: nothing more to drop.
    const QString keyFile = GuardFolder::nativeBlockKey(key);
    for (int attempt = 0; attempt < maxOrphanProbes; ++attempt) {
        QSharedMemory probe;
        use(probe, key);
        if (!probe.attach())
            return;
        probe.detach();
        if (keyFile.isEmpty() || QFile::exists(keyFile))
            return;
    }
}
