#include "store/DataRefresh.h"

#include "store/RefreshAnswer.h"
#include "store/StoreFile.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QQmlEngine>
#include <QtQml>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

const int maxRedirects = 5;

} // namespace

DataRefresh::DataRefresh(QQmlEngine *engine) : engine(engine) {}

DataRefresh::~DataRefresh()
{
    // Going with its engine: nobody is left to hear how the refresh ends.
    if (reply) {
        reply->disconnect(this);
        reply->abort();
    }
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

void DataRefresh::fetch(const QString &url, const QJSValue &resultCallback)
{
    if (reply)
        return; // one refresh at a time
    fetchCallback = resultCallback;
    body.clear();
    refusal.clear();

    QNetworkRequest request{QUrl(url)};
    // An encoded answer would be inflated in memory without bound.
    request.setRawHeader("Accept-Encoding", "identity");
    // The address rule (https, or http on loopback) binds only the first
    // address: a redirect may not lead to another scheme, host or port.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    request.setMaximumRedirectsAllowed(maxRedirects);
    reply = engine->networkAccessManager()->get(request);
    connect(reply, &QNetworkReply::metaDataChanged, this, &DataRefresh::checkHeaders);
    connect(reply, &QNetworkReply::readyRead, this, &DataRefresh::readBody);
    connect(reply, &QNetworkReply::finished, this, &DataRefresh::transferEnded);
}

void DataRefresh::checkHeaders()
{
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > RefreshAnswer::maxBodyBytes) {
        refuse(QStringLiteral("the answer announces %1 bytes, more than %2")
                   .arg(length.toLongLong())
                   .arg(RefreshAnswer::maxBodyBytes));
        return;
    }
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity")
        refuse(QStringLiteral("the answer is encoded (%1)").arg(QString::fromLatin1(encoding)));
}

void DataRefresh::readBody()
{
    if (!refusal.isEmpty())
        return;
    body += reply->readAll();
    if (body.size() > RefreshAnswer::maxBodyBytes)
        refuse(
            QStringLiteral("the answer is longer than %1 bytes").arg(RefreshAnswer::maxBodyBytes));
}

void DataRefresh::refuse(const QString &problem)
{
    if (!refusal.isEmpty())
        return;
    refusal = problem;
    body.clear();
    body.squeeze();
    reply->abort();
}

void DataRefresh::transferEnded()
{
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::InsecureRedirectError)
        refusal = QStringLiteral("a redirect to another address was not followed (%1)")
                      .arg(reply->header(QNetworkRequest::LocationHeader).toUrl().toString());
    else if (error == QNetworkReply::TooManyRedirectsError)
        refusal = QStringLiteral("too many redirects");
    else if (refusal.isEmpty() && status.toInt() == 200 && error != QNetworkReply::NoError)
        refusal = QStringLiteral("the answer broke off: ") + reply->errorString();
    else if (refusal.isEmpty() && !status.isValid() && error != QNetworkReply::NoError)
        // No answer at all: unreachable, refused TLS, a proxy that wants credentials.
        refusal = QStringLiteral("no answer: ") + reply->errorString();
    if (!refusal.isEmpty()) {
        qCWarning(lcStore).noquote()
            << "Data refresh failed, the stored insurers are kept:" << refusal;
        finish(QStringLiteral("failed"), fetchCallback);
        return;
    }
    if (status.toInt() == 404) {
        finish(QStringLiteral("notFound"), fetchCallback);
        return;
    }
    if (status.toInt() != 200) {
        finish(QStringLiteral("failed"), fetchCallback);
        return;
    }
    body += reply->readAll();
    const QByteArray answer = body;
    body = QByteArray();
    startWriting(answer, fetchCallback);
    fetchCallback = QJSValue();
}

void DataRefresh::apply(const QString &answer, const QJSValue &resultCallback)
{
    startWriting(answer.toUtf8(), resultCallback);
}

void DataRefresh::startWriting(const QByteArray &answer, const QJSValue &callback)
{
    if (!writer) {
        writer = new RefreshWriter(QStringLiteral("perlane-refresh-%1").arg(quintptr(this), 0, 16));
        writer->moveToThread(&writerThread);
        connect(&writerThread, &QThread::finished, writer, &QObject::deleteLater);
        connect(writer, &RefreshWriter::done, this, &DataRefresh::written);
        writerThread.start();
    }
    writeCallbacks.append(callback);
    QMetaObject::invokeMethod(writer, "apply", Qt::QueuedConnection,
                              Q_ARG(QString, StoreFile::moduleFile(engine)),
                              Q_ARG(QByteArray, answer));
}

void DataRefresh::written(RefreshWriter::Outcome outcome, const QString &problem)
{
    if (outcome == RefreshWriter::Refused)
        qCWarning(lcStore).noquote()
            << "Data refresh failed, the stored insurers are kept:" << problem;
#ifdef __GLIBC__
    // The answer and its rows are freed: give their pages back at once rather
    // than keep a long list's worth of memory for the rest of the run.
    malloc_trim(0);
#endif
    finish(outcome == RefreshWriter::Applied     ? QStringLiteral("applied")
           : outcome == RefreshWriter::Unchanged ? QStringLiteral("unchanged")
                                                 : QStringLiteral("failed"),
           writeCallbacks.takeFirst());
}

void DataRefresh::finish(const QString &outcome, QJSValue callback)
{
    emit finished(outcome);
    if (callback.isCallable()) {
        const QJSValue result = callback.call({QJSValue(outcome)});
        if (result.isError())
            qCWarning(lcStore).noquote() << "Data refresh callback failed:" << result.toString();
    }
}
