#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <memory>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;
struct z_stream_s;

// One HTTP transfer of the widget kept within bounds: how many bytes the
// answer may announce and bring, which content encodings it may use and how
// far an encoded answer may inflate, how long it may go without receiving
// anything, how long it may last in all and where a redirect may lead. A transfer that passes a
// bound is cut off at once and says why in one line fit for the log. Every transfer of the widget
// goes through it: the data refresh, the logos, the usage report and the update channel.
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
        // Announced or received, as the bytes come over the wire; an encoded
        // answer may bring as many once decoded, no more.
        qint64 maxBytes = 0;
        // The content codings asked for, in this order; an answer as it is
        // ("identity", or no Content-Encoding) is always taken. Any other
        // coding, or one that canDecode() does not know, is refused. An
        // accepted coding is decoded here, never by Qt, which would inflate
        // without bound.
        QByteArrayList encodings{QByteArrayLiteral("identity")};
        // An encoded answer may inflate to at most this many times the bytes
        // it took, once past `ratioFloor` decoded bytes. The insurer list
        // reaches 10:1 with gzip, and a list of distinct names about 30:1;
        // a deflate bomb reaches 1000:1 and is refused long before the size
        // bound, after a few MiB at most.
        int maxRatio = 200;
        qint64 ratioFloor = 64 * 1024;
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
        CutOff,   // a bound was passed, or the answer's coding was refused or does
                  // not decode; problem() says which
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
    // The answer's body, decoded.
    QByteArray body() const { return kept; }
    // A header of the answer (the last one that arrived), empty when absent.
    QByteArray rawHeader(const QByteArray &name) const;
    // As they came over the wire, before any decoding.
    qint64 bytesReceived() const { return received; }
    // The manager of the transfer, for owners that retire it after a cut-off.
    QNetworkAccessManager *manager() const { return transferManager; }
    // Whether the answer may still have been flowing when it was cut off: its
    // connection is then not fit for another request.
    bool cutWhileFlowing() const { return result == Outcome::CutOff && !idleCut; }

    // Whether an answer in this content coding can be decoded here.
    static bool canDecode(const QByteArray &encoding);

    // For a handler of headersArrived(): the answer's size bound from now
    // on (a resumed download that the server answers whole), or the answer
    // refused, cut off with `problem`.
    void setMaxBytes(qint64 bytes) { limits.maxBytes = bytes; }
    void refuse(const QString &problem) { cutOff(problem); }

signals:
    // The headers of the answer that brings the body arrived (status() and
    // rawHeader() tell them), before any of its body reaches the sink and
    // before its announced length is checked against the bound.
    void headersArrived();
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
    void inflate(const QByteArray &bytes);
    void deliver(const char *bytes, qint64 size);
    void cutOff(const QString &problem);
    void transferEnded();
    void fail(const QString &problem);

    Limits limits;
    QNetworkAccessManager *transferManager = nullptr;
    QPointer<QNetworkReply> reply;
    QIODevice *sink = nullptr;
    bool keepInMemory = true;
    QByteArray kept;
    qint64 received = 0;
    // The gzip decoder of an encoded answer; null for one taken as it is.
    std::unique_ptr<z_stream_s, void (*)(z_stream_s *)> inflater{nullptr, nullptr};
    bool memberEnded = false; // the last gzip member read so far is whole
    qint64 inflatedFrom = 0;  // encoded bytes that the decoder has used
    qint64 decoded = 0;
    QList<QPair<QByteArray, QByteArray>> answerHeaders;
    Outcome result = Outcome::Running;
    QString reason;
    int httpStatus = 0;
    QString phrase;
    bool idleCut = false;
    QTimer inactivity;
    QTimer deadline;
};
