/*
 * Turns the channel's JSON answer into a release record, or into a sentence saying why it is
 * refused. read() drives the work: it takes the answer apart, has the signature verified over the
 * manifest text, then lets readFields() convert the fields and checkFields() compare them with the
 * running widget. An empty string means success in all three, and the caller's release is written
 * only after the last check. The version, bucket and name helpers work on their arguments alone.
 */
#include "update/UpdateManifest.h"

#include "update/SignatureCheck.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QtEndian>
#include <cmath>

namespace {

const int versionParts = 4;
// Five digits at most, the same limit as \d{1,5} in isVersion(), so a version that passes there is
// never changed by the clamping in compareVersions().
const int maxVersionPart = 99999;

QDateTime utcTime(const QJsonValue &value)
{
    // The pattern admits only the UTC form with a final Z, because Qt::ISODate alone would also
    // take offsets and times without a zone. Impossible dates such as month 13 match the pattern
    // but fail in fromString(), so both checks are needed.
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$"));
    const QString text = value.toString();
    if (!form.match(text).hasMatch())
        return QDateTime();
    QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    return time.isValid() ? time.toUTC() : QDateTime();
}

// A whole number as JSON carries it (a double); -1 when it is not one.
qint64 wholeNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return -1;
    const double number = value.toDouble();
    // Up to 1e15 a double holds every whole number exactly, so the conversion to qint64 loses
    // nothing. 12.5 fails the floor comparison and gives -1.
    if (number < 0 || number > 1e15 || std::floor(number) != number)
        return -1;
    return qint64(number);
}

bool isLowerHexDigest(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{64}$"));
    return form.match(text).hasMatch();
}

QString readFields(const QJsonObject &fields, UpdateManifest *out)
{
    const char *const textFields[] = {"product", "channel",   "version", "installer", "min_windows",
                                      "note",    "signed_at", "expires", "sha256"};
    // toString() turns a missing or non-text value into an empty string, so the types are checked
    // before the conversions below. A field that is present but empty passes here.
    for (const char *name : textFields)
        if (!fields.value(QLatin1String(name)).isString())
            return QStringLiteral("the manifest has no text \"%1\"").arg(QLatin1String(name));
    out->product = fields.value(QLatin1String("product")).toString();
    out->channel = fields.value(QLatin1String("channel")).toString();
    out->version = fields.value(QLatin1String("version")).toString();
    out->installer = fields.value(QLatin1String("installer")).toString();
    out->minWindows = fields.value(QLatin1String("min_windows")).toString();
    out->note = fields.value(QLatin1String("note")).toString();
    const QString digest = fields.value(QLatin1String("sha256")).toString();
    if (!isLowerHexDigest(digest))
        return QStringLiteral("the manifest's sha256 is not 64 lower-case hexadecimal digits");
    out->sha256 = digest.toLatin1();
    // A missing size, a fraction or a size sent as text arrives here as -1 and is refused together
    // with 0.
    out->size = wholeNumber(fields.value(QLatin1String("size")));
    if (out->size <= 0)
        return QStringLiteral("the manifest's size is not a positive whole number");
    out->signedAt = utcTime(fields.value(QLatin1String("signed_at")));
    out->expires = utcTime(fields.value(QLatin1String("expires")));
    if (!out->signedAt.isValid() || !out->expires.isValid())
        return QStringLiteral("the manifest's times are not UTC times such as "
                              "2026-12-18T11:10:13Z");
    return QString();
}

QString checkFields(const UpdateManifest &release, const UpdateManifest::Expectation &expected)
{
    if (release.product != expected.product)
        return QStringLiteral("the release is for another product (%1)").arg(release.product);
    if (release.channel != expected.channel)
        return QStringLiteral("the release is for another channel (%1)").arg(release.channel);
    // This must come before the comparison, which reads malformed parts as 0 instead of reporting
    // them. Only the first 40 characters of a bad version go into the message.
    if (!UpdateManifest::isVersion(release.version))
        return QStringLiteral("the release's version is not four numbers (%1)")
            .arg(release.version.left(40));
    if (UpdateManifest::compareVersions(release.version, expected.ownVersion) <= 0)
        return QStringLiteral("version %1 is not newer than this widget's %2")
            .arg(release.version, expected.ownVersion);
    if (!UpdateManifest::isInstallerName(release.installer))
        return QStringLiteral("the installer's name is not acceptable (%1)")
            .arg(release.installer.left(80));
    if (release.size > UpdateManifest::maxInstallerBytes)
        return QStringLiteral("the installer announces %1 bytes, more than %2")
            .arg(release.size)
            .arg(UpdateManifest::maxInstallerBytes);
    const int clockError = UpdateManifest::clockErrorSeconds;
    // The tolerance widens both ends of the period. A manifest that expires on 18 December at
    // 11:10:13Z is accepted up to and including 19 December at 11:10:13Z, and one signed up to 24
    // hours ahead of the local clock passes the next check.
    if (release.expires.addSecs(clockError) < expected.now)
        return QStringLiteral("the manifest expired on %1")
            .arg(release.expires.toString(Qt::ISODate));
    if (release.signedAt > expected.now.addSecs(clockError))
        return QStringLiteral("the manifest was signed in the future (%1)")
            .arg(release.signedAt.toString(Qt::ISODate));
    if (!expected.windowsVersion.isEmpty() &&
        UpdateManifest::compareVersions(release.minWindows + QStringLiteral(".0.0"),
                                        expected.windowsVersion + QStringLiteral(".0.0")) > 0)
        return QStringLiteral("the release needs Windows %1, this is Windows %2")
            .arg(release.minWindows.left(20), expected.windowsVersion);
    return QString();
}

} // namespace

QString UpdateManifest::read(const QByteArray &answer, const SignatureCheck &keys,
                             const Expectation &expected, UpdateManifest *out)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(answer, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return QStringLiteral("the answer is not a JSON object");
    const QJsonObject object = document.object();
    const QJsonValue manifest = object.value(QLatin1String("manifest"));
    const QJsonValue signature = object.value(QLatin1String("signature"));
    // A missing or fractional rollout becomes -1 and falls under the range check below.
    const qint64 rollout = wholeNumber(object.value(QLatin1String("rollout")));
    if (!manifest.isString() || !signature.isString() || rollout < 0 || rollout > 100)
        return QStringLiteral("the answer lacks its manifest, signature or rollout (0-100)");
    // Without the abort option Qt skips characters that are not base64 and decodes the rest, so a
    // damaged signature would not be reported as such.
    const auto decoded = QByteArray::fromBase64Encoding(signature.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return QStringLiteral("the signature is not base64");
    // Nothing of the manifest is read before its signature holds.
    const QByteArray manifestBytes = manifest.toString().toUtf8();
    if (!keys.verify(manifestBytes, *decoded))
        return QStringLiteral("the signature matches none of the %1 trusted keys")
            .arg(keys.keyCount());
    // The manifest travels as a JSON string inside the answer. The very bytes that were verified
    // are parsed here, so no re-serialising can change spacing or field order between the two
    // steps.
    const QJsonDocument fields = QJsonDocument::fromJson(manifestBytes, &error);
    if (error.error != QJsonParseError::NoError || !fields.isObject())
        return QStringLiteral("the signed manifest is not a JSON object");
    // Filled locally so that a refusal halfway leaves the caller's `out` as it was.
    UpdateManifest release;
    release.rollout = int(rollout);
    QString refusal = readFields(fields.object(), &release);
    if (refusal.isEmpty())
        refusal = checkFields(release, expected);
    if (refusal.isEmpty())
        *out = release;
    return refusal;
}

bool UpdateManifest::isVersion(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^\\d{1,5}(\\.\\d{1,5}){3}$"));
    return form.match(text).hasMatch();
}

int UpdateManifest::compareVersions(const QString &a, const QString &b)
{
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    for (int i = 0; i < versionParts; ++i) {
        const int l = i < left.size() ? qBound(0, left.at(i).toInt(), maxVersionPart) : 0;
        const int r = i < right.size() ? qBound(0, right.at(i).toInt(), maxVersionPart) : 0;
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

int UpdateManifest::rolloutBucket(const QString &installationId, const QString &version)
{
    // Hashing the version along with the id gives a counter the same bucket at each check of one
    // release but a fresh draw for the next one.
    const QByteArray digest = QCryptographicHash::hash(
        (installationId + QLatin1Char(':') + version).toUtf8(), QCryptographicHash::Sha256);
    // First bytes 00 00 01 00 give 256 and so bucket 56. The unsigned type keeps the remainder
    // from being negative.
    return int(qFromBigEndian<quint32>(digest.constData()) % 100u);
}

bool UpdateManifest::isInstallerName(const QString &name)
{
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9._-]{1,120}\\.exe$"));
    // The allowed characters include no slash, backslash or colon, so the name cannot carry a
    // folder or drive. The dot is allowed inside the name but not in front.
    return form.match(name).hasMatch() && !name.startsWith(QLatin1Char('.'));
}
