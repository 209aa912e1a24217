#include "singleinstance/SingleApplicationPrivate.h"

#include "singleinstance/BlockKey.h"
#include "singleinstance/GuardFolder.h"
#include "singleinstance/SingleApplication.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSharedMemory>
#include <QtDebug>

#include <cstring>

namespace {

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

QByteArray handshake(const QString &key, InstanceHandshake::ConnectionKind kind, quint32 instanceId)
{
    const QByteArray body = InstanceHandshake::encodeBody(key, kind, instanceId);
    return InstanceHandshake::encodePrefix(body.size()) + body;
}

} // namespace

SingleApplicationPrivate::SingleApplicationPrivate(SingleApplication *owner, int flags)
    : owner(owner), blockKey(deriveBlockKey(flags)), flags(flags), fileLock(blockKey)
{
}

SingleApplicationPrivate::~SingleApplicationPrivate()
{
    closeClient();
    if (block) {
        lockBlock();
        if (server) {
            closeServer();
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

quint16 SingleApplicationPrivate::blockCrc(const InstanceBlock *block)
{
    return qChecksum(reinterpret_cast<const char *>(block), 16, Qt::ChecksumIso3309);
}

InstanceBlock *SingleApplicationPrivate::data() const
{
    return static_cast<InstanceBlock *>(block->data());
}

// A block opened with a native key has no lock of its own: the file lock
// alone guards it then.
void SingleApplicationPrivate::lockBlock()
{
    fileLock.acquire();
    if (!block->key().isEmpty())
        block->lock();
}

void SingleApplicationPrivate::unlockBlock()
{
    if (!block->key().isEmpty())
        block->unlock();
    fileLock.release();
}

bool SingleApplicationPrivate::openBlock()
{
    // Under the file lock, so that no other start sees the new block before its reset.
    fileLock.acquire();
#ifdef Q_OS_UNIX
    BlockKey::dropOrphanedBlock(blockKey);
#endif
    block = new QSharedMemory();
    BlockKey::use(*block, blockKey);
    if (block->create(sizeof(InstanceBlock), QSharedMemory::ReadWrite)) {
        if (!block->key().isEmpty())
            block->lock();
        resetBlock();
        if (!block->key().isEmpty())
            block->unlock();
        fileLock.release();
        return true;
    }
    // A failed create leaves an object with a native key unable to attach (its unused
    // lock keeps the error), so a fresh one attaches.
    delete block;
    block = new QSharedMemory();
    BlockKey::use(*block, blockKey);
    const bool attached = block->attach(QSharedMemory::ReadWrite);
    fileLock.release();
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

void SingleApplicationPrivate::releaseBlock()
{
    delete block;
    block = nullptr;
}

void SingleApplicationPrivate::becomePrimary()
{
    openServer();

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

// The primary's side

void SingleApplicationPrivate::openServer()
{
    const QString name = GuardFolder::serverName(blockKey);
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
}

void SingleApplicationPrivate::closeServer()
{
    // The peers go with the server; their handlers must not run against a guard
    // that is being torn down.
    for (auto it = peers.keyBegin(); it != peers.keyEnd(); ++it)
        (*it)->disconnect();
    peers.clear();
    server->close();
    delete server;
    server = nullptr;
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
    // A Windows pipe that a later start has already written and closed can report the
    // disconnection before the bytes it holds: they are read before the peer goes.
    connect(socket, &QLocalSocket::disconnected, socket, [this, socket]() {
        readPeer(socket);
        peers.remove(socket);
        socket->deleteLater();
    });
    connect(socket, &QLocalSocket::readyRead, socket, [this, socket]() { readPeer(socket); });
}

void SingleApplicationPrivate::readPeer(QLocalSocket *socket)
{
    const auto it = peers.constFind(socket);
    if (it == peers.constEnd() || socket->bytesAvailable() <= 0)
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
    if (parsed.kind == InstanceHandshake::DuplicateStart ||
        (parsed.kind == InstanceHandshake::SecondaryStart &&
         (flags & SingleApplication::AnnounceSecondary)))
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

// A later start's side

void SingleApplicationPrivate::dialPrimary(int timeoutMs, InstanceHandshake::ConnectionKind kind)
{
    if (!clientSocket)
        clientSocket = new QLocalSocket();
    if (clientSocket->state() == QLocalSocket::ConnectedState)
        return;
    if (clientSocket->state() == QLocalSocket::UnconnectedState ||
        clientSocket->state() == QLocalSocket::ClosingState)
        clientSocket->connectToServer(GuardFolder::serverName(blockKey), QIODevice::ReadWrite);
    if (clientSocket->state() == QLocalSocket::ConnectingState)
        clientSocket->waitForConnected(timeoutMs);
    if (clientSocket->state() != QLocalSocket::ConnectedState)
        return;

    clientSocket->write(handshake(blockKey, kind, instanceId));
    clientSocket->flush();
    clientSocket->waitForBytesWritten(timeoutMs);
}

HandOver::Outcome SingleApplicationPrivate::handOver(qint64 primaryProcessId, int connectTimeoutMs)
{
    dropClient();
    clientSocket = new QLocalSocket();
    return HandOver::deliver(*clientSocket, GuardFolder::serverName(blockKey),
                             handshake(blockKey, InstanceHandshake::DuplicateStart, instanceId),
                             primaryProcessId, connectTimeoutMs);
}

void SingleApplicationPrivate::dropClient()
{
    if (!clientSocket)
        return;
    clientSocket->abort();
    delete clientSocket;
    clientSocket = nullptr;
}

void SingleApplicationPrivate::closeClient()
{
    if (!clientSocket)
        return;
    // Let what was written reach the primary before the socket goes: a Windows pipe
    // closed while a write is still pending loses it, and with it the hand-over.
    if (clientSocket->state() == QLocalSocket::ConnectedState) {
        if (clientSocket->bytesToWrite() > 0)
            clientSocket->waitForBytesWritten(HandOver::pendingWriteWaitMs);
        clientSocket->disconnectFromServer();
        if (clientSocket->state() != QLocalSocket::UnconnectedState)
            clientSocket->waitForDisconnected(HandOver::closingWaitMs);
    }
    clientSocket->close();
    delete clientSocket;
    clientSocket = nullptr;
}
