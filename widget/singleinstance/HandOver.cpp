#include "singleinstance/HandOver.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QThread>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#endif

namespace {

// The slices of every wait, between which the start checks the primary's process.
const int waitSliceMs = 100;

// Dials until the primary listens, the primary ends or the time is up.
HandOver::Outcome dial(QLocalSocket &socket, const QString &serverName, qint64 primary,
                       int connectTimeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // A primary still starting may not listen yet: dial again until it does.
    while (socket.state() != QLocalSocket::ConnectedState) {
        if (socket.state() == QLocalSocket::UnconnectedState)
            socket.connectToServer(serverName, QIODevice::ReadWrite);
        if (socket.state() == QLocalSocket::ConnectingState)
            socket.waitForConnected(waitSliceMs);
        if (socket.state() == QLocalSocket::ConnectedState)
            break;
        if (!HandOver::processRuns(primary))
            return HandOver::Outcome::PrimaryGone;
        if (clock.elapsed() >= connectTimeoutMs)
            return HandOver::Outcome::Undelivered;
        if (socket.state() == QLocalSocket::UnconnectedState)
            QThread::msleep(waitSliceMs);
    }
    return HandOver::Outcome::Delivered;
}

// A Windows pipe closed while a write is pending loses it: waits until the primary has
// taken the bytes, as long as it runs.
HandOver::Outcome waitUntilTaken(QLocalSocket &socket, qint64 primary)
{
    QElapsedTimer clock;
    clock.start();
    while (socket.bytesToWrite() > 0) {
        socket.waitForBytesWritten(waitSliceMs);
        if (socket.bytesToWrite() == 0)
            break;
        if (!HandOver::processRuns(primary))
            return HandOver::Outcome::PrimaryGone;
        if (clock.elapsed() >= HandOver::pendingWriteWaitMs)
            return HandOver::Outcome::Undelivered;
        if (socket.state() != QLocalSocket::ConnectedState)
            return HandOver::primaryEnds(primary) ? HandOver::Outcome::PrimaryGone
                                                  : HandOver::Outcome::Undelivered;
    }
    // A pipe that breaks under a pending write also empties it: when the
    // primary was killed, the bytes never reached it.
    if (socket.state() != QLocalSocket::ConnectedState && HandOver::primaryEnds(primary))
        return HandOver::Outcome::PrimaryGone;
    return HandOver::Outcome::Delivered;
}

} // namespace

HandOver::Outcome HandOver::deliver(QLocalSocket &socket, const QString &serverName,
                                    const QByteArray &handshake, qint64 primaryProcessId,
                                    int connectTimeoutMs)
{
    Outcome outcome = dial(socket, serverName, primaryProcessId, connectTimeoutMs);
    if (outcome != Outcome::Delivered)
        return outcome;
    socket.write(handshake);
    socket.flush();
    outcome = waitUntilTaken(socket, primaryProcessId);
    if (outcome != Outcome::Delivered)
        return outcome;
    socket.disconnectFromServer();
    QElapsedTimer clock;
    clock.start();
    while (socket.state() != QLocalSocket::UnconnectedState && clock.elapsed() < closingWaitMs &&
           processRuns(primaryProcessId))
        socket.waitForDisconnected(waitSliceMs);
    // Bytes left in the pipe of a primary that ended meanwhile were never read.
    return processRuns(primaryProcessId) ? Outcome::Delivered : Outcome::PrimaryGone;
}

bool HandOver::processRuns(qint64 processId)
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

bool HandOver::primaryEnds(qint64 processId)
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
