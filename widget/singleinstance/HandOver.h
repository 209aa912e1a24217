#pragma once

#include <QtGlobal>

class QByteArray;
class QLocalSocket;
class QString;

// A refused start's hand-over to the primary, with the block already let go: it dials
// until the primary listens, writes its handshake and waits until the primary has taken
// it. Every wait is cut into slices between which the start checks that the primary's
// process still runs, so a primary that ends meanwhile never holds the start.
class HandOver
{
public:
    enum class Outcome
    {
        Delivered,
        // The primary lives but took nothing within the waits.
        Undelivered,
        // The primary's process ended before it took the hand-over.
        PrimaryGone,
    };

    // Hands `handshake` (prefix and body) over on `socket`, a new unconnected socket.
    static Outcome deliver(QLocalSocket &socket, const QString &serverName,
                           const QByteArray &handshake, qint64 primaryProcessId,
                           int connectTimeoutMs);
    // Whether a process with this id runs (false for ids no process can have).
    static bool processRuns(qint64 processId);
    // Whether the process ends within a short wait (a peer whose pipe broke).
    static bool primaryEnds(qint64 processId);

    // How long a leaving instance waits for a primary that has not yet taken its bytes: a
    // primary still starting up, or busy on its store, reads them once its event loop runs.
    static constexpr int pendingWriteWaitMs = 15000;
    // How long a leaving instance then waits for its connection to close.
    static constexpr int closingWaitMs = 1000;
};
