/*
 * Keeps one descriptor for the lock file: the first successful acquire opens it, release unlocks
 * but leaves it open for the next acquire, and the destructor closes it.
 */
#include "singleinstance/GuardFileLock.h"

#include "singleinstance/GuardFolder.h"

#ifdef Q_OS_LINUX
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

GuardFileLock::GuardFileLock(const QString &key) : key(key) {}

GuardFileLock::~GuardFileLock()
{
#ifdef Q_OS_LINUX
    if (fd >= 0)
        ::close(fd);
#endif
}

void GuardFileLock::acquire()
{
#ifdef Q_OS_LINUX
    if (fd < 0) {
        const QString path = GuardFolder::serverName(key) + QStringLiteral(".lock");
        // Without a guard folder serverName returns the bare key, not an absolute path.
        if (!path.startsWith(QLatin1Char('/')))
            return;
        fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
    }
    // A signal can interrupt the wait; it is then resumed.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
#endif
}

void GuardFileLock::release()
{
#ifdef Q_OS_LINUX
    if (fd >= 0)
        ::flock(fd, LOCK_UN);
#endif
}
