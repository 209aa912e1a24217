#include "store/DataRefresh.h"

#include "net/BoundedDownload.h"
#include "store/RefreshAnswer.h"
#include "store/StoreFile.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QQmlEngine>
#include <QtQml>
#include <atomic>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

std::atomic<int> inactivityMs{DataRefresh::defaultInactivityMs};
std::atomic<int> deadlineMs{DataRefresh::defaultDeadlineMs};

const QString failed = QStringLiteral("failed");

void logFailure(const QString &problem)
{
    qCWarning(lcStore).noquote() << "Data refresh failed, the stored insurers are kept:" << problem;
}

} // namespace

DataRefresh::DataRefresh(QQmlEngine *engine) : engine(engine) {}

DataRefresh::~DataRefresh()
{
    // Going with its engine: nobody is left to hear how the refresh ends.
    delete download;
    writerThread.requestInterruption();
    writerThread.quit();
    writerThread.wait();
}

void DataRefresh::registerQmlType()
{
    qRegisterMetaType<RefreshWriter::Outcome>();
    qmlRegisterSingletonType<DataRefresh>(
        "VormelPerlane.Store", 1, 0, "DataRefresh",
        [](QQmlEngine *engine, QJSEngine *) -> QObject * { return new DataRefresh(engine); });
}

void DataRefresh::setTimeLimits(int inactivity, int deadline)
{
    inactivityMs = inactivity;
    deadlineMs = deadline;
}

QString DataRefresh::layoutVersion() const
{
    return StoreFile::layoutVersion;
}

int DataRefresh::seedDataVersion() const
{
    return StoreFile::seedDataVersion;
}

void DataRefresh::fetch(const QString &url, const QJSValue &callback)
{
    if (!runningUrl.isEmpty()) {
        if (url == runningUrl) {
            qCInfo(lcStore) << "Data refresh already running; this request waits for its outcome";
            callbacks.append(callback);
        } else {
            qCWarning(lcStore).noquote()
                << "Data refresh not started: another one is running (" + runningUrl + ")";
            QMetaObject::invokeMethod(
                this, [callback] { callBack(callback, failed); }, Qt::QueuedConnection);
        }
        return;
    }
    runningUrl = url;
    callbacks = {callback};

    BoundedDownload::Limits limits;
    limits.maxBytes = RefreshAnswer::maxBodyBytes;
    limits.inactivityMs = inactivityMs;
    limits.deadlineMs = deadlineMs;
    // The address rule (https, or http on loopback) binds only the first
    // address: a redirect may not lead to another scheme, host or port.
    limits.redirects = BoundedDownload::Redirects::SameOrigin;
    download = new BoundedDownload(limits, this);
    connect(download, &BoundedDownload::finished, this, &DataRefresh::transferEnded);
    download->get(*engine->networkAccessManager(), QNetworkRequest{QUrl(url)});
}

void DataRefresh::transferEnded()
{
    // Let go first: a caller told of the outcome may start the next refresh.
    BoundedDownload *ended = download;
    download = nullptr;
    ended->deleteLater();
    if (ended->outcome() != BoundedDownload::Outcome::Complete)
        fail(ended->problem());
    else if (ended->status() == 404)
        finish(QStringLiteral("notFound"));
    else if (ended->status() != 200)
        fail(QStringLiteral("the server answered %1 %2")
                 .arg(ended->status())
                 .arg(ended->reasonPhrase()));
    else
        startWriting(ended->body());
}

void DataRefresh::startWriting(const QByteArray &answer)
{
    if (!writer) {
        writer = new RefreshWriter(QStringLiteral("perlane-refresh-%1").arg(quintptr(this), 0, 16));
        writer->moveToThread(&writerThread);
        connect(&writerThread, &QThread::finished, writer, &QObject::deleteLater);
        connect(writer, &RefreshWriter::done, this, &DataRefresh::written);
        writerThread.start();
    }
    QMetaObject::invokeMethod(writer, "apply", Qt::QueuedConnection,
                              Q_ARG(QString, StoreFile::moduleFile(engine)),
                              Q_ARG(QByteArray, answer));
}

void DataRefresh::written(RefreshWriter::Outcome outcome, const QString &problem)
{
#ifdef __GLIBC__
    // The answer and its rows are freed: give their pages back at once rather
    // than keep a long list's worth of memory for the rest of the run.
    malloc_trim(0);
#endif
    if (outcome == RefreshWriter::Refused)
        fail(problem);
    else
        finish(outcome == RefreshWriter::Applied ? QStringLiteral("applied")
                                                 : QStringLiteral("unchanged"));
}

void DataRefresh::fail(const QString &problem)
{
    logFailure(problem);
    finish(failed);
}

void DataRefresh::finish(const QString &outcome)
{
    const QList<QJSValue> waiting = callbacks;
    callbacks.clear();
    runningUrl.clear();
    emit finished(outcome);
    for (const QJSValue &callback : waiting)
        callBack(callback, outcome);
}

void DataRefresh::callBack(QJSValue callback, const QString &outcome)
{
    if (!callback.isCallable())
        return;
    const QJSValue result = callback.call({QJSValue(outcome)});
    if (result.isError())
        qCWarning(lcStore).noquote() << "Data refresh callback failed:" << result.toString();
}
