#pragma once

#include "store/RefreshWriter.h"

#include <QByteArray>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QThread>

class QNetworkReply;
class QQmlEngine;

// The data refresh of the store module: asks the vendor's server for the
// insurer list through the engine's network manager, keeps the answer within
// bounds (size, encoding, redirects), and has a RefreshWriter check it and
// replace the store's rows on a worker thread. Scenes and scripts reach it as
// the singleton DataRefresh of VormelPerlane.Store 1.0.
class DataRefresh : public QObject
{
    Q_OBJECT
public:
    explicit DataRefresh(QQmlEngine *engine);
    ~DataRefresh() override;

    static void registerQmlType();

    // Fetches `url` and applies the answer to the store module's file. Calls
    // `callback` with the outcome: "applied", "unchanged", "notFound" or
    // "failed"; every refusal is logged once.
    Q_INVOKABLE void fetch(const QString &url, const QJSValue &callback = QJSValue());
    // Applies an answer that came by other means, as a fetched one is.
    Q_INVOKABLE void apply(const QString &answer, const QJSValue &callback = QJSValue());

signals:
    void finished(const QString &outcome);

private:
    void checkHeaders();
    void readBody();
    void transferEnded();
    void startWriting(const QByteArray &answer, const QJSValue &callback);
    void written(RefreshWriter::Outcome outcome, const QString &problem);
    void refuse(const QString &problem);
    void finish(const QString &outcome, QJSValue callback);

    QQmlEngine *engine;
    QPointer<QNetworkReply> reply;
    QByteArray body;
    QString refusal;
    QJSValue fetchCallback;
    QList<QJSValue> writeCallbacks; // one per answer handed to the writer, in order
    QThread writerThread;
    RefreshWriter *writer = nullptr;
};
