#pragma once

#include <QString>

// An exclusive file lock beside the primary's socket, taken by every writer of the block.
// On Unix, Qt removes the block's System V semaphore when the process that happened to
// create it lets go of it, even while others use it; a process that then locks gets a
// fresh semaphore and two starts can hold "the" lock at once. A file lock has no such
// owner and is released by the kernel when its process dies. Linux only; elsewhere
// acquiring and releasing do nothing.
class GuardFileLock
{
public:
    explicit GuardFileLock(const QString &key);
    ~GuardFileLock();

    // Opens the lock file on first use, then waits for the lock. Does nothing when the
    // file cannot be opened or the guard has no folder.
    void acquire();
    void release();

private:
    Q_DISABLE_COPY(GuardFileLock)

    QString key;
    int fd = -1;
};
