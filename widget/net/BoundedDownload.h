#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

// One HTTP transfer of the widget kept within bounds: how many bytes the
// answer may announce and bring, which content encodings it may use, how long
// it may go without receiving anything, how long it may last in all and where
// a redirect may lead. A transfer that passes a bound is cut off at once and
// says why in one line fit for the log. Every transfer of the widget goes
// through it: the data refresh, the logos and the usage report.
//
// It lives in the thread that made it; the manager must belong to that thread.
class BoundedDownload : public QObject
{
    Q_OBJECT
public:
    enum class Redirects
    {
        NotFollowed, // a redirect arrives as the answer, with its 3xx status
        SameOrigin,  // followed to the same scheme, host and port; others are refused
    };

    struct Limits
    {
        // Announced or received, as the bytes come over the wire.
        qint64 maxBytes = 0;
        // The content codings accepted, asked for in this order. Only "identity"
        // can be read today; an accepted coding is decoded in take(), under
        // bounds of its own (decoded size, ratio), once a decoder exists for it.
        QByteArrayList encodings{QByteArrayLiteral("identity")};
        // Longest time without any byte sent or received; 0 for none.
        int inactivityMs = 0;
        // Longest time for the whole transfer; 0 for none.
        int deadlineMs = 0;
        Redirects redirects = Redirects::NotFollowed;
        int maxRedirects = 5;
    };

    enum class Outcome
    {
        Running,
        Complete, // an HTTP answer arrived whole, whatever its status
        CutOff,   // a bound was passed; problem() says which
        Failed,   // no answer, or the answer broke off; problem() says why
    };
    Q_ENUM(Outcome)

    explicit BoundedDownload(const Limits &limits, QObject *parent = nullptr);
    ~BoundedDownload() override;

    // Where the body goes as it arrives: kept in memory (body()) unless given
    // a device open for writing before the transfer starts (a file, for a
    // large download that resumes with a Range request), or nullptr to read
    // the body and keep nothing.
    void setSink(QIODevice *device);

    void get(QNetworkAccessManager &manager, QNetworkRequest request);
    void post(QNetworkAccessManager &manager, QNetworkRequest request, const QByteArray &data);

    Outcome outcome() const { return result; }
    // Why the transfer was cut off or failed; empty otherwise.
    QString problem() const { return reason; }
    // The HTTP status of the answer, 0 when none arrived.
    int status() const { return httpStatus; }
    QString reasonPhrase() const { return phrase; }
    QByteArray body() const { return kept; }
    qint64 bytesReceived() const { return received; }
    // The manager of the transfer, for owners that retire it after a cut-off.
    QNetworkAccessManager *manager() const { return transferManager; }
    // Whether the answer may still have been flowing when it was cut off: its
    // connection is then not fit for another request.
    bool cutWhileFlowing() const { return result == Outcome::CutOff && !idleCut; }

    static bool canDecode(const QByteArray &encoding);

signals:
    // Just before the transfer is aborted for passing a bound.
    void cuttingOff();
    // Once, however the transfer ended.
    void finished();

private:
    void start(QNetworkReply *started);
    QNetworkRequest prepared(QNetworkRequest request) const;
    void checkHeaders();
    void readBody();
    void take(const QByteArray &bytes);
    void cutOff(const QString &problem);
    void transferEnded();
    void fail(const QString &problem);

    const Limits limits;
    QNetworkAccessManager *transferManager = nullptr;
    QPointer<QNetworkReply> reply;
    QIODevice *sink = nullptr;
    bool keepInMemory = true;
    QByteArray kept;
    qint64 received = 0;
    Outcome result = Outcome::Running;
    QString reason;
    int httpStatus = 0;
    QString phrase;
    bool idleCut = false;
    QTimer inactivity;
    QTimer deadline;
};
