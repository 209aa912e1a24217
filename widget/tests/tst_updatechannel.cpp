/*
 * Qt Test cases drive an UpdateChannel through check, download and installer start against a
 * loopback VendorServer, then judge it by its outcome, log lines, files and the requests the
 * server saw. A release starts as JSON fields, is turned into bytes, signed with a key made for
 * the run, wrapped in an answer and put on a server route. The channel gets the matching public
 * key, folder and frozen clock through its settings. The installer bytes and the clock are set
 * once for the run, while server and home folder are replaced before each data row. Data functions
 * run before that replacement, so they may use the keys but not the server. State passes from one
 * channel to the next through the update folder alone, which is how a later program start is
 * imitated.
 */
#include "LogLines.h"
#include "VendorServer.h"
#include "update/UpdateChannel.h"
#include "update/UpdateManifest.h"
#include "update/UpdateState.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

using Outcome = UpdateChannel::Outcome;

const QString ownVersion = QStringLiteral("2.0.0.1");
// Differs from ownVersion in the last number only, the smallest step that still counts as newer.
// The installer's name and the bucket below repeat this version as literals and must change with
// it.
const QString newVersion = QStringLiteral("2.0.0.2");
const QString installerName = QStringLiteral("VormelPerlane-2.0.0.2-setup.exe");
// The star is needed because the query varies: it holds the running version and, after an install
// attempt, also the version tried and its result.
const QString checkRoute = QStringLiteral("/updates/vormelperlane?*");
// Used bare for an answer meant for the exact path, and with a star appended for the lasting one;
// the resume test needs both routes side by side.
const QString installerRoute = QStringLiteral("/updates/vormelperlane/") + installerName;
// Its bucket for version 2.0.0.2 is 67 (SHA-256 of "<id>:2.0.0.2" begins 1a10ff5f).
const QString installationId = QStringLiteral("{0b6a2c3e-8f4d-4c1a-9e2b-5d7f3a1c6e90}");
// 0x1a10ff5f is 437321567, which leaves 67 modulo 100. A counter takes part when its bucket is
// below the rollout, so 67 % leaves this one out and 68 % lets it in; the tests use both sides of
// that limit.
const int bucketOfNewVersion = 67;

// A throwaway Ed25519 key made with libcrypto for the run.
class TestKey
{
public:
    // The null arguments select libcrypto's default context and properties. The unique_ptr owns
    // the key and frees it with EVP_PKEY_free, which also makes the class impossible to copy.
    TestKey() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}

    // Writes the public half as PEM text into a memory BIO, the form in which settings() hands
    // keys to the channel.
    QByteArray publicPem() const
    {
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key.get());
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        // BIO_get_mem_data gives a pointer into the BIO's own buffer, so the bytes are copied
        // here, before BIO_free releases them.
        const QByteArray pem(data, int(size));
        BIO_free(bio);
        return pem;
    }

    // Returns the raw signature over exactly these bytes; answer() turns it into Base64. The
    // message must be the same byte array that is sent, since a different spacing or key order
    // would no longer match.
    QByteArray sign(const QByteArray &message) const
    {
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
        // An Ed25519 signature is 64 bytes long. The length goes in as the room available and
        // comes back as the bytes written.
        unsigned char signature[64];
        size_t length = sizeof signature;
        // The digest argument has to be null: Ed25519 does its own hashing and takes the whole
        // message in one EVP_DigestSign call, not in pieces.
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(context.get(), signature, &length,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       size_t(message.size()));
        return QByteArray(reinterpret_cast<const char *>(signature), int(length));
    }

private:
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> key;
};

// Converts to UTC first because the Z in the format is plain text, not a computed zone.
// Milliseconds are dropped, so only whole seconds survive being written and read back.
QString utc(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}

// A program that notes its arguments in ran.txt of its working folder (the
// update folder), padded to a size where a cut download has something to resume.
QByteArray fakeInstaller()
{
    // "$*" joins the arguments with single spaces, giving a line such as "/S /UPDATE" to compare
    // with. The exit stands before the padding, so the shell never gets that far.
    QByteArray script = "#!/bin/sh\nprintf '%s\\n' \"$*\" > ran.txt\nexit 0\n";
    // Each line has 2 + 60 + 1 = 63 bytes, so 3000 lines add 189000. The letter changes from line
    // to line, which makes most pieces joined at a wrong offset show up in a comparison.
    for (int line = 0; line < 3000; ++line)
        script += "# " + QByteArray(60, char('a' + line % 26)) + '\n';
    // The result is the same at each call, so a digest taken from one call fits the bytes served
    // from another.
    return script;
}

// Describes a valid release for exactly the given bytes: size and SHA-256 are computed from them.
// Tests that need a bad manifest replace single fields, so that one rule at a time is broken.
QJsonObject manifestFields(const QByteArray &installer, const QDateTime &now)
{
    return QJsonObject{
        {"channel", "stable"},
        {"expires", utc(now.addDays(90))},
        {"installer", installerName},
        {"min_windows", "10.0"},
        {"note", QStringLiteral("Corrige l'affichage des logos")},
        {"product", "vormelperlane"},
        {"sha256", QString::fromLatin1(
                       QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex())},
        {"signed_at", utc(now)},
        {"size", double(installer.size())},
        {"version", newVersion},
    };
}

// The channel's answer: compact JSON with sorted keys, as scripts/release.sh writes it.
QByteArray answer(const QByteArray &manifest, const QByteArray &signature, int rollout)
{
    // The manifest travels as a string inside the outer JSON, not as a nested object, so the
    // signed bytes come out of parsing unchanged. The rollout stands outside it and can differ
    // without a new signature. QJsonObject sorts its keys, whatever order they are listed in.
    return QJsonDocument(QJsonObject{{"manifest", QString::fromUtf8(manifest)},
                                     {"signature", QString::fromLatin1(signature.toBase64())},
                                     {"rollout", rollout}})
        .toJson(QJsonDocument::Compact);
}

// Gives the bytes that are both signed and sent; callers keep the result in one variable and use
// it for the two purposes.
QByteArray compact(const QJsonObject &fields)
{
    return QJsonDocument(fields).toJson(QJsonDocument::Compact);
}

// A file that is missing or cannot be opened reads as empty, which lets a test poll for a file
// that another process has yet to write.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Lets an Outcome be stored in a QVariant, which the Outcome columns of the data tables and QFETCH
// rely on. The macro has to stand at global scope, hence after the unnamed namespace.
Q_DECLARE_METATYPE(Outcome)

// The widget's update channel against the reference vendor server on
// loopback, with keys made for the run: what it refuses (and then neither
// keeps nor runs anything), the rollout bucket, the download that resumes,
// the rules after failed installs, and the installer started only once its
// signature, size and digest hold.
class TestUpdateChannel : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<VendorServer> server;
    // Removes its folder when it is replaced or destroyed, so no download or state leaks from one
    // row into the next.
    std::unique_ptr<QTemporaryDir> home;
    // Shared by the channels of the whole run, which get only a pointer to it; the channels are
    // locals of the test functions and end before it does.
    QNetworkAccessManager manager;
    TestKey trusted;
    // Never part of the settings, so a manifest signed with it must fail on its signature alone.
    TestKey other;
    // The channel's frozen time, in whole seconds, set once by initTestCase.
    QDateTime now;
    QByteArray installer;

    QString folder() const { return home->filePath(QStringLiteral("updates")); }

    // Builds a new set at each call, so a test can alter its own copy. It reads the server's
    // address and the home folder, and so works only after init() has run.
    UpdateChannel::Settings settings(const QString &version = ownVersion) const
    {
        UpdateChannel::Settings s;
        s.apiBase = QUrl(server->baseUrl());
        s.ownVersion = version;
        s.installationId = installationId;
        s.folder = folder();
        s.keys = trusted.publicPem();
        s.checkInactivityMs = 5000;
        s.checkDeadlineMs = 10000;
        s.downloadInactivityMs = 5000;
        s.downloadDeadlineMs = 20000;
        // No pause before resuming, so the cut downloads do not slow the run.
        s.resumeDelayMs = 0;
        // The lambda holds a copy of the time, so the channel's clock stands still and does not
        // reach back into the test object. Waiting times and expiry can then be compared to the
        // second.
        const QDateTime fixed = now;
        s.clock = [fixed] { return fixed; };
        return s;
    }

    // Publishes the fields signed by the trusted key. The default of 100 lets in any bucket from 0
    // to 99.
    void serveRelease(const QJsonObject &fields, int rollout = 100)
    {
        const QByteArray manifest = compact(fields);
        server->setAnswer(checkRoute, 200, {{"Content-Type", "application/json"}},
                          answer(manifest, trusted.sign(manifest), rollout));
    }

    // A second call puts other bytes on the same route, which is how a changed installer is served
    // in place of the one from init().
    void serveInstaller(const QByteArray &bytes)
    {
        server->setAnswer(installerRoute + QLatin1Char('*'), 200,
                          {{"Content-Type", "application/octet-stream"}}, bytes);
        // Allows the server to answer a request for part of the file; the "whole again" row turns
        // this off.
        server->setRouteOption(installerRoute + QLatin1Char('*'), "ranges", true);
    }

    // Runs one check to its end, including the download it may lead to. QSignalSpy::wait counts
    // only signals that come after it starts, so done has to be emitted from the event loop and
    // not inside check() itself.
    static Outcome runCheck(UpdateChannel &channel)
    {
        QSignalSpy done(&channel, &UpdateChannel::done);
        channel.check();
        // No test expects Idle, so a check that never ends shows up as a failed comparison instead
        // of hanging the run.
        if (!done.wait(30000))
            return Outcome::Idle;
        return channel.outcome();
    }

    // Matches by substring. The slash at the end of the folder part keeps update checks out of the
    // count, since their path goes on with a question mark.
    int installerRequests() const { return server->requests().filter(installerRoute).size(); }

    // Lists finished and partial downloads alike, so an empty list means neither was kept. A
    // folder that does not exist gives an empty list too.
    QStringList downloads() const
    {
        return QDir(folder()).entryList({"*.exe", "*.part"}, QDir::Files);
    }

private slots:
    void initTestCase()
    {
        installer = fakeInstaller();
        now = QDateTime::currentDateTimeUtc();
        // Cuts the time to a whole second, for example 12:00:00.750 to 12:00:00.000, because
        // manifests carry no milliseconds and one test expects the stored time of the try to equal
        // this value.
        now = now.addMSecs(-now.time().msec());
    }

    // Qt Test calls this before each data row, not once per function. The intact installer is
    // served by default, and a test that needs something else changes the routes afterwards.
    void init()
    {
        home = std::make_unique<QTemporaryDir>();
        server = std::make_unique<VendorServer>();
        QVERIFY(server->start());
        serveInstaller(installer);
    }

    void versions_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order");
        QTest::newRow("numbers, not text") << "2.0.0.10"
                                           << "2.0.0.9" << 1;
        QTest::newRow("first part first") << "10.0.0.0"
                                          << "9.99999.0.0" << 1;
        QTest::newRow("equal") << "2.0.0.1"
                               << "2.0.0.1" << 0;
        QTest::newRow("older") << "2.0.0.99999"
                               << "2.0.1.0" << -1;
    }

    void versions()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        // Compared with exact values, so compareVersions has to return -1, 0 or 1 and not just a
        // number of the right sign. The swapped call checks that the order is symmetric.
        QCOMPARE(UpdateManifest::compareVersions(a, b), order);
        QCOMPARE(UpdateManifest::compareVersions(b, a), -order);
    }

    // A version is exactly four numbers of at most 99999 each: 99999 passes and 100000 does not. A
    // leading space is refused, not trimmed.
    void versionForm_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("four numbers") << "2.1.0.1" << true;
        QTest::newRow("largest parts") << "99999.99999.99999.99999" << true;
        QTest::newRow("three numbers") << "2.1.0" << false;
        QTest::newRow("five numbers") << "2.1.0.1.5" << false;
        QTest::newRow("part too large") << "2.1.0.100000" << false;
        QTest::newRow("letters") << "2.1.0.a" << false;
        QTest::newRow("space") << " 2.1.0.1" << false;
    }

    void versionForm()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(UpdateManifest::isVersion(text), valid);
    }

    // Values from an independent computation (Python's hashlib): the first
    // four bytes of SHA-256("<id>:<version>"), big-endian, modulo 100.
    void rolloutBucket_data()
    {
        // The hash values 9f3ac4dc and 9be9231d lie above 2^31, so reading the four bytes as a
        // signed number would give a wrong bucket: 0x9f3ac4dc is 2671428828, bucket 28. The second
        // row shows that one installation changes bucket with the version.
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("bucket");
        QTest::newRow("1a10ff5f") << installationId << "2.0.0.2" << 67;
        QTest::newRow("same counter, other version") << installationId << "2.1.0.0" << 83;
        QTest::newRow("9f3ac4dc") << "{ffffffff-0000-4000-8000-000000000001}"
                                  << "2.0.0.2" << 28;
        QTest::newRow("9be9231d") << "{12345678-9abc-4def-8123-456789abcdef}"
                                  << "3.0.0.0" << 57;
    }

    void rolloutBucket()
    {
        QFETCH(QString, id);
        QFETCH(QString, version);
        QFETCH(int, bucket);
        QCOMPARE(UpdateManifest::rolloutBucket(id, version), bucket);
    }

    // Each answer or download is refused (or not taken) with one log line,
    // and nothing is kept or run.
    void refusals_data()
    {
        // An empty download text leaves the installer as init() serves it. The line column is a
        // regular expression, which is why its parentheses are escaped.
        QTest::addColumn<QByteArray>("checkAnswer");
        QTest::addColumn<int>("checkStatus");
        QTest::addColumn<QString>("download"); // how the installer is served
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("downloadAsked");

        // Slightly later than the channel's frozen clock, so these manifests are signed moments
        // ahead of it, within the day of clock error allowed. The 25 hour rows leave an hour
        // beyond that day, far more than this gap.
        const QDateTime t = QDateTime::currentDateTimeUtc();
        const QJsonObject good = manifestFields(fakeInstaller(), t);
        // Signs the altered fields afresh, so the signature holds and the refusal has to come from
        // the field itself.
        const auto signedBy = [](const TestKey &key, const QJsonObject &fields, int rollout) {
            const QByteArray manifest = compact(fields);
            return answer(manifest, key.sign(manifest), rollout);
        };
        // Works on a copy, so the good manifest stays intact for the rows that follow.
        const auto with = [&good](const QString &name, const QJsonValue &value) {
            QJsonObject fields = good;
            fields.insert(name, value);
            return fields;
        };
        const TestKey &key = trusted;
        const QByteArray goodManifest = compact(good);
        const QByteArray goodSignature = key.sign(goodManifest);

        QTest::newRow("a changed byte in the installer")
            << signedBy(key, good, 100) << 200 << "changed byte" << Outcome::Refused
            << "does not match its manifest's size and SHA-256" << true;
        QTest::newRow("signed by another key")
            << signedBy(other, good, 100) << 200 << "" << Outcome::Refused
            << "signature matches none of the 1 trusted keys" << false;
        QTest::newRow("manifest changed after signing")
            << answer(compact(with("size", 1000)), goodSignature, 100) << 200 << ""
            << Outcome::Refused << "signature matches none" << false;
        QTest::newRow("another product")
            << signedBy(key, with("product", "vormelceladis"), 100) << 200 << "" << Outcome::Refused
            << "another product \\(vormelceladis\\)" << false;
        QTest::newRow("another channel")
            << signedBy(key, with("channel", "beta"), 100) << 200 << "" << Outcome::Refused
            << "another channel \\(beta\\)" << false;
        QTest::newRow("older version")
            << signedBy(key, with("version", "2.0.0.0"), 100) << 200 << "" << Outcome::Refused
            << "version 2.0.0.0 is not newer than this widget's 2.0.0.1" << false;
        QTest::newRow("equal version")
            << signedBy(key, with("version", ownVersion), 100) << 200 << "" << Outcome::Refused
            << "version 2.0.0.1 is not newer" << false;
        QTest::newRow("expired, past a day of clock error")
            << signedBy(key, with("expires", utc(t.addSecs(-25 * 3600))), 100) << 200 << ""
            << Outcome::Refused << "the manifest expired on" << false;
        QTest::newRow("signed more than a day ahead")
            << signedBy(key, with("signed_at", utc(t.addSecs(25 * 3600))), 100) << 200 << ""
            << Outcome::Refused << "signed in the future" << false;
        // 268435456 bytes is 256 MiB. The refusal comes from the manifest alone, before the
        // installer is requested.
        QTest::newRow("an installer of 10 GB announced by the manifest")
            << signedBy(key, with("size", 1e10), 100) << 200 << "" << Outcome::Refused
            << "announces 10000000000 bytes, more than 268435456" << false;
        QTest::newRow("an installer name with a folder")
            << signedBy(key, with("installer", "..\\VormelPerlane.exe"), 100) << 200 << ""
            << Outcome::Refused << "installer's name is not acceptable" << false;
        QTest::newRow("malformed answer") << QByteArray("{\"manifest\": 3}") << 200 << ""
                                          << Outcome::Refused << "lacks its manifest" << false;
        // The signature is valid here, so the row reaches the step that parses the signed text.
        QTest::newRow("signed manifest that is not JSON")
            << answer("not json", key.sign("not json"), 100) << 200 << "" << Outcome::Refused
            << "signed manifest is not a JSON object" << false;
        // The 20000 letters of the note alone exceed 16384. The outcome is Failed, not Refused,
        // because the answer is too long to be judged at all.
        QTest::newRow("answer over 16 KiB")
            << signedBy(key, with("note", QString(20000, QLatin1Char('n'))), 100) << 200 << ""
            << Outcome::Failed << "more than 16384" << false;
        QTest::newRow("rollout of 0 %") << signedBy(key, good, 0) << 200 << "" << Outcome::NotInStep
                                        << "bucket 67\\) is not in the rollout \\(0 %\\)" << false;
        // The limit itself is outside: bucket 67 is not below 67. The row with 68 in the accepted
        // releases is its counterpart.
        QTest::newRow("rollout equal to the counter's bucket")
            << signedBy(key, good, bucketOfNewVersion) << 200 << "" << Outcome::NotInStep
            << "bucket 67\\) is not in the rollout \\(67 %\\)" << false;
        QTest::newRow("nothing newer")
            << QByteArray() << 204 << "" << Outcome::NothingNew << "no newer release" << false;
        QTest::newRow("an endless download")
            << signedBy(key, good, 100) << 200 << "endless" << Outcome::Refused
            << "download refused: the answer is longer than" << true;
        QTest::newRow("a dripping download")
            << signedBy(key, good, 100) << 200 << "drip" << Outcome::Refused
            << "download refused: the transfer took too long" << true;
        QTest::newRow("a download announcing 10 GB")
            << signedBy(key, good, 100) << 200 << "announces 10 GB" << Outcome::Refused
            << "download refused: the answer announces 10000000000 bytes" << true;
        QTest::newRow("an error page instead of the installer")
            << signedBy(key, good, 100) << 200 << "error page" << Outcome::Refused
            << "download refused: the server answered 404" << true;
    }

    // Sets up the check's answer and the way the installer is served, runs one check, then looks
    // at the outcome, the log, the requests and the folder, so a refusal that leaves something
    // behind also fails.
    void refusals()
    {
        QFETCH(QByteArray, checkAnswer);
        QFETCH(int, checkStatus);
        QFETCH(QString, download);
        QFETCH(Outcome, outcome);
        QFETCH(QString, line);
        QFETCH(bool, downloadAsked);

        server->setAnswer(checkRoute, checkStatus, {{"Content-Type", "application/json"}},
                          checkAnswer);
        const QString route = installerRoute + QLatin1Char('*');
        if (download == QLatin1String("changed byte")) {
            QByteArray changed = installer;
            // Flips one bit in the middle. The length stays the same, so the digest has to notice
            // it.
            changed[changed.size() / 2] = char(changed.at(changed.size() / 2) ^ 1);
            serveInstaller(changed);
        } else if (download == QLatin1String("endless")) {
            server->setMisbehaviour(route, "endless", installer);
        } else if (download == QLatin1String("drip")) {
            server->setMisbehaviour(route, "drip", installer, 0.01);
        } else if (download == QLatin1String("announces 10 GB")) {
            server->setRouteOption(route, "length", 1e10);
        } else if (download == QLatin1String("error page")) {
            server->setRoute(route, 404, "Not Found", "<html>gone</html>");
        }

        LogLines log("perlane.update");
        auto s = settings();
        s.downloadDeadlineMs = 1500; // the drip would take a minute
        UpdateChannel channel(&manager, s);
        QCOMPARE(runCheck(channel), outcome);
        // Refused and Failed are logged as warnings; NotInStep and NothingNew are normal results
        // and get an information line.
        const bool warned = outcome == Outcome::Refused || outcome == Outcome::Failed;
        QCOMPARE(log.count(line, warned ? QtWarningMsg : QtInfoMsg), 1);
        // Counts the warnings whatever their text, so a second complaint about the same answer
        // fails the row.
        QCOMPARE(log.lines(QtWarningMsg).size(), warned ? 1 : 0);
        QCOMPARE(installerRequests() > 0, downloadAsked);
        QCOMPARE(downloads(), QStringList());
        // Asking for a start after a refusal must return false, and the missing ran.txt confirms
        // that no installer ran.
        QVERIFY(!channel.startInstaller(false));
        QVERIFY(!QFile::exists(QDir(folder()).filePath("ran.txt")));
    }

    // A release at 100 % (or just above the counter's bucket) is downloaded,
    // checked and kept with its signed manifest for a later start.
    void acceptedReleaseIsDownloadedAndChecked_data()
    {
        QTest::addColumn<int>("rollout");
        QTest::addColumn<int>("expiredHoursAgo");
        QTest::newRow("rollout 100 %") << 100 << -2000;
        QTest::newRow("rollout just above the bucket") << bucketOfNewVersion + 1 << -2000;
        QTest::newRow("expired within a day of clock error") << 100 << 12;
    }

    void acceptedReleaseIsDownloadedAndChecked()
    {
        QFETCH(int, rollout);
        QFETCH(int, expiredHoursAgo);
        QJsonObject fields = manifestFields(installer, now);
        // A negative number of hours lies ahead: -2000 gives an expiry 2000 hours after now, while
        // 12 gives one that passed 12 hours ago and is still within the day allowed.
        fields.insert("expires", utc(now.addSecs(-expiredHoursAgo * 3600)));
        serveRelease(fields, rollout);
        LogLines log("perlane.update");
        UpdateChannel channel(&manager, settings());
        QCOMPARE(runCheck(channel), Outcome::Ready);
        QCOMPARE(readFile(QDir(folder()).filePath(installerName)), installer);
        QCOMPARE(downloads(), QStringList{installerName});
        QVERIFY(QFile::exists(QDir(folder()).filePath("release.json")));
        QCOMPARE(log.lines(QtWarningMsg), QStringList());
        QCOMPARE(log.count("^Update 2.0.0.2 downloaded and checked", QtInfoMsg), 1);
        // The check names the widget's own version, and nothing else of the counter.
        const QStringList checks = server->requests().filter("/updates/vormelperlane?");
        // Comparing the whole list also proves that one check sends one request.
        QCOMPARE(checks, QStringList{"GET /updates/vormelperlane?version=2.0.0.1"});
        QVERIFY(!server->requestHeaders().first().value("headers").toObject().contains("Cookie"));
    }

    // A release signed by scripts/release.sh (OpenSSL's command line) is accepted.
    void releaseScriptSignature()
    {
        QTemporaryDir work;
        const QString key = work.filePath("signing.pem");
        const QString setup = work.filePath(installerName);
        QFile file(setup);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(installer) == installer.size());
        // Closing writes out the buffered bytes before the script, a separate process, reads the
        // file to sign it.
        file.close();
        QProcess keygen;
        keygen.start("sh", {PERLANE_SOURCE_DIR "/../scripts/release.sh", "keygen", key});
        QVERIFY(keygen.waitForFinished(20000) && keygen.exitCode() == 0);
        // The script prints the public key on its standard output and gets the path for the
        // signing key as an argument.
        const QByteArray publicKey = keygen.readAllStandardOutput();
        QProcess sign;
        sign.start("sh", {PERLANE_SOURCE_DIR "/../scripts/release.sh", "sign", key, setup,
                          newVersion, QStringLiteral("Première version signée"), "30"});
        QVERIFY2(sign.waitForFinished(20000) && sign.exitCode() == 0,
                 sign.readAllStandardError().constData());
        QJsonObject release = QJsonDocument::fromJson(readFile(setup + ".release")).object();
        // Can be set after signing, because the rollout is not part of the signed manifest.
        release.insert("rollout", 100);
        server->setAnswer(checkRoute, 200, {{"Content-Type", "application/json"}},
                          QJsonDocument(release).toJson(QJsonDocument::Compact));

        auto s = settings();
        // The key that signed comes second, so the check passes only if the channel reads beyond
        // the first PEM block.
        s.keys = trusted.publicPem() + publicKey; // a roll-over: two trusted keys
        // The script signs during this test, after the frozen time was taken, so the channel
        // follows the running clock here.
        s.clock = [] { return QDateTime::currentDateTimeUtc(); };
        UpdateChannel channel(&manager, s);
        QCOMPARE(runCheck(channel), Outcome::Ready);
        QCOMPARE(channel.release().note, QStringLiteral("Première version signée"));
    }

    // A download cut in the middle goes on from where it stopped (or from the
    // start when the server sends the whole file), and the file is checked whole.
    void downloadResumesAfterACut_data()
    {
        // The three rows are the ways a server can answer the second request: the missing part,
        // the whole file, or a part that was not asked for.
        QTest::addColumn<QString>("after");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QString>("line");
        QTest::newRow("resumed with a range") << "ranges" << Outcome::Ready << "resumes at byte";
        QTest::newRow("whole again") << "whole" << Outcome::Ready << "whole installer again";
        QTest::newRow("other bytes than asked")
            << "wrong range" << Outcome::Refused << "resumed answer covers other bytes";
    }

    void downloadResumesAfterACut()
    {
        QFETCH(QString, after);
        QFETCH(Outcome, outcome);
        QFETCH(QString, line);
        serveRelease(manifestFields(installer, now));
        server->setMisbehaviour(installerRoute, "cut", installer);
        // The cut applies to one request; the next one falls to the starred route, which still
        // holds the intact installer from init().
        server->setRouteOption(installerRoute, "times", 1);
        const QString rest = installerRoute + QLatin1Char('*');
        if (after == QLatin1String("whole"))
            server->setRouteOption(rest, "ranges", false);
        // The answer claims bytes 0 to 99 although the channel asked for those after the part it
        // kept. Appending them would spoil the file, so the download is refused.
        if (after == QLatin1String("wrong range"))
            server->setAnswer(
                rest, 206,
                {{"Content-Range", QStringLiteral("bytes 0-99/%1").arg(installer.size())}},
                installer.left(100));

        LogLines log("perlane.update");
        UpdateChannel channel(&manager, settings());
        QCOMPARE(runCheck(channel), outcome);
        QCOMPARE(log.count(line, outcome == Outcome::Ready ? QtInfoMsg : QtWarningMsg), 1);
        const QStringList cuts =
            log.lines(QtWarningMsg)
                .filter(QRegularExpression("^Update download cut after \\d+ of"));
        QCOMPARE(cuts.size(), 1);
        // Fields are counted from 0: in "Update download cut after 5000 of" the words take 0 to 3
        // and the number is field 4.
        const qint64 kept = cuts.first().section(QLatin1Char(' '), 4, 4).toLongLong();
        // A cut at either end would prove nothing about resuming, so part of the file, but not the
        // whole, must have arrived.
        QVERIFY(kept > 0 && kept < installer.size());
        QList<QJsonObject> requests;
        for (const QJsonObject &request : server->requestHeaders())
            if (request.value("path").toString() == installerRoute)
                requests << request;
        // Qt itself may send the first request again when its connection closes early.
        QVERIFY(requests.size() >= 2);
        QVERIFY(!requests.first().value("headers").toObject().contains("Range"));
        const QString range = requests.last().value("headers").toObject().value("Range").toString();
        // Offsets start at 0, so 5000 kept bytes are 0 to 4999 and the request has to begin at
        // 5000, the same number as the count.
        QCOMPARE(range, QStringLiteral("bytes=%1-").arg(kept));
        if (outcome == Outcome::Ready)
            QCOMPARE(readFile(QDir(folder()).filePath(installerName)), installer);
        else
            QCOMPARE(downloads(), QStringList());
    }

    // The installer runs only while its signed manifest, size and digest
    // hold, in its silent update mode, and the try is noted.
    void installerRunsOnlyWhenChecked_data()
    {
        // An empty arguments text means the installer must not start. The damage column names what
        // happens between the download and the start.
        QTest::addColumn<bool>("laterStart");
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("arguments");
        QTest::newRow("at quit, as downloaded") << false << ""
                                                << "/S /UPDATE";
        QTest::newRow("at a later logon start") << true << ""
                                                << "/S /UPDATE /RELAUNCH";
        QTest::newRow("a byte changed after the download") << true << "installer"
                                                           << "";
        QTest::newRow("the kept manifest changed") << true << "manifest"
                                                   << "";
        QTest::newRow("withdrawn since the download") << false << "withdrawn"
                                                      << "";
    }

    void installerRunsOnlyWhenChecked()
    {
        QFETCH(bool, laterStart);
        QFETCH(QString, damage);
        QFETCH(QString, arguments);
        serveRelease(manifestFields(installer, now));
        // Held by pointer so that it can be replaced further down by a second channel, which knows
        // only what lies in the folder.
        auto channel = std::make_unique<UpdateChannel>(&manager, settings());
        QCOMPARE(runCheck(*channel), Outcome::Ready);
        const QString path = QDir(folder()).filePath(installerName);
        // The installer is a shell script here and needs the execute permission to be started as a
        // program.
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        if (damage == QLatin1String("installer")) {
            QFile file(path);
            // Byte 100 lies in the first padding line, an 'a' that becomes 'X'. The size is
            // unchanged and the script would still run, so only the digest can stop it.
            QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(100) && file.write("X") == 1);
        } else if (damage == QLatin1String("manifest")) {
            const QString kept = QDir(folder()).filePath("release.json");
            QByteArray text = readFile(kept);
            // One letter of the note changes; the JSON stays well formed and the length equal,
            // which leaves the signature to reveal it.
            text.replace("l'affichage", "l'affichaga");
            QFile file(kept);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
        } else if (damage == QLatin1String("withdrawn")) {
            // The next check finds no release any more, and the installer already downloaded must
            // not be started after that.
            server->setAnswer(checkRoute, 204, {}, QByteArray());
            QCOMPARE(runCheck(*channel), Outcome::NothingNew);
        }
        if (laterStart)
            channel = std::make_unique<UpdateChannel>(&manager, settings());

        const QString ran = QDir(folder()).filePath("ran.txt");
        QCOMPARE(channel->startInstaller(laterStart), !arguments.isEmpty());
        if (arguments.isEmpty()) {
            // A refused start also clears the download away and leaves no version noted as tried.
            QCOMPARE(downloads(), QStringList());
            QVERIFY(!QFile::exists(ran));
            QVERIFY(UpdateState::load(folder()).tried.isEmpty());
            return;
        }
        // The installer is a process of its own and may write its file after startInstaller
        // returns, so the content is polled. Trimming removes the line end that printf adds.
        QTRY_COMPARE(readFile(ran).trimmed(), arguments.toLatin1());
        const UpdateState state = UpdateState::load(folder());
        QCOMPARE(state.tried, newVersion);
        QCOMPARE(state.lastTry, now);
    }

    // The installer's result is read at the next start, told to the server in
    // the next check (once), and counted against the version tried.
    void installResultIsCountedAndReported_data()
    {
        // The count starts at 1, so a failed install gives 2 and a success sets it to 0. A result
        // that contradicts the running version, or cannot be read, is reported as 1, while the
        // installer's own 3 is passed on.
        QTest::addColumn<QByteArray>("resultText");
        QTest::addColumn<QString>("runningVersion");
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("reported");
        QTest::newRow("installed") << QByteArray("0\r\n") << newVersion << 0 << 0;
        QTest::newRow("widget still ran") << QByteArray("3") << ownVersion << 2 << 3;
        QTest::newRow("success, yet the old version runs")
            << QByteArray("0") << ownVersion << 2 << 1;
        QTest::newRow("unreadable result") << QByteArray("?") << ownVersion << 2 << 1;
    }

    void installResultIsCountedAndReported()
    {
        QFETCH(QByteArray, resultText);
        QFETCH(QString, runningVersion);
        QFETCH(int, failures);
        QFETCH(int, reported);
        UpdateState before;
        before.tried = newVersion;
        before.failures = 1;
        before.lastTry = now.addSecs(-3600);
        // Saved first, because QFile does not create folders: the result file can be opened only
        // once save() has made the update folder.
        QVERIFY(before.save(folder()));
        QFile result(QDir(folder()).filePath("install-result.txt"));
        QVERIFY(result.open(QIODevice::WriteOnly) && result.write(resultText) > 0);
        result.close();

        server->setAnswer(checkRoute, 204, {}, QByteArray());
        UpdateChannel channel(&manager, settings(runningVersion));
        // The constructor alone reads the result and removes the file, before any check, so it
        // cannot be counted again at another start.
        QVERIFY(!result.exists());
        QCOMPARE(channel.state().failures, failures);
        QCOMPARE(runCheck(channel), Outcome::NothingNew);
        // The second check must go out without tried and result, as the list of requests below
        // demands.
        QCOMPARE(runCheck(channel), Outcome::NothingNew);
        const QStringList checks = server->requests().filter("/updates/vormelperlane?");
        // The extra parentheses keep the commas of the list from being taken as separate macro
        // arguments.
        QCOMPARE(checks, (QStringList{QStringLiteral("GET /updates/vormelperlane?version=%1"
                                                     "&tried=2.0.0.2&result=%2")
                                          .arg(runningVersion)
                                          .arg(reported),
                                      "GET /updates/vormelperlane?version=" + runningVersion}));
        // Loaded from the folder again to show that the count was stored and not just held in
        // memory.
        QCOMPARE(UpdateState::load(folder()).failures, failures);
    }

    // After a failed install the same release waits a day, and after three
    // failures it is given up; nothing is downloaded meanwhile.
    void failedReleaseWaitsThenIsGivenUp_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("hoursSinceTry");
        QTest::addColumn<Outcome>("outcome");
        QTest::newRow("failed two hours ago") << 1 << 2 << Outcome::Waiting;
        QTest::newRow("failed a day ago") << 1 << 25 << Outcome::Ready;
        QTest::newRow("failed twice, a day ago") << 2 << 25 << Outcome::Ready;
        QTest::newRow("failed three times") << 3 << 200 << Outcome::GivenUp;
    }

    // Lets a first channel download the release with no failures noted, then writes a state as if
    // installs had failed, and sees how new channels treat the file already there.
    void failedReleaseWaitsThenIsGivenUp()
    {
        QFETCH(int, failures);
        QFETCH(int, hoursSinceTry);
        QFETCH(Outcome, outcome);
        serveRelease(manifestFields(installer, now));
        {
            UpdateChannel first(&manager, settings());
            QCOMPARE(runCheck(first), Outcome::Ready);
        }
        const QString path = QDir(folder()).filePath(installerName);
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        UpdateState state;
        state.tried = newVersion;
        state.failures = failures;
        // Moves the try into the past of the frozen clock: 2 hours is within the day of waiting
        // and 25 hours is beyond it. With three failures even 200 hours do not help.
        state.lastTry = now.addSecs(-hoursSinceTry * 3600);
        QVERIFY(state.save(folder()));

        UpdateChannel channel(&manager, settings());
        QCOMPARE(runCheck(channel), outcome);
        QCOMPARE(installerRequests(), 1); // the download of the first check, kept
        const bool runs = outcome == Outcome::Ready;
        // Starts without a check of its own, so it has to apply the waiting and giving-up rules
        // from the stored state.
        UpdateChannel atLogon(&manager, settings());
        QCOMPARE(atLogon.startInstaller(true), runs);
        if (runs)
            QTRY_VERIFY(QFile::exists(QDir(folder()).filePath("ran.txt")));
        else
            QVERIFY(!QFile::exists(QDir(folder()).filePath("ran.txt")));
    }
};

// Runs the tests under a QCoreApplication, which gives the event loop that signals and network
// need without a display. The moc file is included because the class with Q_OBJECT is defined in
// this source file.
QTEST_GUILESS_MAIN(TestUpdateChannel)
#include "tst_updatechannel.moc"
