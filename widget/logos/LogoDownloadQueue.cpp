#include "logos/LogoDownloadQueue.h"

#include "logos/LogoDownloader.h"
#include "shell/ProxyPolicy.h"

#include <QNetworkReply>
#include <QThreadStorage>
#include <atomic>

namespace {

std::atomic<int> transferTimeoutMs{LogoDownloadQueue::defaultTransferTimeoutMs};
std::atomic<int> transferDeadlineMs{LogoDownloadQueue::defaultTransferDeadlineMs};

// QThreadStorage deletes each thread's queue, and its network manager, when
// that thread ends.
QThreadStorage<LogoDownloadQueue *> queues;

} // namespace

LogoDownloadQueue::LogoDownloadQueue() : manager(newManager()) {}

QNetworkAccessManager *LogoDownloadQueue::newManager()
{
    auto *made = new QNetworkAccessManager(this);
    ProxyPolicy::watch(made);
    return made;
}

LogoDownloadQueue *LogoDownloadQueue::forCurrentThread()
{
    if (!queues.hasLocalData())
        queues.setLocalData(new LogoDownloadQueue);
    return queues.localData();
}

void LogoDownloadQueue::setTransferTimeout(int milliseconds)
{
    transferTimeoutMs = milliseconds;
}

int LogoDownloadQueue::transferTimeout()
{
    return transferTimeoutMs;
}

void LogoDownloadQueue::setTransferDeadline(int milliseconds)
{
    transferDeadlineMs = milliseconds;
}

void LogoDownloadQueue::enqueue(LogoDownloader *downloader)
{
    pending.append(downloader);
    startWaiting();
}

void LogoDownloadQueue::startWaiting()
{
    while (running < maxInFlight && !pending.isEmpty()) {
        const QPointer<LogoDownloader> next = pending.takeFirst();
        if (!next)
            continue; // deleted while it waited
        QNetworkReply *reply = next->start(*manager, transferTimeoutMs, transferDeadlineMs);
        ++running;
        ++transfersOf[manager];
        connect(reply, &QNetworkReply::finished, this, [this, reply] { transferEnded(reply); });
    }
}

void LogoDownloadQueue::transferEnded(QNetworkReply *reply)
{
    // The reply goes whether or not its downloader is still there to read it.
    auto *owner = reply->manager();
    reply->deleteLater();
    --running;
    if (--transfersOf[owner] == 0) {
        transfersOf.remove(owner);
        if (owner != manager)
            owner->deleteLater();
    }
    startWaiting();
}

void LogoDownloadQueue::retireManagerOf(QNetworkReply *reply)
{
    if (reply->manager() == manager)
        manager = newManager();
}
