/*
 * Carries an update from the question to the server up to the start of its installer, as a chain
 * of asynchronous steps that share one transfer, one part file and the saved state. A check leads
 * through the manifest rules to the download, and each way out of that chain passes through
 * finish(), which frees the channel and emits done(). The busy flag stays set for the whole chain,
 * pauses before a resume included, so neither a second check nor an install can cut in. The
 * installer is kept in the folder beside the signed answer that described it, which lets a later
 * run verify both again before starting it.
 */
#include "update/UpdateChannel.h"

#include "net/BoundedDownload.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcUpdate, "perlane.update")

namespace {

const QString checkPath = QStringLiteral("/updates/vormelperlane");
const QString releaseFile = QStringLiteral("release.json");
const QString partSuffix = QStringLiteral(".part");

// Hashes from the file's current position, so the file has to be freshly opened. The result is
// lower-case hex, or empty when reading fails.
QByteArray fileSha256(QFile &file)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return hash.addData(&file) ? hash.result().toHex() : QByteArray();
}

} // namespace

UpdateChannel::UpdateChannel(QNetworkAccessManager *manager, const Settings &settings,
                             QObject *parent)
    : QObject(parent), manager(manager), settings(settings), keys(settings.keys)
{
    for (const QString &problem : keys.problems())
        qCWarning(lcUpdate).noquote() << "Trusted update key left out:" << problem;
    // The state has to be loaded before the install result is taken, because the result is entered
    // into it. An empty outcome means there is nothing to report, and the state file is left
    // untouched.
    saved = UpdateState::load(settings.folder);
    const QString outcome = saved.takeInstallResult(settings.folder, settings.ownVersion);
    if (outcome.isEmpty())
        return;
    // A result counts as installed only when the version it reports is the one now running and no
    // failure is on record.
    const bool installed = saved.failures == 0 && saved.reportTried == settings.ownVersion;
    if (installed) {
        qCInfo(lcUpdate).noquote() << outcome;
        removeDownloadsExcept(QString()); // its installer is no longer needed
    } else {
        qCWarning(lcUpdate).noquote() << outcome;
    }
    if (!saved.save(settings.folder))
        qCWarning(lcUpdate) << "The update state cannot be written in" << settings.folder;
}

UpdateChannel::~UpdateChannel()
{
    // The transfer is a child of this object, and QObject would delete its children only after the
    // members are gone. Deleting it here ends it while part, the file it writes to, still exists.
    delete transfer;
}

QString UpdateChannel::path(const QString &name) const
{
    return QDir(settings.folder).filePath(name);
}

// Result, reason and busy are set before done() goes out, so a directly connected slot sees the
// final state and may call check() or startInstaller() at once. Callers return right after this
// call for the same reason.
void UpdateChannel::finish(Outcome outcome, const QString &line)
{
    result = outcome;
    reason = line;
    busy = false;
    if (outcome == Outcome::Refused || outcome == Outcome::Failed)
        qCWarning(lcUpdate).noquote() << line;
    else
        qCInfo(lcUpdate).noquote() << line;
    emit done();
}

void UpdateChannel::check()
{
    if (!isOn() || busy || !manager)
        return;
    busy = true;
    // The count of resumes covers one whole check, not one transfer.
    resumes = 0;
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("version"), settings.ownVersion);
    // The outcome of the last install travels with each check until the server has answered one
    // with 200 or 204.
    if (!saved.reportTried.isEmpty()) {
        query.addQueryItem(QStringLiteral("tried"), saved.reportTried);
        query.addQueryItem(QStringLiteral("result"), QString::number(saved.reportResult));
    }
    QUrl url(settings.apiBase);
    // This replaces any path that apiBase has; only its scheme, host and port carry over.
    url.setPath(checkPath);
    url.setQuery(query);
    qCInfo(lcUpdate).noquote() << "Checking for an update:" << url.toString();
    BoundedDownload::Limits limits;
    limits.maxBytes = maxCheckAnswerBytes;
    limits.inactivityMs = settings.checkInactivityMs;
    limits.deadlineMs = settings.checkDeadlineMs;
    transfer = new BoundedDownload(limits, this);
    connect(transfer, &BoundedDownload::finished, this, &UpdateChannel::checkEnded);
    QNetworkRequest request(url);
    // Cookies are neither stored nor sent with this request.
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    transfer->get(*manager, request);
}

void UpdateChannel::checkEnded()
{
    BoundedDownload *ended = transfer;
    // This slot runs inside the transfer's own signal, so the object may only be deleted later,
    // from the event loop. Clearing the pointer first leaves the member free for the download that
    // takeRelease() may start.
    ended->deleteLater();
    transfer = nullptr;
    if (ended->outcome() != BoundedDownload::Outcome::Complete) {
        finish(Outcome::Failed, QStringLiteral("Update check failed: ") + ended->problem());
        return;
    }
    const int status = ended->status();
    // Any other status keeps the report in the state, and the next check sends it again.
    if ((status == 200 || status == 204) && !saved.reportTried.isEmpty()) {
        // The server has heard the install's outcome.
        saved.reportTried.clear();
        saved.save(settings.folder);
    }
    if (status == 204) {
        // A release downloaded earlier and since paused or withdrawn is not installed.
        removeDownloadsExcept(QString());
        finish(Outcome::NothingNew, QStringLiteral("Update check: no newer release"));
        return;
    }
    if (status != 200) {
        finish(Outcome::Failed,
               QStringLiteral("Update check failed: the server answered %1").arg(status));
        return;
    }
    takeRelease(ended->body());
}

void UpdateChannel::takeRelease(const QByteArray &answer)
{
    UpdateManifest::Expectation expected;
    expected.ownVersion = settings.ownVersion;
    expected.windowsVersion = settings.windowsVersion;
    expected.now = settings.clock();
    UpdateManifest release;
    const QString refusal = UpdateManifest::read(answer, keys, expected, &release);
    if (!refusal.isEmpty()) {
        // A refused answer also clears earlier downloads together with their kept manifest, so
        // startInstaller() finds nothing to fall back on.
        removeDownloadsExcept(QString());
        finish(Outcome::Refused, QStringLiteral("Update refused: ") + refusal);
        return;
    }
    const int bucket = UpdateManifest::rolloutBucket(settings.installationId, release.version);
    // The rollout is an exclusive bound: at 25, bucket 24 goes on and bucket 25 stops here.
    if (bucket >= release.rollout) {
        removeDownloadsExcept(QString());
        finish(Outcome::NotInStep,
               QStringLiteral("Update %1: this counter (bucket %2) is not in the rollout (%3 %)")
                   .arg(release.version)
                   .arg(bucket)
                   .arg(release.rollout));
        return;
    }
    // When this returns false it has already called finish(), so nothing more may be reported
    // here.
    if (!allowedByFailures(release.version))
        return;
    // Set only once the release has passed all the rules; the download steps and
    // installerMatches() work from current. The raw answer is kept as received because its
    // signature is checked again from the file.
    current = release;
    currentAnswer = answer;
    // This spares the part file of the same installer too, so a download cut in an earlier run can
    // go on.
    removeDownloadsExcept(release.installer);
    if (installerMatches(path(release.installer))) {
        finish(Outcome::Ready, QStringLiteral("Update %1: its installer is already downloaded "
                                              "and checked")
                                   .arg(release.version));
        return;
    }
    // A file under the final name that failed the check is dropped; the part file stays for
    // startDownload().
    QFile::remove(path(release.installer));
    qCInfo(lcUpdate).noquote()
        << QStringLiteral("Update %1 accepted (bucket %2, rollout %3 %): downloading %4, %5 bytes")
               .arg(release.version)
               .arg(bucket)
               .arg(release.rollout)
               .arg(release.installer)
               .arg(release.size);
    startDownload();
}

bool UpdateChannel::allowedByFailures(const QString &version)
{
    // Failures count against one version only, so a different release starts with a clean record.
    if (saved.tried != version || saved.failures == 0)
        return true;
    if (saved.failures >= maxFailures) {
        removeDownloadsExcept(QString());
        finish(Outcome::GivenUp, QStringLiteral("Update %1: given up after %2 failed installs")
                                     .arg(version)
                                     .arg(saved.failures));
        return false;
    }
    // The wait ends at exactly 86400 seconds: a try at 12:00:00 blocks until 11:59:59 the next day
    // and is allowed again at 12:00:00. Without a valid time of the last try there is no wait. The
    // downloads stay in place, unlike after giving up.
    if (saved.lastTry.isValid() &&
        saved.lastTry.secsTo(settings.clock()) < qint64(retryAfterSeconds)) {
        finish(Outcome::Waiting,
               QStringLiteral("Update %1: failed to install %2 time(s), tried again a day after %3")
                   .arg(version)
                   .arg(saved.failures)
                   .arg(saved.lastTry.toString(Qt::ISODate)));
        return false;
    }
    return true;
}

// Runs for the first attempt and again from the timer for each resume, so it works out its
// starting point from the part file on disk each time.
void UpdateChannel::startDownload()
{
    const QString partPath = path(current.installer + partSuffix);
    QDir().mkpath(settings.folder);
    // A missing file has size 0, which means a download from the start. A part that is already as
    // long as the installer leaves no bytes to ask for, so it is thrown away and fetched anew.
    resumedFrom = QFileInfo(partPath).size();
    if (resumedFrom >= current.size) {
        QFile::remove(partPath);
        resumedFrom = 0;
    }
    part.setFileName(partPath);
    if (!part.open(QIODevice::WriteOnly | QIODevice::Append)) {
        finish(Outcome::Failed, QStringLiteral("Update download: %1 cannot be written (%2)")
                                    .arg(partPath, part.errorString()));
        return;
    }
    BoundedDownload::Limits limits;
    // The limit covers only the missing bytes: with 400 of 1000 on disk it is 600, and the request
    // asks for "bytes=400-".
    limits.maxBytes = current.size - resumedFrom;
    limits.inactivityMs = settings.downloadInactivityMs;
    limits.deadlineMs = settings.downloadDeadlineMs;
    transfer = new BoundedDownload(limits, this);
    transfer->setSink(&part);
    connect(transfer, &BoundedDownload::headersArrived, this, &UpdateChannel::answerHeaders);
    connect(transfer, &BoundedDownload::finished, this, &UpdateChannel::downloadEnded);
    QUrl url(settings.apiBase);
    url.setPath(checkPath + QLatin1Char('/') + current.installer);
    QNetworkRequest request(url);
    if (resumedFrom > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(resumedFrom) + '-');
        qCInfo(lcUpdate).noquote() << QStringLiteral("Update download resumes at byte %1 of %2")
                                          .arg(resumedFrom)
                                          .arg(current.size);
    }
    transfer->get(*manager, request);
}

// Takes a resumed answer only for exactly the bytes still missing, and a
// whole answer by starting the file again.
void UpdateChannel::answerHeaders()
{
    const int status = transfer->status();
    // For 400 of 1000 bytes on disk, only "bytes 400-999/1000" passes. Another start would join
    // the wrong bytes in the file, and another total would mean a different installer. A 206 that
    // was not asked for falls through to the refusal at the end.
    if (status == 206 && resumedFrom > 0) {
        static const QRegularExpression form(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+)$"));
        const auto range =
            form.match(QString::fromLatin1(transfer->rawHeader("Content-Range").trimmed()));
        if (!range.hasMatch() || range.captured(1).toLongLong() != resumedFrom ||
            range.captured(2).toLongLong() != current.size - 1 ||
            range.captured(3).toLongLong() != current.size)
            transfer->refuse(QStringLiteral("the resumed answer covers other bytes (%1)")
                                 .arg(QString::fromLatin1(transfer->rawHeader("Content-Range"))));
        return;
    }
    if (status == 200) {
        // The server ignored the range. The old bytes have to go before the body is appended, and
        // the limit, set for the missing rest, has to grow to the full size.
        if (resumedFrom > 0) {
            qCInfo(lcUpdate) << "Update download: the server sends the whole installer again";
            part.resize(0);
            resumedFrom = 0;
            transfer->setMaxBytes(current.size);
        }
        return;
    }
    transfer->refuse(QStringLiteral("the server answered %1").arg(status));
}

void UpdateChannel::downloadEnded()
{
    BoundedDownload *ended = transfer;
    ended->deleteLater();
    transfer = nullptr;
    // Closing writes out buffered bytes, so the size read from disk below is the true one, and
    // lets the file be renamed or removed on Windows.
    part.close();
    const QString partPath = part.fileName();
    const auto outcome = ended->outcome();
    const int status = ended->status();
    // A cut-off transfer loses its part file, whereas the failures below keep theirs for a resume.
    if (outcome == BoundedDownload::Outcome::CutOff) {
        QFile::remove(partPath);
        finish(Outcome::Refused, QStringLiteral("Update download refused: ") + ended->problem());
        return;
    }
    const qint64 have = QFileInfo(partPath).size();
    QString why;
    if (outcome == BoundedDownload::Outcome::Failed)
        why = ended->problem();
    else if (status != 200 && status != 206)
        why = QStringLiteral("the server answered %1").arg(status);
    else if (have < current.size) // a connection closed early can pass for a whole answer
        why = QStringLiteral("the answer ended early");
    if (!why.isEmpty()) {
        // With the default of 3, one check makes at most four transfers: the first and three
        // resumes. The channel stays busy while the timer runs.
        if (resumes < settings.resumeAttempts) {
            ++resumes;
            qCWarning(lcUpdate).noquote()
                << QStringLiteral("Update download cut after %1 of %2 bytes (%3); resuming in %4 s")
                       .arg(have)
                       .arg(current.size)
                       .arg(why)
                       .arg(settings.resumeDelayMs / 1000);
            QTimer::singleShot(settings.resumeDelayMs, this, &UpdateChannel::startDownload);
            return;
        }
        finish(Outcome::Failed,
               QStringLiteral("Update download failed after %1 bytes: %2").arg(have).arg(why));
        return;
    }
    // The length alone proves nothing about a file that may be joined from several answers, so the
    // whole file is hashed before it gets its final name.
    if (!installerMatches(partPath)) {
        QFile::remove(partPath);
        finish(Outcome::Refused, QStringLiteral("Update refused: the downloaded installer does "
                                                "not match its manifest's size and SHA-256"));
        return;
    }
    const QString final = path(current.installer);
    // QFile::rename() does not overwrite, so an older file of that name has to go first.
    QFile::remove(final);
    QSaveFile kept(path(releaseFile));
    // The order matters: the manifest is written only after the installer is in place, and
    // QSaveFile replaces the old one only at commit(), so a failed write leaves no half manifest.
    if (!QFile::rename(partPath, final) || !kept.open(QIODevice::WriteOnly) ||
        kept.write(currentAnswer) != currentAnswer.size() || !kept.commit()) {
        finish(Outcome::Failed,
               QStringLiteral("Update download: the installer cannot be kept in ") +
                   settings.folder);
        return;
    }
    finish(Outcome::Ready, QStringLiteral("Update %1 downloaded and checked; it installs at "
                                          "the next quit or start at logon")
                               .arg(current.version));
}

// Compares with current, which has to be set beforehand. The cheap size test comes first and
// spares hashing a file of the wrong length. The SHA-256 comparison is case-sensitive against
// lower-case hex.
bool UpdateChannel::installerMatches(const QString &file) const
{
    QFile installer(file);
    if (!installer.open(QIODevice::ReadOnly) || installer.size() != current.size)
        return false;
    return fileSha256(installer) == current.sha256;
}

// With a name to keep, "a.exe" spares a.exe and a.exe.part and leaves the kept manifest alone.
// With an empty name all installers and parts go, and the manifest with them.
void UpdateChannel::removeDownloadsExcept(const QString &keep) const
{
    const QDir folder(settings.folder);
    const QStringList downloads =
        folder.entryList({QStringLiteral("*.exe"), QStringLiteral("*.part")}, QDir::Files);
    for (const QString &name : downloads)
        if (keep.isEmpty() || (name != keep && name != keep + partSuffix))
            QFile::remove(folder.filePath(name));
    if (keep.isEmpty())
        QFile::remove(folder.filePath(releaseFile));
}

bool UpdateChannel::startInstaller(bool relaunch)
{
    if (!isOn() || busy)
        return false;
    // After a check that ended in Ready, current already holds the release. Otherwise it is
    // rebuilt from the folder, with the present time, so a manifest that has expired since the
    // download is refused.
    if (result != Outcome::Ready) {
        // A release downloaded in an earlier run: its manifest is checked again whole.
        QFile kept(path(releaseFile));
        if (!kept.open(QIODevice::ReadOnly))
            return false;
        const QByteArray answer = kept.read(maxCheckAnswerBytes);
        UpdateManifest::Expectation expected;
        expected.ownVersion = settings.ownVersion;
        expected.windowsVersion = settings.windowsVersion;
        expected.now = settings.clock();
        UpdateManifest release;
        const QString refusal = UpdateManifest::read(answer, keys, expected, &release);
        if (!refusal.isEmpty()) {
            qCWarning(lcUpdate).noquote() << "Downloaded update not installed:" << refusal;
            // Windows does not delete a file that is still open here, and the call below removes
            // this one.
            kept.close();
            removeDownloadsExcept(QString());
            return false;
        }
        if (!allowedByFailures(release.version))
            return false;
        current = release;
    }
    const QString installer = path(current.installer);
    // Hashed again right before the start, because the file may have changed on disk since it was
    // downloaded. Falling back to Idle makes the next call read the manifest from the folder
    // again.
    if (!installerMatches(installer)) {
        QFile::remove(installer);
        result = Outcome::Idle;
        qCWarning(lcUpdate).noquote()
            << QStringLiteral("Update %1 not installed: %2 no longer matches its size and SHA-256")
                   .arg(current.version, installer);
        return false;
    }
    // The first try of a version resets the count, while repeated tries keep it, so that failures
    // can add up to maxFailures.
    if (saved.tried != current.version) {
        saved.tried = current.version;
        saved.failures = 0;
    }
    saved.lastTry = settings.clock();
    // Saved before the start, because the widget ends afterwards and its next run judges the
    // install from this state.
    saved.save(settings.folder);
    QStringList arguments{QStringLiteral("/S"), QStringLiteral("/UPDATE")};
    if (relaunch)
        arguments << QStringLiteral("/RELAUNCH");
    // Detached, so the installer outlives the widget it replaces.
    if (!QProcess::startDetached(installer, arguments, settings.folder)) {
        qCWarning(lcUpdate).noquote()
            << QStringLiteral("Update %1 not installed: %2 does not start")
                   .arg(current.version, installer);
        return false;
    }
    qCInfo(lcUpdate).noquote() << QStringLiteral(
                                      "Update %1: installer started (%2), the widget ends")
                                      .arg(current.version, arguments.join(QLatin1Char(' ')));
    return true;
}
