#pragma once

#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>

class BoundedDownload;
class LogoDownloader;

// The logo downloads of one thread: one network manager for all of them, at
// most a few transfers at a time (the rest wait their turn), and a transfer
// time-out, so that a server that never answers holds neither threads nor
// sockets for long. A transfer cut off mid-way retires the manager: Qt may
// otherwise send the next request down the connection of the cut answer,
// where it waits behind bytes nobody reads until its time-out.
class LogoDownloadQueue : public QObject
{
    Q_OBJECT
public:
    static constexpr int maxInFlight = 4;
    static constexpr int defaultTransferTimeoutMs = 20000;
    static constexpr int defaultTransferDeadlineMs = 60000;

    // The queue of the calling thread, made on first use; it lives as long as
    // the thread.
    static LogoDownloadQueue *forCurrentThread();

    // How long a transfer may go without receiving anything; tests shorten it.
    static void setTransferTimeout(int milliseconds);
    static int transferTimeout();
    // How long a transfer may last in all, however steadily bytes arrive.
    static void setTransferDeadline(int milliseconds);

    // Starts the download at once when a transfer is free, else when one ends.
    void enqueue(LogoDownloader *downloader);

    // Drops the manager's open connections and what they learnt (TLS sessions
    // among them), so that the next download connects anew.
    void forgetConnections() { manager->clearConnectionCache(); }

    int inFlight() const { return running; }
    int waiting() const { return pending.size(); }

private:
    LogoDownloadQueue();
    void startWaiting();
    void transferEnded(BoundedDownload *download);
    // A transfer of `retired` was cut off while its answer flowed: later
    // downloads go through a new manager, this one goes once its transfers
    // have ended.
    void retire(QNetworkAccessManager *retired);

    QNetworkAccessManager *newManager();

    QNetworkAccessManager *manager;
    // Transfers still running on each manager, the retired ones included; a
    // retired manager goes once its last transfer has ended.
    QHash<QNetworkAccessManager *, int> transfersOf;
    QList<QPointer<LogoDownloader>> pending;
    int running = 0;
};
