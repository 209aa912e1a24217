#pragma once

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

class SingleApplicationPrivate : public QObject
{
    Q_OBJECT
public:
    enum ConnectionKind : qint8
    {
        DuplicateStart = 1,
        SecondaryStart = 2,
        MessageDelivery = 3,
    };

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
    // The private folder that holds the guard's files for a key on Linux: the runtime
    // folder, or when that takes no new file (read-only, out of inodes) a folder of the
    // user's own under the cache folder; a folder where a guard already lives comes
    // first. Empty when no folder works, and elsewhere.
    static QString guardFolder(const QString &key);
    // Where the primary listens for a key: a socket in the guard's folder on Linux, the
    // plain key elsewhere.
    static QString serverName(const QString &key);
    // The native key of the block for a key: a path in the guard's private
    // folder on Linux; empty where Qt's own key is used.
    static QString nativeBlockKey(const QString &key);
    static void useBlockKey(QSharedMemory &memory, const QString &key);
    static quint16 blockCrc(const InstanceBlock *block);

    // Opens or attaches the block; false when neither works (errors already logged).
    bool openBlock();
    // Writers of the block go through these: the block's own lock and, on Linux, a file
    // lock beside the server socket.
    void lockBlock();
    void unlockBlock();
    void resetBlock();
    void becomePrimary();
    void dialPrimary(int timeoutMs, ConnectionKind kind);

    enum class HandOver
    {
        Delivered,
        // The primary lives but took nothing within the waits.
        Undelivered,
        // The primary's process ended before it took the hand-over.
        PrimaryGone,
    };
    // A refused start tells the primary, with the block already let go: waits
    // end early when the primary's process ends.
    HandOver handOver(qint64 primaryProcessId, int connectTimeoutMs);
    // Whether a process with this id runs (false for ids no process can have).
    static bool processRuns(qint64 processId);
    // Whether the process ends within a short wait (a peer whose pipe broke).
    static bool primaryEnds(qint64 processId);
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
    // No folder could hold the guard: this instance runs alone, as its own primary.
    bool unguarded = false;
    QHash<QLocalSocket *, PeerState> peers;

public slots:
    void slotConnectionEstablished();
    void slotDataAvailable(QLocalSocket *socket, uint instanceId);
    void slotClientConnectionClosed(QLocalSocket *socket, uint instanceId);

private:
    void readLengthPrefix(QLocalSocket *socket);
    void readHandshake(QLocalSocket *socket);
    void dropOrphanedBlock();
    void acquireFileLock();
    void releaseFileLock();

    int fileLock = -1;
};
