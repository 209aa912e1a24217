#pragma once

#include "store/RefreshWriter.h"

#include <QByteArray>
#include <QJSValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QThread>

class BoundedDownload;
class QQmlEngine;

// The data refresh of the store module: asks the vendor's server for the
// insurer list through the engine's network manager, only if it changed
// since the list the store holds (the validators a RefreshWriter reads from
// the store) and compressed if the server will, keeps the transfer within
// bounds (size, encoding, redirects, time), and has the RefreshWriter check
// the answer and replace the store's rows on a worker thread. Scenes and
// scripts reach it as the singleton DataRefresh of VormelPerlane.Store 1.0,
// which also gives the store module the versions that the C++ side shares
// with it.
class DataRefresh : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString layoutVersion READ layoutVersion CONSTANT)
    Q_PROPERTY(int seedDataVersion READ seedDataVersion CONSTANT)
public:
    // Longest time without a byte, and for the whole transfer.
    static constexpr int defaultInactivityMs = 20000;
    static constexpr int defaultDeadlineMs = 60000;

    explicit DataRefresh(QQmlEngine *engine);
    ~DataRefresh() override;

    static void registerQmlType();
    // Tests shorten the time limits of later refreshes.
    static void setTimeLimits(int inactivityMs, int deadlineMs);

    QString layoutVersion() const;
    int seedDataVersion() const;

    // Fetches `url` and applies the answer to the store module's file. Calls
    // `callback` with the outcome: "applied", "unchanged" (also for a 304,
    // nothing newer), "notFound" or "failed"; every failure is logged once. A fetch of the same
    // address while one runs waits for that one's outcome; of another address, it fails at once.
    Q_INVOKABLE void fetch(const QString &url, const QJSValue &callback = QJSValue());

signals:
    // Once per transfer, when its outcome is known.
    void finished(const QString &outcome);

private:
    void startWorker();
    void startTransfer(const RefreshValidators &validators);
    void transferEnded();
    void startWriting(const QByteArray &answer, const RefreshValidators &validators);
    void written(RefreshWriter::Outcome outcome, const QString &problem);
    void fail(const QString &problem);
    void finish(const QString &outcome);
    static void callBack(QJSValue callback, const QString &outcome);

    QQmlEngine *engine;
    QPointer<BoundedDownload> download;
    QString runningUrl;          // empty while no refresh runs
    bool askedIfChanged = false; // the running request sent validators
    QList<QJSValue> callbacks;   // of every caller of the running refresh
    QThread writerThread;
    RefreshWriter *writer = nullptr;
};
