#include "singleinstance/SingleApplicationPrivate.h"

#include "singleinstance/InstanceHandshake.h"
#include "singleinstance/SingleApplication.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDataStream>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSharedMemory>
#include <QStandardPaths>
#include <QThread>
#include <QtDebug>

#include <cstring>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#endif

#ifdef Q_OS_LINUX
#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const int maxOrphanProbes = 4;
// How long a leaving instance waits for a primary that has not yet taken its bytes: a
// primary still starting up, or busy on its store, reads them once its event loop runs.
const int pendingWriteWaitMs = 15000;
// How long a leaving instance then waits for its connection to close.
const int closingWaitMs = 1000;
// The waits of a hand-over are cut into slices, between which the start checks
// that the primary's process still runs.
const int waitSliceMs = 100;

// Cuts UTF-8 text to at most maxBytes without splitting a multi-byte character.
QByteArray truncatedUtf8(QByteArray text, int maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    int end = maxBytes;
    while (end > 0 && (static_cast<quint8>(text.at(end)) & 0xC0) == 0x80)
        --end;
    text.truncate(end);
    return text;
}

} // namespace

SingleApplicationPrivate::SingleApplicationPrivate(SingleApplication *owner, int flags)
    : owner(owner), flags(flags)
{
    blockKey = deriveBlockKey(flags);
}

SingleApplicationPrivate::~SingleApplicationPrivate()
{
    if (clientSocket) {
        // Let what was written reach the primary before the socket goes: a Windows pipe
        // closed while a write is still pending loses it, and with it the hand-over.
        if (clientSocket->state() == QLocalSocket::ConnectedState) {
            if (clientSocket->bytesToWrite() > 0)
                clientSocket->waitForBytesWritten(pendingWriteWaitMs);
            clientSocket->disconnectFromServer();
            if (clientSocket->state() != QLocalSocket::UnconnectedState)
                clientSocket->waitForDisconnected(closingWaitMs);
        }
        clientSocket->close();
        delete clientSocket;
        clientSocket = nullptr;
    }
    if (block) {
        lockBlock();
        if (server) {
            // The peers go with the server; their handlers must not run against a guard
            // that is being torn down.
            for (auto it = peers.keyBegin(); it != peers.keyEnd(); ++it)
                (*it)->disconnect();
            peers.clear();
            server->close();
            delete server;
            server = nullptr;
            InstanceBlock *record = data();
            record->primaryRunning = 0;
            record->primaryProcessId = -1;
            record->primaryUserName[0] = '\0';
            record->crc = blockCrc(record);
        }
        unlockBlock();
        delete block;
        block = nullptr;
    }
#ifdef Q_OS_LINUX
    if (fileLock >= 0)
        ::close(fileLock);
#endif
    peers.clear();
    blockKey.clear();
}

QString SingleApplicationPrivate::deriveBlockKey(int flags)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData("SingleApplication", 17);
    hash.addData(QCoreApplication::applicationName().toUtf8());
    hash.addData(QCoreApplication::organizationName().toUtf8());
    hash.addData(QCoreApplication::organizationDomain().toUtf8());
    if (!(flags & SingleApplication::KeyWithoutVersion))
        hash.addData(QCoreApplication::applicationVersion().toUtf8());
    if (!(flags & SingleApplication::KeyWithoutPath))
        hash.addData(QCoreApplication::applicationFilePath().toLower().toUtf8());
    if (flags & SingleApplication::PerUser)
        hash.addData(SingleApplication::currentUserName().toUtf8());
    return QString::fromLatin1(hash.result().toBase64())
        .replace(QLatin1Char('/'), QLatin1Char('_'));
}

#ifdef Q_OS_LINUX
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

QString SingleApplicationPrivate::guardFolder(const QString &key)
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

QString SingleApplicationPrivate::serverName(const QString &key)
{
#ifdef Q_OS_LINUX
    // The guard's folder is private to the user (mode 0700), so only the user's own
    // processes can reach the socket, whatever its file mode.
    const QString folder = guardFolder(key);
    if (!folder.isEmpty())
        return folder + QLatin1Char('/') + key;
#endif
    return key;
}

QString SingleApplicationPrivate::nativeBlockKey(const QString &key)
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

void SingleApplicationPrivate::useBlockKey(QSharedMemory &memory, const QString &key)
{
    const QString native = nativeBlockKey(key);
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

quint16 SingleApplicationPrivate::blockCrc(const InstanceBlock *block)
{
    return qChecksum(reinterpret_cast<const char *>(block), 16, Qt::ChecksumIso3309);
}

InstanceBlock *SingleApplicationPrivate::data() const
{
    return static_cast<InstanceBlock *>(block->data());
}

void SingleApplicationPrivate::dropOrphanedBlock()
{
    // A System V segment outlives a killed primary. Attaching and detaching a probe lets
    // Qt remove the segment when the probe was its only user; a segment that a live
    // process still holds keeps its other attachments and stays.
    // Removing an orphan also removes its key file; the file made anew may take an inode
    // that names another orphan, so probe again a few times. A key file still there
    // after the probe left means a live block: nothing more to drop.
    const QString keyFile = nativeBlockKey(blockKey);
    for (int attempt = 0; attempt < maxOrphanProbes; ++attempt) {
        QSharedMemory probe;
        useBlockKey(probe, blockKey);
        if (!probe.attach())
            return;
        probe.detach();
        if (keyFile.isEmpty() || QFile::exists(keyFile))
            return;
    }
}

void SingleApplicationPrivate::acquireFileLock()
{
#ifdef Q_OS_LINUX
    // On Unix, Qt removes the block's System V semaphore when the process that happened to
    // create it lets go of it, even while others use it; a process that then locks gets a
    // fresh semaphore and two starts can hold "the" lock at once. A file lock has no such
    // owner and is released by the kernel when its process dies.
    if (fileLock < 0) {
        const QString path = serverName(blockKey) + QStringLiteral(".lock");
        if (!path.startsWith(QLatin1Char('/')))
            return;
        fileLock = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fileLock < 0)
            return;
    }
    while (::flock(fileLock, LOCK_EX) != 0 && errno == EINTR) {
    }
#endif
}

void SingleApplicationPrivate::releaseFileLock()
{
#ifdef Q_OS_LINUX
    if (fileLock >= 0)
        ::flock(fileLock, LOCK_UN);
#endif
}

// A block opened with a native key has no lock of its own: the file lock
// alone guards it then.
void SingleApplicationPrivate::lockBlock()
{
    acquireFileLock();
    if (!block->key().isEmpty())
        block->lock();
}

void SingleApplicationPrivate::unlockBlock()
{
    if (!block->key().isEmpty())
        block->unlock();
    releaseFileLock();
}

bool SingleApplicationPrivate::openBlock()
{
    // Under the file lock, so that no other start sees the new block before its reset.
    acquireFileLock();
#ifdef Q_OS_UNIX
    dropOrphanedBlock();
#endif
    block = new QSharedMemory();
    useBlockKey(*block, blockKey);
    if (block->create(sizeof(InstanceBlock), QSharedMemory::ReadWrite)) {
        if (!block->key().isEmpty())
            block->lock();
        resetBlock();
        if (!block->key().isEmpty())
            block->unlock();
        releaseFileLock();
        return true;
    }
    // A failed create leaves an object with a native key unable to attach (its unused
    // lock keeps the error), so a fresh one attaches.
    delete block;
    block = new QSharedMemory();
    useBlockKey(*block, blockKey);
    const bool attached = block->attach(QSharedMemory::ReadWrite);
    releaseFileLock();
    if (attached)
        return true;
    qCritical().noquote() << "SingleApplication: Unable to attach to shared memory block.";
    qCritical().noquote() << "SingleApplication:" << block->errorString();
    return false;
}

void SingleApplicationPrivate::resetBlock()
{
    InstanceBlock *record = data();
    record->primaryRunning = 0;
    record->secondaryCount = 0;
    record->primaryProcessId = -1;
    record->primaryUserName[0] = '\0';
    record->crc = blockCrc(record);
}

void SingleApplicationPrivate::becomePrimary()
{
    const QString name = serverName(blockKey);
    QLocalServer::removeServer(name);
    server = new QLocalServer();
#ifdef Q_OS_LINUX
    server->setSocketOptions(QLocalServer::UserAccessOption);
#else
    server->setSocketOptions((flags & SingleApplication::PerUser)
                                 ? QLocalServer::UserAccessOption
                                 : QLocalServer::WorldAccessOption);
#endif
    server->listen(name);
    connect(server, &QLocalServer::newConnection, this,
            &SingleApplicationPrivate::slotConnectionEstablished);

    InstanceBlock *record = data();
    record->primaryRunning = 1;
    record->primaryProcessId = QCoreApplication::applicationPid();
    const QByteArray user = truncatedUtf8(SingleApplication::currentUserName().toUtf8(),
                                          sizeof(record->primaryUserName) - 1);
    std::memcpy(record->primaryUserName, user.constData(), static_cast<size_t>(user.size()));
    record->primaryUserName[user.size()] = '\0';
    record->crc = blockCrc(record);
    instanceId = 0;
}

void SingleApplicationPrivate::dialPrimary(int timeoutMs, ConnectionKind kind)
{
    if (!clientSocket)
        clientSocket = new QLocalSocket();
    if (clientSocket->state() == QLocalSocket::ConnectedState)
        return;
    if (clientSocket->state() == QLocalSocket::UnconnectedState ||
        clientSocket->state() == QLocalSocket::ClosingState)
        clientSocket->connectToServer(serverName(blockKey), QIODevice::ReadWrite);
    if (clientSocket->state() == QLocalSocket::ConnectingState)
        clientSocket->waitForConnected(timeoutMs);
    if (clientSocket->state() != QLocalSocket::ConnectedState)
        return;

    const QByteArray body = InstanceHandshake::encodeBody(blockKey, kind, instanceId);
    const QByteArray prefix = InstanceHandshake::encodePrefix(body.size());
    clientSocket->write(prefix);
    clientSocket->write(body);
    clientSocket->flush();
    clientSocket->waitForBytesWritten(timeoutMs);
}

bool SingleApplicationPrivate::processRuns(qint64 processId)
{
    if (processId <= 0)
        return false;
#ifdef Q_OS_WIN
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(processId));
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
#else
    return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
#endif
}

void SingleApplicationPrivate::releaseBlock()
{
    delete block;
    block = nullptr;
}

void SingleApplicationPrivate::dropClient()
{
    if (!clientSocket)
        return;
    clientSocket->abort();
    delete clientSocket;
    clientSocket = nullptr;
}

SingleApplicationPrivate::HandOver SingleApplicationPrivate::handOver(qint64 primaryProcessId,
                                                                      int connectTimeoutMs)
{
    clientSocket = new QLocalSocket();
    QElapsedTimer clock;
    clock.start();
    // A primary still starting may not listen yet: dial again until it does.
    while (clientSocket->state() != QLocalSocket::ConnectedState) {
        if (clientSocket->state() == QLocalSocket::UnconnectedState)
            clientSocket->connectToServer(serverName(blockKey), QIODevice::ReadWrite);
        if (clientSocket->state() == QLocalSocket::ConnectingState)
            clientSocket->waitForConnected(waitSliceMs);
        if (clientSocket->state() == QLocalSocket::ConnectedState)
            break;
        if (!processRuns(primaryProcessId))
            return HandOver::PrimaryGone;
        if (clock.elapsed() >= connectTimeoutMs)
            return HandOver::Undelivered;
        if (clientSocket->state() == QLocalSocket::UnconnectedState)
            QThread::msleep(waitSliceMs);
    }

    const QByteArray body = InstanceHandshake::encodeBody(blockKey, DuplicateStart, instanceId);
    clientSocket->write(InstanceHandshake::encodePrefix(body.size()));
    clientSocket->write(body);
    clientSocket->flush();
    // A Windows pipe closed while a write is pending loses it: wait until the
    // primary has taken the bytes, as long as it runs.
    clock.restart();
    while (clientSocket->bytesToWrite() > 0) {
        clientSocket->waitForBytesWritten(waitSliceMs);
        if (clientSocket->bytesToWrite() == 0)
            break;
        if (!processRuns(primaryProcessId))
            return HandOver::PrimaryGone;
        if (clock.elapsed() >= pendingWriteWaitMs)
            return HandOver::Undelivered;
        if (clientSocket->state() != QLocalSocket::ConnectedState)
            return primaryEnds(primaryProcessId) ? HandOver::PrimaryGone : HandOver::Undelivered;
    }
    // A pipe that breaks under a pending write also empties it: when the
    // primary was killed, the bytes never reached it.
    if (clientSocket->state() != QLocalSocket::ConnectedState && primaryEnds(primaryProcessId))
        return HandOver::PrimaryGone;
    clientSocket->disconnectFromServer();
    clock.restart();
    while (clientSocket->state() != QLocalSocket::UnconnectedState &&
           clock.elapsed() < closingWaitMs && processRuns(primaryProcessId))
        clientSocket->waitForDisconnected(waitSliceMs);
    // Bytes left in the pipe of a primary that ended meanwhile were never read.
    return processRuns(primaryProcessId) ? HandOver::Delivered : HandOver::PrimaryGone;
}

bool SingleApplicationPrivate::primaryEnds(qint64 processId)
{
    // The pipe of a killed process breaks a moment before the system reports
    // the process itself as ended.
    QElapsedTimer clock;
    clock.start();
    while (processRuns(processId)) {
        if (clock.elapsed() >= closingWaitMs)
            return false;
        QThread::msleep(waitSliceMs / 4);
    }
    return true;
}

void SingleApplicationPrivate::slotConnectionEstablished()
{
    QLocalSocket *socket = server->nextPendingConnection();
    if (!socket)
        return;
    peers.insert(socket, PeerState());

    // Lookups never recreate a missing entry: it was removed on disconnection, and a
    // recreated one would outlive the socket.
    connect(socket, &QLocalSocket::aboutToClose, socket, [this, socket]() {
        const auto it = peers.constFind(socket);
        if (it != peers.constEnd())
            slotClientConnectionClosed(socket, it->instanceId);
    });
    connect(socket, &QLocalSocket::disconnected, socket, [this, socket]() {
        peers.remove(socket);
        socket->deleteLater();
    });
    connect(socket, &QLocalSocket::readyRead, socket, [this, socket]() {
        const auto it = peers.constFind(socket);
        if (it == peers.constEnd())
            return;
        const PeerState state = *it;
        switch (state.stage) {
        case AwaitLength:
            readLengthPrefix(socket);
            break;
        case AwaitHandshake:
            readHandshake(socket);
            break;
        case Ready:
            slotDataAvailable(socket, state.instanceId);
            break;
        }
    });
}

void SingleApplicationPrivate::readLengthPrefix(QLocalSocket *socket)
{
    auto it = peers.find(socket);
    if (it == peers.end())
        return;
    if (socket->bytesAvailable() < InstanceHandshake::prefixSize)
        return;
    it->bodyLength = InstanceHandshake::decodePrefix(socket->read(InstanceHandshake::prefixSize));
    it->stage = AwaitHandshake;
    if (InstanceHandshake::lengthTooLarge(it->bodyLength)) {
        socket->close();
        return;
    }
    if (socket->bytesAvailable() >= it->bodyLength)
        readHandshake(socket);
}

void SingleApplicationPrivate::readHandshake(QLocalSocket *socket)
{
    auto it = peers.find(socket);
    if (it == peers.end())
        return;
    const qint64 length = it->bodyLength;
    if (socket->bytesAvailable() < length)
        return;
    // A zero or negative length yields an empty body, which fails the stream check.
    const QByteArray body = length > 0 ? socket->read(length) : QByteArray();
    const InstanceHandshake::Parsed parsed = InstanceHandshake::parseBody(body, blockKey);
    if (parsed.status != InstanceHandshake::Status::Accepted) {
        socket->close();
        return;
    }
    it->stage = Ready;
    it->instanceId = parsed.instanceId;
    const quint32 peerId = parsed.instanceId;
    const QPointer<QLocalSocket> guard(socket);
    if (parsed.kind == DuplicateStart ||
        (parsed.kind == SecondaryStart && (flags & SingleApplication::AnnounceSecondary)))
        emit owner->instanceStarted();
    // A receiver of the signal may have run the event loop meanwhile.
    if (guard && socket->bytesAvailable() > 0)
        slotDataAvailable(socket, peerId);
}

void SingleApplicationPrivate::slotDataAvailable(QLocalSocket *socket, uint instanceId)
{
    emit owner->receivedMessage(instanceId, socket->readAll());
}

void SingleApplicationPrivate::slotClientConnectionClosed(QLocalSocket *socket, uint instanceId)
{
    // Only a peer whose handshake was accepted may deliver data; bytes left behind a
    // refused or unfinished handshake are dropped.
    const auto it = peers.constFind(socket);
    if (it == peers.constEnd() || it->stage != Ready)
        return;
    if (socket->bytesAvailable() > 0)
        slotDataAvailable(socket, instanceId);
}
