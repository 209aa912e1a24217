/*
 * Decides during construction whether this process becomes the primary, runs on as a numbered
 * secondary, or hands over to the running primary and exits. The decision rests on one record in
 * shared memory, read and changed under the block's lock and given a new crc after a change. A
 * primary owns a local server, which a secondary reaches through a client socket. Later queries
 * answer from this outcome, and those that read the record take the lock again.
 */
#include "singleinstance/SingleApplication.h"

#include "singleinstance/GuardFolder.h"
#include "singleinstance/SingleApplicationPrivate.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QThread>
#include <QtDebug>

#include <cstdlib>
#include <cstring>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>

#include <vector>
#endif

namespace {

constexpr qint64 recoveryMs = 5000;

SingleApplication::SleepFunction &sleepFunction()
{
    static SingleApplication::SleepFunction function;
    return function;
}

void sleepSeconds(int seconds)
{
    if (sleepFunction())
        sleepFunction()(seconds);
    else
        QThread::sleep(static_cast<unsigned long>(seconds));
}

// Locks the block once its record is consistent; a record left inconsistent for
// too long is taken to belong to a primary that died while writing it.
void lockConsistentBlock(SingleApplicationPrivate *d)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        d->lockBlock();
        // Returns with the lock still held, so the caller reads and changes the record in the same
        // locked stretch and must unlock it.
        if (d->data()->crc == SingleApplicationPrivate::blockCrc(d->data()))
            return;
        // With the real sleep, the second look comes at least 8 s after the first, so a record
        // still inconsistent then is reset. The loop does not end there: it returns at a later
        // look that finds the crc right.
        if (clock.elapsed() > recoveryMs) {
            qWarning().noquote()
                << "SingleApplication: Shared memory block has been in an inconsistent state "
                   "from more than 5s. Assuming primary instance failure.";
            d->resetBlock();
        }
        d->unlockBlock();
        // bounded(10u) gives 0 to 9, so the wait is 8 to 17 s; the random part keeps waiting
        // starts from looking in step.
        sleepSeconds(8 + static_cast<int>(QRandomGenerator::global()->bounded(10u)));
    }
}

} // namespace

SingleApplication::SingleApplication(int &argc, char **argv, bool secondaryAllowed, int guardFlags,
                                     int timeoutMs)
    : QApplication(argc, argv), d(new SingleApplicationPrivate(this, guardFlags))
{
#ifdef Q_OS_LINUX
    // Better a second widget now and then than none at all.
    if (GuardFolder::path(d->blockKey).isEmpty()) {
        qWarning().noquote() << "SingleApplication: No private folder takes the guard's files; "
                                "running without the single-instance guard.";
        // No block or server exists from here on, so methods that read the record must test this
        // flag first.
        d->unguarded = true;
        d->instanceId = 0;
        return;
    }
#endif
    // Each round is one election. A start whose primary ends before taking its
    // hand-over holds another, and then usually becomes primary itself.
    for (;;) {
        if (!d->openBlock()) {
            delete d;
            d = nullptr;
            std::exit(1);
        }
        lockConsistentBlock(d);

        InstanceBlock *record = d->data();
        if (record->primaryRunning && !HandOver::processRuns(record->primaryProcessId)) {
            qWarning().noquote() << "SingleApplication: The primary instance (process"
                                 << record->primaryProcessId
                                 << ") ended without leaving the block; taking its place.";
            // secondaryCount stays as it is, so numbers given to secondaries that still run are
            // not handed out again.
            record->primaryRunning = 0;
            record->crc = SingleApplicationPrivate::blockCrc(record);
        }
        if (!record->primaryRunning) {
            // The server is opened before the record names this process, all under the lock, so a
            // start that reads the record next has a server name to dial.
            d->becomePrimary();
            d->unlockBlock();
            return;
        }
        if (secondaryAllowed)
            break;

        // The block is let go before dialling: a start waiting on a hung primary
        // must not keep its record alive once that primary is killed.
        const qint64 primaryProcessId = record->primaryProcessId;
        // The record lies inside the block and must not be touched after releaseBlock, hence the
        // copied process id.
        d->unlockBlock();
        d->releaseBlock();
#ifdef Q_OS_WIN
        // This start has the user's foreground right; the primary that it
        // brings forward needs it to take the keyboard.
        AllowSetForegroundWindow(static_cast<DWORD>(primaryProcessId));
#endif
        const HandOver::Outcome outcome = d->handOver(primaryProcessId, timeoutMs);
        if (outcome != HandOver::Outcome::PrimaryGone) {
            if (outcome == HandOver::Outcome::Undelivered) {
                qWarning().noquote() << "SingleApplication: The primary instance (process"
                                     << primaryProcessId << ") did not take the hand-over.";
                // With the client gone, deleting d does not wait for the same unsent bytes a
                // second time.
                d->dropClient();
            }
            delete d;
            d = nullptr;
            std::exit(0);
        }
        d->dropClient();
    }

    InstanceBlock *record = d->data();
    record->secondaryCount += 1;
    record->crc = SingleApplicationPrivate::blockCrc(record);
    // Set before dialling, because the handshake carries this number. The lock is still held from
    // the election, so two secondaries cannot draw the same one: after a reset the first gets 1,
    // while 0 is the primary's.
    d->instanceId = record->secondaryCount;
    if (guardFlags & AnnounceSecondary)
        d->dialPrimary(timeoutMs, InstanceHandshake::SecondaryStart);
    d->unlockBlock();
}

SingleApplication::~SingleApplication()
{
    delete d;
}

bool SingleApplication::runsAsPrimary() const
{
    return d->server != nullptr || d->unguarded;
}

bool SingleApplication::runsAsSecondary() const
{
    return !runsAsPrimary();
}

quint32 SingleApplication::instanceId() const
{
    return d->instanceId;
}

qint64 SingleApplication::primaryProcessId() const
{
    if (d->unguarded)
        return QCoreApplication::applicationPid();
    d->lockBlock();
    const qint64 pid = d->data()->primaryProcessId;
    d->unlockBlock();
    return pid;
}

QString SingleApplication::primaryUserName() const
{
    if (d->unguarded)
        return currentUserName();
    d->lockBlock();
    const char *name = d->data()->primaryUserName;
    // Bounded: a damaged record need not hold a NUL.
    const QByteArray bytes(
        name, static_cast<int>(qstrnlen(name, sizeof(InstanceBlock::primaryUserName))));
    // The bytes were copied out of the shared block by now, so the conversion can run unlocked.
    d->unlockBlock();
    return QString::fromUtf8(bytes);
}

QString SingleApplication::currentUserName()
{
#ifdef Q_OS_WIN
    wchar_t buffer[257];
    DWORD size = 257;
    if (GetUserNameW(buffer, &size))
        return QString::fromWCharArray(buffer);
    return qEnvironmentVariable("USERNAME");
#else
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (bufferSize <= 0)
        bufferSize = 16384;
    std::vector<char> buffer(static_cast<size_t>(bufferSize));
    struct passwd entry;
    struct passwd *found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, leaving found null. The name points
    // into buffer and is copied before that goes.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && found->pw_name[0] != '\0')
        return QString::fromLocal8Bit(found->pw_name);
    const QString user = qEnvironmentVariable("USER");
    if (!user.isEmpty())
        return user;
    return qEnvironmentVariable("USERNAME");
#endif
}

bool SingleApplication::sendToPrimary(const QByteArray &message, int timeoutMs)
{
    if (runsAsPrimary())
        return false;
    // Dials and sends a handshake unless the socket is still connected. The timeout applies to
    // each wait separately, so the call can last longer than timeoutMs.
    d->dialPrimary(timeoutMs, InstanceHandshake::MessageDelivery);
    if (d->clientSocket->state() != QLocalSocket::ConnectedState ||
        d->clientSocket->write(message) < 0)
        return false;
    const bool written = d->clientSocket->waitForBytesWritten(timeoutMs);
    d->clientSocket->flush();
    return written;
}

void SingleApplication::setSleepFunction(SleepFunction sleep)
{
    sleepFunction() = std::move(sleep);
}
