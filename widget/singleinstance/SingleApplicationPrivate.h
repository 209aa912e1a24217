#pragma once

#include "singleinstance/GuardFileLock.h"
#include "singleinstance/HandOver.h"
#include "singleinstance/InstanceHandshake.h"

#include <QHash>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;
class QSharedMemory;
class SingleApplication;

// Shared memory record of the election: 152 bytes, machine byte order. The CRC covers
// bytes 0 to 15 only.
struct InstanceBlock
{
    quint8 primaryRunning;
    quint8 padding1[3];
    quint32 secondaryCount;
    qint64 primaryProcessId;
    quint16 crc;
    char primaryUserName[128];
    quint8 padding2[6];
};
static_assert(sizeof(InstanceBlock) == 152, "InstanceBlock must be 152 bytes");

// The election over the shared block, the primary's server and the reading of later
// starts' handshakes, and the connection towards the primary. Where the guard's files
// live (GuardFolder), the block's key and its orphans (BlockKey), the file lock
// (GuardFileLock) and a refused start's waits (HandOver) are parts of their own.
class SingleApplicationPrivate : public QObject
{
    Q_OBJECT
public:
    enum ReadStage : quint8
    {
        AwaitLength = 0,
        AwaitHandshake = 1,
        Ready = 2,
    };

    struct PeerState
    {
        qint64 bodyLength = 0;
        quint32 instanceId = 0;
        ReadStage stage = AwaitLength;
    };

    SingleApplicationPrivate(SingleApplication *owner, int flags);
    ~SingleApplicationPrivate() override;

    // The key of the block and the server, from the current application object's identity.
    static QString deriveBlockKey(int flags);
    static quint16 blockCrc(const InstanceBlock *block);

    // Opens or attaches the block; false when neither works (errors already logged).
    bool openBlock();
    // Writers of the block go through these: the block's own lock and, on Linux, a file
    // lock beside the server socket.
    void lockBlock();
    void unlockBlock();
    void resetBlock();
    // Opens the server and claims the block (lock held).
    void becomePrimary();
    // Connects to the primary and sends the handshake with this instance's number.
    void dialPrimary(int timeoutMs, InstanceHandshake::ConnectionKind kind);
    // A refused start tells the primary, with the block already let go.
    HandOver::Outcome handOver(qint64 primaryProcessId, int connectTimeoutMs);
    // Detaches from the block (the next election opens it again).
    void releaseBlock();
    // Ends the connection to the primary at once, whatever is still unwritten.
    void dropClient();
    InstanceBlock *data() const;

    SingleApplication *owner;
    QSharedMemory *block = nullptr;
    QLocalSocket *clientSocket = nullptr;
    QLocalServer *server = nullptr;
    quint32 instanceId = 0xFFFFFFFF;
    QString blockKey;
    int flags;
    QHash<QLocalSocket *, PeerState> peers;
    // No folder could hold the guard: this instance runs alone, as its own primary.
    bool unguarded = false;

public slots:
    void slotConnectionEstablished();
    void slotDataAvailable(QLocalSocket *socket, uint instanceId);
    void slotClientConnectionClosed(QLocalSocket *socket, uint instanceId);

private:
    void openServer();
    void closeServer();
    void closeClient();
    void readPeer(QLocalSocket *socket);
    void readLengthPrefix(QLocalSocket *socket);
    void readHandshake(QLocalSocket *socket);

    GuardFileLock fileLock;
};
