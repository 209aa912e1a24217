#include "net/BoundedDownload.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

namespace {

// Errors that Qt derives from the answer's HTTP status (404, 500, ...): the
// answer itself arrived whole.
bool restatesStatus(QNetworkReply::NetworkError error)
{
    return (error >= QNetworkReply::ContentAccessDenied &&
            error <= QNetworkReply::UnknownContentError) ||
           error == QNetworkReply::ProtocolInvalidOperationError ||
           error == QNetworkReply::ProxyAuthenticationRequiredError ||
           (error >= QNetworkReply::InternalServerError &&
            error <= QNetworkReply::UnknownServerError);
}

QString seconds(int milliseconds)
{
    return QString::number(milliseconds / 1000.0) + QStringLiteral(" s");
}

} // namespace

BoundedDownload::BoundedDownload(const Limits &limits, QObject *parent)
    : QObject(parent), limits(limits)
{
    inactivity.setSingleShot(true);
    deadline.setSingleShot(true);
    connect(&inactivity, &QTimer::timeout, this, [this] {
        idleCut = true;
        cutOff(
            QStringLiteral("nothing was received for %1").arg(seconds(this->limits.inactivityMs)));
    });
    connect(&deadline, &QTimer::timeout, this, [this] {
        cutOff(QStringLiteral("the transfer took too long (more than %1)")
                   .arg(seconds(this->limits.deadlineMs)));
    });
}

BoundedDownload::~BoundedDownload()
{
    // Going with its owner: nobody is left to hear how the transfer ends.
    if (reply) {
        reply->disconnect(this);
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
    }
}

bool BoundedDownload::canDecode(const QByteArray &encoding)
{
    return encoding == "identity";
}

void BoundedDownload::setSink(QIODevice *device)
{
    sink = device;
    keepInMemory = false;
}

QNetworkRequest BoundedDownload::prepared(QNetworkRequest request) const
{
    // Asking for the codings ourselves also keeps Qt from inflating an
    // answer in memory without bound.
    request.setRawHeader("Accept-Encoding", limits.encodings.join(", "));
    if (limits.redirects == Redirects::SameOrigin) {
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::SameOriginRedirectPolicy);
        request.setMaximumRedirectsAllowed(limits.maxRedirects);
    } else {
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
    }
    return request;
}

void BoundedDownload::get(QNetworkAccessManager &manager, QNetworkRequest request)
{
    transferManager = &manager;
    start(manager.get(prepared(request)));
}

void BoundedDownload::post(QNetworkAccessManager &manager, QNetworkRequest request,
                           const QByteArray &data)
{
    transferManager = &manager;
    start(manager.post(prepared(request), data));
}

void BoundedDownload::start(QNetworkReply *started)
{
    reply = started;
    const auto active = [this] {
        if (limits.inactivityMs > 0 && result == Outcome::Running)
            inactivity.start(limits.inactivityMs);
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, active);
    connect(reply, &QNetworkReply::downloadProgress, this, active);
    connect(reply, &QNetworkReply::uploadProgress, this, active);
    connect(reply, &QNetworkReply::metaDataChanged, this, &BoundedDownload::checkHeaders);
    connect(reply, &QNetworkReply::readyRead, this, &BoundedDownload::readBody);
    connect(reply, &QNetworkReply::finished, this, &BoundedDownload::transferEnded);
    active();
    if (limits.deadlineMs > 0)
        deadline.start(limits.deadlineMs);
}

void BoundedDownload::checkHeaders()
{
    if (result != Outcome::Running)
        return;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > limits.maxBytes) {
        cutOff(QStringLiteral("the answer announces %1 bytes, more than %2")
                   .arg(length.toLongLong())
                   .arg(limits.maxBytes));
        return;
    }
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && !(limits.encodings.contains(encoding) && canDecode(encoding)))
        cutOff(QStringLiteral("the answer is encoded (%1)").arg(QString::fromLatin1(encoding)));
}

void BoundedDownload::readBody()
{
    if (result != Outcome::Running)
        return;
    // Checked before reading, so that no more than the bound is ever copied.
    const qint64 available = reply->bytesAvailable();
    if (received + available > limits.maxBytes) {
        cutOff(QStringLiteral("the answer is longer than %1 bytes").arg(limits.maxBytes));
        return;
    }
    take(reply->read(available));
}

// Hands bytes of the answer to the sink. With an encoded answer, this is
// where they would be decoded before the sink sees them.
void BoundedDownload::take(const QByteArray &bytes)
{
    received += bytes.size();
    if (keepInMemory) {
        kept += bytes;
    } else if (sink && sink->write(bytes) != bytes.size()) {
        fail(QStringLiteral("the answer cannot be written: ") + sink->errorString());
    }
}

void BoundedDownload::cutOff(const QString &problem)
{
    if (result != Outcome::Running)
        return;
    result = Outcome::CutOff;
    reason = problem;
    kept = QByteArray();
    inactivity.stop();
    deadline.stop();
    if (reply && !reply->isFinished()) {
        emit cuttingOff();
        reply->abort();
    }
}

void BoundedDownload::fail(const QString &problem)
{
    if (result != Outcome::Running)
        return;
    result = Outcome::Failed;
    reason = problem;
    kept = QByteArray();
    if (reply && !reply->isFinished())
        reply->abort();
}

void BoundedDownload::transferEnded()
{
    inactivity.stop();
    deadline.stop();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    httpStatus = status.toInt();
    phrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::InsecureRedirectError)
        cutOff(QStringLiteral("a redirect to another address was not followed (%1)")
                   .arg(reply->header(QNetworkRequest::LocationHeader).toUrl().toString()));
    else if (error == QNetworkReply::TooManyRedirectsError)
        cutOff(QStringLiteral("more than %1 redirects").arg(limits.maxRedirects));
    else if (!status.isValid() && error != QNetworkReply::NoError)
        fail(QStringLiteral("no answer: ") + reply->errorString());
    else if (httpStatus / 100 == 3 && error != QNetworkReply::NoError && !restatesStatus(error))
        // A redirect whose address cannot be followed (none, or a scheme Qt lacks).
        cutOff(QStringLiteral("the server answered %1 %2, a redirect that was not followed")
                   .arg(httpStatus)
                   .arg(phrase));
    else if (error != QNetworkReply::NoError && !restatesStatus(error))
        fail(QStringLiteral("the answer broke off: ") + reply->errorString());
    readBody();
    if (result == Outcome::Running)
        result = Outcome::Complete;
    reply->deleteLater();
    emit finished();
}
