/*
 * Shares a few transfers among the logo downloaders of a thread. Both enqueue and the end of a
 * transfer lead to startWaiting, which pairs the oldest waiting downloader with a new
 * BoundedDownload on the current manager. A transfer cut while its answer flowed has that manager
 * replaced, so transfers of older managers may still run beside new ones; transfersOf counts them
 * until each old manager can go.
 */
#include "logos/LogoDownloadQueue.h"

#include "logos/LogoDownloader.h"
#include "net/BoundedDownload.h"
#include "shell/ProxyPolicy.h"

#include <QThreadStorage>
#include <atomic>

namespace {

// Shared by the queues of all threads, hence atomic; startWaiting reads them for each transfer, so
// a change leaves running ones alone.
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
        BoundedDownload::Limits limits;
        limits.maxBytes = LogoDownloader::maxBytes;
        limits.inactivityMs = transferTimeoutMs;
        limits.deadlineMs = transferDeadlineMs;
        auto *download = new BoundedDownload(limits, this);
        // The downloader hears the end of its transfer before the queue lets it go.
        next->start(*download, *manager);
        ++running;
        ++transfersOf[manager];
        // BoundedDownload emits cuttingOff before it aborts, so the manager is replaced before the
        // end of that transfer starts the next waiting download.
        connect(download, &BoundedDownload::cuttingOff, this, [this, download] {
            if (download->cutWhileFlowing())
                retire(download->manager());
        });
        connect(download, &BoundedDownload::finished, this,
                [this, download] { transferEnded(download); });
    }
}

void LogoDownloadQueue::transferEnded(BoundedDownload *download)
{
    // The transfer goes whether or not its downloader is still there to read it.
    auto *owner = download->manager();
    download->deleteLater();
    --running;
    // With three transfers on a retired manager the count falls from 3 to 0 and the manager then
    // goes; the current one stays for later downloads.
    if (--transfersOf[owner] == 0) {
        transfersOf.remove(owner);
        if (owner != manager)
            owner->deleteLater();
    }
    startWaiting();
}

void LogoDownloadQueue::retire(QNetworkAccessManager *retired)
{
    // A second cut on a manager already replaced changes nothing.
    if (retired == manager)
        manager = newManager();
}
