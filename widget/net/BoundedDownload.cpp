#include "net/BoundedDownload.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>
#include <zlib.h>

namespace {

// Bytes decoded at a time: the bounds are checked between two pieces, so no
// more than one piece past a bound is ever held.
const int inflatePiece = 64 * 1024;

void endInflater(z_stream_s *stream)
{
    inflateEnd(stream);
    delete stream;
}

// Statuses whose answer has no body, whatever its headers announce.
bool hasNoBody(int status)
{
    return status == 304 || status == 204 || (status >= 100 && status < 200);
}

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
    return encoding == "identity" || encoding == "gzip";
}

QByteArray BoundedDownload::rawHeader(const QByteArray &name) const
{
    QByteArray value;
    for (const auto &header : answerHeaders)
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            value = header.second;
    return value;
}

void BoundedDownload::setSink(QIODevice *device)
{
    sink = device;
    keepInMemory = false;
}

QNetworkRequest BoundedDownload::prepared(QNetworkRequest request) const
{
    // Asking for the codings ourselves also keeps Qt from inflating an
    // answer in memory without bound. Identity needs no asking for but when
    // it is all that is taken.
    QByteArrayList asked = limits.encodings;
    asked.removeAll(QByteArrayLiteral("identity"));
    request.setRawHeader("Accept-Encoding",
                         asked.isEmpty() ? QByteArrayLiteral("identity") : asked.join(", "));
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
    // Headers come again after a redirect that was followed: the answer that
    // brings the body says how it is encoded.
    inflater.reset();
    httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (hasNoBody(httpStatus))
        return; // nothing of it is read, whatever it announces
    answerHeaders = reply->rawHeaderPairs();
    emit headersArrived();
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
    if (encoding.isEmpty() || encoding == "identity")
        return;
    if (!(limits.encodings.contains(encoding) && canDecode(encoding))) {
        cutOff(QStringLiteral("the answer is encoded (%1)").arg(QString::fromLatin1(encoding)));
        return;
    }
    inflater = {new z_stream_s{}, &endInflater};
    memberEnded = false;
    inflatedFrom = 0;
    decoded = 0;
    // gzip alone (16 + window bits): neither a zlib stream nor raw deflate.
    if (inflateInit2(inflater.get(), 16 + MAX_WBITS) != Z_OK)
        fail(QStringLiteral("the gzip decoder cannot start"));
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

// Hands bytes of the answer to the sink, decoded first when encoded.
void BoundedDownload::take(const QByteArray &bytes)
{
    received += bytes.size();
    if (inflater)
        inflate(bytes);
    else
        deliver(bytes.constData(), bytes.size());
}

void BoundedDownload::deliver(const char *bytes, qint64 size)
{
    if (keepInMemory) {
        kept.append(bytes, int(size));
    } else if (sink && sink->write(bytes, size) != size) {
        fail(QStringLiteral("the answer cannot be written: ") + sink->errorString());
    }
}

// Decodes gzip a piece at a time and checks the decoded size and the ratio
// before the piece reaches the sink. Members that follow one another are
// read as one answer, as gzip itself does.
void BoundedDownload::inflate(const QByteArray &bytes)
{
    z_stream_s *stream = inflater.get();
    QByteArray piece(inflatePiece, Qt::Uninitialized);
    stream->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    stream->avail_in = uInt(bytes.size());
    bool pieceFull = false;
    while (result == Outcome::Running && (stream->avail_in > 0 || pieceFull)) {
        if (memberEnded) {
            inflateReset(stream);
            memberEnded = false;
        }
        const uInt inBefore = stream->avail_in;
        stream->next_out = reinterpret_cast<Bytef *>(piece.data());
        stream->avail_out = uInt(piece.size());
        const int status = ::inflate(stream, Z_NO_FLUSH);
        const qint64 produced = piece.size() - qint64(stream->avail_out);
        inflatedFrom += inBefore - stream->avail_in;
        decoded += produced;
        pieceFull = stream->avail_out == 0;
        if (status == Z_STREAM_END) {
            memberEnded = true;
        } else if (status == Z_BUF_ERROR && produced == 0) {
            break; // waits for more of the answer
        } else if (status != Z_OK) {
            cutOff(QStringLiteral("the answer's gzip data does not decode (%1)")
                       .arg(QString::fromLatin1(stream->msg ? stream->msg : "error")));
            return;
        }
        if (decoded > limits.maxBytes) {
            cutOff(
                QStringLiteral("the answer inflates to more than %1 bytes").arg(limits.maxBytes));
            return;
        }
        if (decoded > limits.ratioFloor && decoded > limits.maxRatio * inflatedFrom) {
            cutOff(QStringLiteral("the answer inflates to more than %1 times its %2 bytes")
                       .arg(limits.maxRatio)
                       .arg(inflatedFrom));
            return;
        }
        deliver(piece.constData(), produced);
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
    if (result == Outcome::Running && inflater && inflatedFrom > 0 && !memberEnded)
        cutOff(QStringLiteral("the answer's gzip data is cut short"));
    answerHeaders = reply->rawHeaderPairs();
    if (result == Outcome::Running)
        result = Outcome::Complete;
    reply->deleteLater();
    emit finished();
}
