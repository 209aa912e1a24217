#include "singleinstance/GuardFolder.h"

#ifdef Q_OS_LINUX
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <QStringList>
#include <QtDebug>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The longest path a local socket can have, its terminating NUL aside.
const int maxSocketPath = 107;

// A folder that only this user can enter: made when missing, never through a link.
bool isPrivateFolder(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    struct stat info;
    if (::lstat(path.constData(), &info) != 0) {
        if (errno != ENOENT || ::mkdir(path.constData(), 0700) != 0 ||
            ::lstat(path.constData(), &info) != 0)
            return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    return (info.st_mode & 077) == 0 || ::chmod(path.constData(), 0700) == 0;
}

// Whether a new file can be made in `folder`: a read-only or full file system takes none,
// and the guard needs three (key file, lock file, socket).
bool acceptsNewFiles(const QString &folder)
{
    const QByteArray probe =
        QFile::encodeName(folder + QStringLiteral("/.probe-%1").arg(::getpid()));
    const int fd =
        ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(probe.constData());
    return true;
}

QString chooseGuardFolder(const QString &key)
{
    QStringList candidates;
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty())
        candidates << runtime;
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (!cache.isEmpty() && QDir().mkpath(cache))
        candidates << cache + QStringLiteral("/vormelperlane");

    QStringList usable;
    for (const QString &folder : qAsConst(candidates)) {
        if (QFile::encodeName(folder + QLatin1Char('/') + key).size() > maxSocketPath ||
            !isPrivateFolder(folder))
            continue;
        // A guard that lives there already is joined, even where no new file fits.
        if (QFileInfo::exists(folder + QLatin1Char('/') + key + QStringLiteral(".shm")))
            return folder;
        if (acceptsNewFiles(folder))
            usable << folder;
    }
    return usable.value(0);
}

} // namespace
#endif

QString GuardFolder::path(const QString &key)
{
#ifdef Q_OS_LINUX
    // Chosen once: every file of the guard must stay in the same folder.
    static QHash<QString, QString> chosen;
    const auto known = chosen.constFind(key);
    if (known != chosen.constEnd())
        return *known;
    const QString folder = chooseGuardFolder(key);
    chosen.insert(key, folder);
    if (!folder.isEmpty() &&
        folder != QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
        qWarning().noquote() << "SingleApplication: The runtime folder takes no new file; using"
                             << folder;
    return folder;
#else
    Q_UNUSED(key)
    return QString();
#endif
}

QString GuardFolder::serverName(const QString &key)
{
#ifdef Q_OS_LINUX
    // The guard's folder is private to the user (mode 0700), so only the user's own
    // processes can reach the socket, whatever its file mode.
    const QString folder = path(key);
    if (!folder.isEmpty())
        return folder + QLatin1Char('/') + key;
#endif
    return key;
}

QString GuardFolder::nativeBlockKey(const QString &key)
{
#ifdef Q_OS_LINUX
    // Qt's own keys name files in the shared temporary folder, where another
    // account could create them first and lock the widget out. A native key
    // that is a path in the guard's private folder cannot be taken that way.
    const QString name = serverName(key);
    if (name.startsWith(QLatin1Char('/')))
        return name + QStringLiteral(".shm");
#else
    Q_UNUSED(key)
#endif
    return QString();
}
