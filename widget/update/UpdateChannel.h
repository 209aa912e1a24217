#pragma once

#include "update/SignatureCheck.h"
#include "update/UpdateManifest.h"
#include "update/UpdateState.h"

#include <QDateTime>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <functional>

class BoundedDownload;
class QNetworkAccessManager;

// The widget's update channel: asks the vendor's server for the current
// release, checks its signature and every rule (product, channel, newer
// version, expiry, this counter's rollout bucket, earlier failures),
// downloads its installer into the update folder through the bounded
// transfer (resuming after a cut), checks its size and SHA-256, and starts
// it when asked. One log line (perlane.update) for every step and refusal.
class UpdateChannel : public QObject
{
    Q_OBJECT
public:
    enum class Outcome
    {
        Idle,       // no check ended yet
        NothingNew, // the server has no newer release
        Refused,    // the answer or the download was refused; problem() says why
        NotInStep,  // this counter does not take part in the rollout yet
        Waiting,    // this release failed to install less than a day ago
        GivenUp,    // this release failed to install three times
        Failed,     // no answer, or the download did not end; tried again later
        Ready,      // the installer is downloaded and checked
    };
    Q_ENUM(Outcome)

    struct Settings
    {
        QUrl apiBase;
        QString ownVersion;
        QString installationId;
        QString folder;         // where the state, the downloads and the install result live
        QByteArray keys;        // PEM public keys
        QString windowsVersion; // "major.minor"; empty where not checked
        int checkInactivityMs = 20000;
        int checkDeadlineMs = 60000;
        int downloadInactivityMs = 60000;
        int downloadDeadlineMs = 60 * 60 * 1000;
        int resumeAttempts = 3;
        int resumeDelayMs = 60000;
        std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };
    };

    static constexpr qint64 maxCheckAnswerBytes = 16 * 1024;
    static constexpr int maxFailures = 3;
    static constexpr int retryAfterSeconds = 24 * 60 * 60;

    // Reads the state and the result of an install that ended since the
    // last start. `manager` may be null for a channel that only installs.
    UpdateChannel(QNetworkAccessManager *manager, const Settings &settings,
                  QObject *parent = nullptr);
    ~UpdateChannel() override;

    // False without a trusted key: the channel is then off.
    bool isOn() const { return keys.keyCount() > 0; }
    // Asks the server; ends with done(). Nothing when a check runs already.
    void check();
    bool isBusy() const { return busy; }
    Outcome outcome() const { return result; }
    QString problem() const { return reason; }
    const UpdateManifest &release() const { return current; }
    const UpdateState &state() const { return saved; }

    // Starts the downloaded installer detached, silent, in its update mode
    // ("/S /UPDATE", and "/RELAUNCH" to start the new widget afterwards),
    // once its signed manifest (kept from the check, or read again from the
    // folder and checked again), its size and its SHA-256 hold and the
    // failure rules allow it. True when it started: the widget ends then.
    bool startInstaller(bool relaunch);

signals:
    void done();

private:
    void checkEnded();
    void takeRelease(const QByteArray &answer);
    bool allowedByFailures(const QString &version);
    void startDownload();
    void answerHeaders();
    void downloadEnded();
    bool installerMatches(const QString &path) const;
    void removeDownloadsExcept(const QString &keep) const;
    QString path(const QString &name) const;
    void finish(Outcome outcome, const QString &line);

    QNetworkAccessManager *manager;
    Settings settings;
    SignatureCheck keys;
    UpdateState saved;
    UpdateManifest current;
    QByteArray currentAnswer;
    Outcome result = Outcome::Idle;
    QString reason;
    bool busy = false;
    QPointer<BoundedDownload> transfer;
    QFile part;
    qint64 resumedFrom = 0;
    int resumes = 0;
};
