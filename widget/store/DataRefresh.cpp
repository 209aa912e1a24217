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

// The answer's validators that may be kept; those refused are logged once,
// and the answer is handled without them.
RefreshValidators answerValidators(const BoundedDownload &answer)
{
    QString refusal;
    const RefreshValidators validators = RefreshValidators::fromAnswer(
        answer.rawHeader("ETag"), answer.rawHeader("Last-Modified"), &refusal);
    if (!refusal.isEmpty())
        qCWarning(lcStore).noquote()
            << "Data refresh: the answer's validators are not kept:" << refusal;
    return validators;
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
    qRegisterMetaType<RefreshValidators>();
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
    startWorker();
    // The validators are read on the worker, so that a store another program
    // holds never holds the window; the request leaves once they are known.
    QMetaObject::invokeMethod(writer, "readValidators", Qt::QueuedConnection,
                              Q_ARG(QString, StoreFile::moduleFile(engine)), Q_ARG(QString, url));
}

void DataRefresh::startTransfer(const RefreshValidators &validators)
{
    if (runningUrl.isEmpty() || download)
        return;
    BoundedDownload::Limits limits;
    // The same bound decoded as on the wire; gzip for the list alone, the
    // one answer that is large and compresses well.
    limits.maxBytes = RefreshAnswer::maxBodyBytes;
    limits.encodings = {QByteArrayLiteral("gzip")};
    limits.inactivityMs = inactivityMs;
    limits.deadlineMs = deadlineMs;
    // The address rule (https, or http on loopback) binds only the first
    // address: a redirect may not lead to another scheme, host or port.
    limits.redirects = BoundedDownload::Redirects::SameOrigin;
    download = new BoundedDownload(limits, this);
    connect(download, &BoundedDownload::finished, this, &DataRefresh::transferEnded);
    QNetworkRequest request{QUrl(runningUrl)};
    validators.addTo(request);
    askedIfChanged = !validators.isEmpty();
    download->get(*engine->networkAccessManager(), request);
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
    else if (ended->status() == 304 && askedIfChanged)
        // Nothing newer than the list the store holds: the store is not
        // touched, and whatever the answer carried is not read.
        finish(QStringLiteral("unchanged"));
    else if (ended->status() == 304)
        fail(QStringLiteral("the server answered 304 %1 to a request that sent no tag")
                 .arg(ended->reasonPhrase()));
    else if (ended->status() != 200)
        fail(QStringLiteral("the server answered %1 %2")
                 .arg(ended->status())
                 .arg(ended->reasonPhrase()));
    else
        startWriting(ended->body(), answerValidators(*ended));
}

void DataRefresh::startWorker()
{
    if (writer)
        return;
    writer = new RefreshWriter(QStringLiteral("perlane-refresh-%1").arg(quintptr(this), 0, 16));
    writer->moveToThread(&writerThread);
    connect(&writerThread, &QThread::finished, writer, &QObject::deleteLater);
    connect(writer, &RefreshWriter::validatorsRead, this, &DataRefresh::startTransfer);
    connect(writer, &RefreshWriter::done, this, &DataRefresh::written);
    writerThread.start();
}

void DataRefresh::startWriting(const QByteArray &answer, const RefreshValidators &validators)
{
    QMetaObject::invokeMethod(writer, "apply", Qt::QueuedConnection,
                              Q_ARG(QString, StoreFile::moduleFile(engine)),
                              Q_ARG(QByteArray, answer), Q_ARG(QString, runningUrl),
                              Q_ARG(RefreshValidators, validators));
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
