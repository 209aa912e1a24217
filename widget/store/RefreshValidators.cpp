/*
 * Checks an answer's ETag and Last-Modified, turns them into the JSON text of one settings row and
 * back, and puts them on a later request. Stored values pass through fromAnswer again, so a row
 * altered on disk meets the same rules as a network answer. Whether a row still fits the address
 * and the store's data version is decided in RefreshWriter, not here.
 */
#include "store/RefreshValidators.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>

namespace {

// Why `tag` is no entity tag: [W/] DQUOTE *etagc DQUOTE, where etagc is any
// byte from 0x21 to 0xFF but DQUOTE and DEL. Empty when it is one.
QString tagProblem(const QByteArray &tag)
{
    if (tag.size() > RefreshValidators::maxTagBytes)
        return QStringLiteral("the ETag is longer than %1 bytes (%2)")
            .arg(RefreshValidators::maxTagBytes)
            .arg(tag.size());
    const int open = tag.startsWith("W/") ? 2 : 0;
    // The length test keeps one quote from serving as both ends: W/" has 3 bytes but needs 2 + 2.
    // An empty tag, two quotes alone, passes.
    if (tag.size() < open + 2 || tag.at(open) != '"' || !tag.endsWith('"'))
        return QStringLiteral("the ETag is not a quoted entity tag");
    for (int i = open + 1; i < tag.size() - 1; ++i) {
        // Unsigned, so that bytes from 0x80 up, which a tag may hold, cannot turn negative and be
        // refused as control characters.
        const uchar c = uchar(tag.at(i));
        if (c < 0x20 || c == 0x7f)
            return QStringLiteral("the ETag holds a control character (byte %1)").arg(i);
        if (c == ' ' || c == '"')
            return QStringLiteral("the ETag holds a character that no entity tag holds (byte %1)")
                .arg(i);
    }
    return QString();
}

// Why `date` is no HTTP date to send back as it came; empty when it is one.
QString dateProblem(const QByteArray &date)
{
    if (date.size() > RefreshValidators::maxDateBytes)
        return QStringLiteral("the Last-Modified date is longer than %1 bytes (%2)")
            .arg(RefreshValidators::maxDateBytes)
            .arg(date.size());
    for (const char c : date)
        if (uchar(c) < 0x20 || uchar(c) >= 0x7f)
            return QStringLiteral("the Last-Modified date holds a byte that no date holds");
    // Qt's own reading of HTTP dates (IMF-fixdate and the two obsolete forms).
    QNetworkRequest reader;
    reader.setRawHeader("Last-Modified", date);
    if (!reader.header(QNetworkRequest::LastModifiedHeader).toDateTime().isValid())
        return QStringLiteral("the Last-Modified date is not an HTTP date");
    return QString();
}

} // namespace

RefreshValidators RefreshValidators::fromAnswer(const QByteArray &etag,
                                                const QByteArray &lastModified, QString *refusal)
{
    RefreshValidators out;
    QStringList problems;
    if (!etag.isEmpty()) {
        const QString problem = tagProblem(etag);
        if (problem.isEmpty())
            out.etag = etag;
        else
            problems << problem;
    }
    if (!lastModified.isEmpty()) {
        const QString problem = dateProblem(lastModified);
        if (problem.isEmpty())
            out.lastModified = lastModified;
        else
            problems << problem;
    }
    *refusal = problems.join(QStringLiteral("; "));
    return out;
}

RefreshValidators RefreshValidators::fromStored(const QString &value)
{
    // Text that is no JSON object reads as an empty one; its missing source then leads to the
    // empty return below.
    const QJsonObject row = QJsonDocument::fromJson(value.toUtf8()).object();
    RefreshValidators out;
    QString ignored;
    out = fromAnswer(row.value(QLatin1String("etag")).toString().toLatin1(),
                     row.value(QLatin1String("last_modified")).toString().toLatin1(), &ignored);
    out.source = row.value(QLatin1String("source")).toString();
    // Must be a JSON text, as stored() writes it: a number would read as empty here and drop the
    // row.
    out.dataVersion = row.value(QLatin1String("data_version")).toString();
    if (out.source.isEmpty() || out.dataVersion.isEmpty())
        return RefreshValidators();
    return out;
}

QString RefreshValidators::stored(const QString &listSource, qint64 listVersion) const
{
    if (isEmpty())
        return QString();
    // Address and version come from the arguments, not from the members. Latin-1 maps each byte to
    // one character, so a tag byte such as 0xE9 survives the JSON and fromStored's toLatin1.
    const QJsonObject row{{QStringLiteral("source"), listSource},
                          {QStringLiteral("data_version"), QString::number(listVersion)},
                          {QStringLiteral("etag"), QString::fromLatin1(etag)},
                          {QStringLiteral("last_modified"), QString::fromLatin1(lastModified)}};
    return QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact));
}

// With both validators empty the request stays unconditional, and DataRefresh treats a 304 to it
// as a failure.
void RefreshValidators::addTo(QNetworkRequest &request) const
{
    if (!etag.isEmpty())
        request.setRawHeader("If-None-Match", etag);
    if (!lastModified.isEmpty())
        request.setRawHeader("If-Modified-Since", lastModified);
}
