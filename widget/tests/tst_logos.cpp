/*
 * Follows a logo from a request at LogoImageProvider to the scaled picture, against a local
 * VendorServer whose answers are set up once in initTestCase. A name without a usable file is
 * answered in white, and if it may be fetched, a download on the calling thread's event loop
 * leaves the file that a later request serves. Tests of a single download mostly use runDownloader
 * instead of a provider. The server, its request log and the logo folder last for the whole run,
 * so tests count requests by name or from a number noted beforehand, after settle has let earlier
 * requests arrive.
 */
#include "LogLines.h"
#include "LogoTestSupport.h"
#include "NetworkThreads.h"
#include "VendorServer.h"
#include "logos/LogoDownloadQueue.h"
#include "logos/LogoDownloader.h"
#include "logos/LogoImageProvider.h"
#include "shell/ApiServer.h"

#include <QBuffer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <memory>
#include <vector>

using namespace LogoTestSupport;

namespace {

// The colour encodedPicture uses when none is given, as the tests that serve such a file expect.
// It is also the #c81e1e of the X pixmap above all tests: c8 is 200 and 1e is 30.
const QColor red(200, 30, 30);
const QColor blue(30, 30, 200);

// A picture in the X pixmap format is plain text, so the server's special
// answers (text bodies) can carry it.
const QByteArray xpmPicture = "/* XPM */\nstatic const char *p[] = {\n\"2 1 1 1\",\n"
                              "\". c #c81e1e\",\n\"..\"};\n";

// Allows a difference of 3 per channel, since JPEG coding and scaling shift colours slightly:
// (203, 27, 30) still counts as red, (204, 30, 30) does not. Alpha is not compared.
bool sameColour(const QColor &a, const QColor &b)
{
    return qAbs(a.red() - b.red()) <= 3 && qAbs(a.green() - b.green()) <= 3 &&
           qAbs(a.blue() - b.blue()) <= 3;
}

// Returns fewer bytes if the file is shorter and none if it cannot be opened, so a comparison with
// a signature fails for a missing file too.
QByteArray fileStart(const QString &path, int size)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(size) : QByteArray();
}

// Creates the folder first, because QFile does not, and replaces any earlier content. The file is
// closed on return, so the caller can have it read at once. A failing QVERIFY marks the test as
// failed but leaves only this helper; the calling test runs on.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Small on the wire, huge once decoded: 8192 x 8192 pixels of one bit.
QByteArray pictureBomb()
{
    // One bit per pixel makes 8 MiB here, but 8192 x 8192 x 4 bytes = 256 MiB once decoded to 32
    // bits per pixel. The fill is needed as a new QImage holds undefined pixels, which might not
    // compress well.
    QImage image(8192, 8192, QImage::Format_Mono);
    image.fill(0);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A JPEG whose first half still decodes to a picture, with the rest missing.
QByteArray noisyJpeg()
{
    QImage image(200, 200, QImage::Format_RGB32);
    // Neighbouring pixels differ strongly, which compresses badly and leaves much picture data to
    // lose in a cut. Red, for instance, is 37 at x = 1 and 259 % 256 = 3 at x = 7.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb((x * 37) % 256, (y * 91) % 256, (x * y) % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 95);
    return bytes;
}

// A GIF of one pixel on a logical screen of `side` x `side`, which its
// decoder allocates whole: 156 bytes may cost a gigabyte.
QByteArray gifOnScreen(int side)
{
    QByteArray gif("GIF89a");
    // Appends 16 bits with the low byte first, as GIF stores its numbers: 16000 is 0x3e80 and
    // becomes 80 3e. Values above 65535 would lose their upper bits.
    const auto word = [&gif](int value) {
        gif.append(char(value & 0xff));
        gif.append(char((value >> 8) & 0xff));
    };
    word(side);
    word(side);
    // The length is passed along because the literal contains zero bytes, at which a plain C
    // string would end.
    gif.append("\x80\x00\x00", 3);             // two-colour table, background, aspect
    gif.append("\xc8\x1e\x1e\x00\x00\x00", 6); // the two colours
    gif.append(char(0x2c));                    // the frame: at 0,0, one pixel
    word(0);
    word(0);
    word(1);
    word(1);
    gif.append(char(0));
    // LZW of three-bit codes: clear (4), pixel 0, end (5); then the trailer.
    gif.append("\x02\x02\x44\x01\x00\x3b", 6);
    return gif;
}

// A large, flat picture: small on disk, long to decode whole.
QByteArray largePng(const QColor &colour)
{
    return encodedPicture("PNG", QSize(4096, 4096), colour);
}

int openFileCount()
{
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
        .size();
}

// Counts the threads of this process. On a system without /proc the folder is missing and the
// count is 0 before and after, so a check of its growth passes there.
int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
        .size();
}

} // namespace

class TestLogos : public QObject
{
    Q_OBJECT

private:
    // Started in initTestCase, shared by the tests and destroyed by the last one. Its request list
    // keeps growing through the run.
    std::unique_ptr<VendorServer> server;
    int settleCount = 0;

    // Compares whole entries, so a longer name with the same start does not count. The name must
    // be given percent-encoded, the way it travels in the request.
    int requestsFor(const QString &wireName) const
    {
        return server->requests().count(QStringLiteral("GET /upload/logos/") + wireName);
    }

    // Makes one plain request of our own and waits for its answer: a logo
    // request sent before it has reached the server by then.
    QString settle()
    {
        // A new number per call makes the request recognisable: a test that expects no logo
        // request compares the tail of the server's list with this one entry.
        const QString path = QStringLiteral("/settle-%1").arg(++settleCount);
        // A manager of its own keeps this request out of the logo queue, where it would wait
        // behind unfinished downloads. It is declared before the reply, so the reply goes first;
        // the other way round the manager would delete its child and the pointer would delete it
        // again.
        QNetworkAccessManager manager;
        std::unique_ptr<QNetworkReply> reply(
            manager.get(QNetworkRequest(QUrl(server->baseUrl() + path))));
        // The wait runs this thread's event loop, so pending logo downloads move on meanwhile.
        // Without an answer there is a warning only, and the caller's comparison decides.
        if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 10000))
            qWarning("settle request got no answer");
        return QStringLiteral("GET ") + path;
    }

    // Runs one downloader the way the provider does, until it is deleted.
    void runDownloader(const QString &name, int *finishedCount)
    {
        // There is no call to start it: the download gets under way from the construction and
        // proceeds while the wait below runs the event loop. The downloader also releases itself,
        // after success and failure alike, which is why its destruction marks the end.
        auto *downloader = new LogoDownloader(name);
        QSignalSpy finished(downloader, &LogoDownloader::finished);
        QSignalSpy destroyed(downloader, &QObject::destroyed);
        connect(downloader, &LogoDownloader::finished, downloader, &LogoDownloader::doFinish);
        // On a time-out this macro returns before the count is stored. The caller's variable then
        // keeps its starting value.
        QTRY_COMPARE_WITH_TIMEOUT(destroyed.count(), 1, 10000);
        *finishedCount = finished.count();
    }

private slots:
    void initTestCase()
    {
        // Must come before the first use of logoFolder(), because the application name is part of
        // the standard data path.
        QCoreApplication::setApplicationName(QStringLiteral("VormelPerlane"));
        DebugLog::install();

        server = std::make_unique<VendorServer>();
        server->addLogo("april.png", encodedPicture("PNG"));
        server->addLogo("Adrea mutuelles.jpg", encodedPicture("JPEG"));
        server->addLogo(QStringLiteral("Mutuelle Générale.png"), encodedPicture("PNG"));
        server->addLogo("nothing.jpg", encodedPicture("JPEG"));
        // The server does offer the two placeholder names. If one were fetched by mistake, a
        // picture would arrive and be saved, and the test would notice the file as well as the
        // request.
        server->addLogo("logo-nothing.png.jpg", encodedPicture("JPEG"));
        server->addLogo("nothing.png", encodedPicture("PNG"));
        server->addLogo("not-a-picture.png", "<html><body>Maintenance</body></html>");
        server->addLogo("png-inside.jpg", encodedPicture("PNG"));
        server->addLogo("jpeg-inside.png", encodedPicture("JPEG"));
        server->addLogo("crowd.png", encodedPicture("PNG"));
        server->addLogo("redirect-target.png", encodedPicture("PNG"));
        server->addLogo("escape.png", encodedPicture("PNG"));
        server->setRoute("/upload/logos/", 200, "OK", xpmPicture);
        server->setRoute("/upload/logos/no-reason.png", 404, "");
        // The target exists as a valid logo, so following the redirect would succeed and show up
        // as a second request.
        server->setRoute("/upload/logos/moved.png", 302, "Found", QByteArray(),
                         "/upload/logos/redirect-target.png");
        server->setRoute("/upload/logos/broken.png", 500, "Internal Server Error");
        server->setMisbehaviour("/upload/logos/hang-*", "hang");
        server->setMisbehaviour("/upload/logos/cut.jpg", "cut", noisyJpeg());
        server->addLogo("bomb.png", pictureBomb());
        server->addLogo("odd-suffix.xyz", encodedPicture("PNG"));
        server->addLogo("gif-screen.png", gifOnScreen(16000));
        // The picture itself is valid. Only the 3 << 20 = 3145728 zero bytes behind it take the
        // answer over the limit of 2097152 bytes.
        server->addLogo("announced-3mb.png", encodedPicture("PNG") + QByteArray(3 << 20, '\0'));
        server->setMisbehaviour("/upload/logos/endless.png", "endless");
        server->setMisbehaviour("/upload/logos/drip-*", "drip", encodedPicture("PNG"));
        server->setGzipRoute("/upload/logos/gzip.png", encodedPicture("PNG"));
        server->addLogo("after-drips.png", encodedPicture("PNG"));
        // A PNG signature, then no header: the size is not known before decoding.
        server->addLogo("unknown-size.png", QByteArray("\x89PNG\r\n\x1a\n", 8) + "no header");
        server->addLogo("maintenance.png", "<html><body>Maintenance</body></html>");
        QVERIFY(server->start());
        // Logo addresses are built from this variable, so it has to be set before the first
        // download; the next line checks that it took effect.
        qputenv("VORMELPERLANE_API_URL", server->baseUrl().toUtf8());
        QCOMPARE(ApiServer::logosBaseUrl(), server->baseUrl() + "/upload/logos/");

        // The store creates this folder in the widget; the downloader does not.
        QVERIFY(QDir().mkpath(logoFolder()));
    }

    // Many tests compare the complete list of captured lines, which lines left from the test
    // before would spoil.
    void init() { DebugLog::clear(); }

    void firstRequestIsWhiteThenOneDownloadThenTheFittedLogo()
    {
        LogoImageProvider provider;
        const QString path = logoPath("april.png");
        QTest::ignoreMessage(QtDebugMsg, "Logo downloaded: \"april.png\"");
        QTest::ignoreMessage(QtDebugMsg,
                             qPrintable(QStringLiteral("\"april.png\" will be saved to: \"%1\"")
                                            .arg(loggedSavePath("april.png"))));

        QSize natural;
        const QImage first = provider.requestImage("april.png", &natural, QSize(66, 66));
        // The reported size is 200 x 200 whatever the picture measures: the same value comes back
        // below, when a file of 120 x 40 is served.
        QCOMPARE(natural, QSize(200, 200));
        QCOMPARE(first.format(), QImage::Format_ARGB32);
        QCOMPARE(first, white(QSize(66, 66)));

        // Asked again before the answer is handled: white, and no second request.
        QCOMPARE(provider.requestImage("april.png", nullptr, QSize(66, 66)), white(QSize(66, 66)));

        // The answer is handled inside this wait, since the download needs the event loop. Up to
        // here the test has not returned to it, which is what makes the second white answer
        // certain.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(path), 10000);
        settle();
        QCOMPARE(requestsFor("april.png"), 1);

        natural = QSize();
        const QImage logo = provider.requestImage("april.png", &natural, QSize(66, 66));
        QCOMPARE(natural, QSize(200, 200));
        // The picture keeps its proportions inside the box: 66 / 120 = 0.55, and 40 x 0.55 = 22.
        QCOMPARE(logo.size(), QSize(66, 22));
        QVERIFY(sameColour(logo.pixelColor(33, 11), red));
        QCOMPARE(requestsFor("april.png"), 1);
        QCOMPARE(DebugLog::lines(),
                 QStringList({"Logo downloaded: \"april.png\"",
                              QStringLiteral("\"april.png\" will be saved to: \"%1\"")
                                  .arg(loggedSavePath("april.png"))}));
    }

    void sizes_data()
    {
        QTest::addColumn<QSize>("requested");
        QTest::addColumn<QSize>("blank");
        QTest::addColumn<QSize>("fitted");
        // The logo on disk is 120 x 40.
        QTest::newRow("66 x 66") << QSize(66, 66) << QSize(66, 66) << QSize(66, 22);
        // A side of 0 counts as 200, for the white picture and for the box the logo is fitted
        // into. In 50 x 200 the width decides: 40 x 50 / 120 = 16.67, cut to 16.
        QTest::newRow("50 x 0") << QSize(50, 0) << QSize(50, 200) << QSize(50, 16);
        QTest::newRow("0 x 20") << QSize(0, 20) << QSize(200, 20) << QSize(60, 20);
        QTest::newRow("0 x 0") << QSize(0, 0) << QSize(200, 200) << QSize(200, 66);
        QTest::newRow("not given") << QSize() << QSize(200, 200) << QSize(200, 66);
        // The smaller factor wins: 300 / 120 = 2.5, but 30 / 40 = 0.75, which gives 90 x 30.
        // Without the height limit the logo would grow past its own size.
        QTest::newRow("larger: scaled up") << QSize(300, 30) << QSize(300, 30) << QSize(90, 30);
    }

    void sizes()
    {
        QFETCH(QSize, requested);
        QFETCH(QSize, blank);
        QFETCH(QSize, fitted);
        writeFile(logoPath("placed.png"), encodedPicture("PNG"));
        LogoImageProvider provider;

        QSize natural;
        // No ':' in the name: Windows refuses it in a file name.
        const QString missing =
            QStringLiteral("missing %1.png").arg(QTest::currentDataTag()).remove(':');
        QCOMPARE(provider.requestImage(missing, &natural, requested), white(blank));
        QCOMPARE(natural, QSize(200, 200));

        natural = QSize();
        const QImage logo = provider.requestImage("placed.png", &natural, requested);
        QCOMPARE(logo.size(), fitted);
        QCOMPARE(natural, QSize(200, 200));
        QVERIFY(sameColour(logo.pixelColor(logo.width() / 2, logo.height() / 2), red));

        // Exactly one line, for the missing name. The logo that was already on disk must not cause
        // a download in any row, which the count below confirms.
        QTRY_COMPARE(DebugLog::lines(), QStringList("Cannot download logo: \"Not Found\""));
        settle();
        QCOMPARE(requestsFor("placed.png"), 0);
    }

    void namesThatAreNoPlainFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("slash") << "logos/april.png";
        QTest::newRow("backslash") << "logos\\april.png";
        QTest::newRow("parent with slash") << "../escape.png";
        QTest::newRow("parent with backslash") << "..\\escape.png";
        QTest::newRow("parent") << "..";
        QTest::newRow("current") << ".";
#ifdef Q_OS_WIN
        // Names that Windows reads as a drive, a stream, a device or another file.
        QTest::newRow("drive") << "C:escape.png";
        QTest::newRow("data stream") << "april.png:hidden";
        QTest::newRow("device") << "CON.png";
        QTest::newRow("device, other case") << "nul";
        QTest::newRow("port") << "com1.jpg";
        QTest::newRow("trailing dot") << "april.png.";
        QTest::newRow("wildcard") << "a*.png";
#endif
    }

    void namesThatAreNoPlainFileName()
    {
        QFETCH(QString, name);
        // A picture right outside the logo folder must not be reached.
        writeFile(QDir(logoFolder()).absoluteFilePath("../escape.png"), encodedPicture("PNG"));
        // Lists the parent of the logo folder, where a name with ".." would put its file. It is
        // taken after writing escape.png, so that file is in both lists.
        const QStringList before = QDir(logoFolder() + "/..").entryList(QDir::AllEntries);
        const int requestsBefore = server->requests().size();
        LogoImageProvider provider;

        QCOMPARE(provider.requestImage(name, nullptr, QSize(66, 66)), white(QSize(66, 66)));
        // Asked twice because a refused name must not start a download on a repeated request
        // either.
        QCOMPARE(provider.requestImage(name, nullptr, QSize(66, 66)), white(QSize(66, 66)));

        const QString settled = settle();
        // The tail of the list must be the settle request and nothing else. Refusing such a name
        // leaves no log line either.
        QCOMPARE(server->requests().mid(requestsBefore), QStringList(settled));
        QCOMPARE(DebugLog::lines(), QStringList());
        QCOMPARE(QDir(logoFolder() + "/..").entryList(QDir::AllEntries), before);
    }

    void placeholderNamesAreNeverFetched_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("nothing.png") << "nothing.png";
        // The placeholder is recognised anywhere in the name, not just as the whole of it.
        // "nothing.jpg" does not contain it and is downloaded in a later test.
        QTest::newRow("containing nothing.png") << "logo-nothing.png.jpg";
    }

    void placeholderNamesAreNeverFetched()
    {
        QFETCH(QString, name);
        // This test ends by writing the file, and one left from an earlier run would be served
        // instead of white. Removing a missing file does no harm.
        QFile::remove(logoPath(name));
        const int requestsBefore = server->requests().size();
        LogoImageProvider provider;

        QCOMPARE(provider.requestImage(name, nullptr, QSize(40, 40)), white(QSize(40, 40)));
        const QString settled = settle();
        QCOMPARE(server->requests().mid(requestsBefore), QStringList(settled));
        QCOMPARE(DebugLog::lines(), QStringList());
        QVERIFY(!QFileInfo::exists(logoPath(name)));

        // A file of that name put there by other means is served.
        writeFile(logoPath(name), encodedPicture("PNG", QSize(40, 40), blue));
        const QImage served = provider.requestImage(name, nullptr, QSize(40, 40));
        QCOMPARE(served.size(), QSize(40, 40));
        QVERIFY(sameColour(served.pixelColor(20, 20), blue));
    }

    void namesAreEncodedOnTheWireAndSavedAsTheyAre_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("wireName");
        QTest::newRow("nothing.jpg is an ordinary logo") << "nothing.jpg"
                                                         << "nothing.jpg";
        QTest::newRow("blank") << "Adrea mutuelles.jpg"
                               << "Adrea%20mutuelles.jpg";
        // The letter é is two bytes in UTF-8, C3 and A9, and each is escaped on its own. The
        // request carries the escaped name, the file and the log line the plain one.
        QTest::newRow("non-ASCII letter")
            << QStringLiteral("Mutuelle Générale.png") << "Mutuelle%20G%C3%A9n%C3%A9rale.png";
    }

    void namesAreEncodedOnTheWireAndSavedAsTheyAre()
    {
        QFETCH(QString, name);
        QFETCH(QString, wireName);
        LogoImageProvider provider;

        QCOMPARE(provider.requestImage(name, nullptr, QSize(60, 60)), white(QSize(60, 60)));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(logoPath(name)), 10000);
        QCOMPARE(requestsFor(wireName), 1);

        const QImage served = provider.requestImage(name, nullptr, QSize(60, 60));
        QCOMPARE(served.size(), QSize(60, 20));
        QVERIFY(sameColour(served.pixelColor(30, 10), red));
        QCOMPARE(DebugLog::lines().value(0), QStringLiteral("Logo downloaded: \"%1\"").arg(name));
    }

    void emptyNameAsksTheLogoFolderAddressAndWritesNothing()
    {
        // Noted before the request, to show afterwards that no file appeared in the logo folder
        // under whatever name.
        const QStringList before = QDir(logoFolder()).entryList(QDir::AllEntries);
        LogoImageProvider provider;

        QCOMPARE(provider.requestImage(QString(), nullptr, QSize()), white(QSize(200, 200)));
        // The address answers with a real picture, yet there is no name to save it under.
        QTRY_COMPARE_WITH_TIMEOUT(
            DebugLog::lines(),
            QStringList({"Logo downloaded: \"\"",
                         QStringLiteral("\"\" will be saved to: \"%1\"").arg(loggedSavePath(""))}),
            10000);
        // The empty name is remembered like others: this request is white again and adds no second
        // entry at the server.
        QCOMPARE(provider.requestImage(QString(), nullptr, QSize()), white(QSize(200, 200)));
        settle();
        QCOMPARE(server->requests().count("GET /upload/logos/"), 1);
        QCOMPARE(QDir(logoFolder()).entryList(QDir::AllEntries), before);
    }

    void answerThatIsNoPictureWritesNothingButFinishes()
    {
        int finished = 0;
        runDownloader("not-a-picture.png", &finished);
        // The signal tells that a complete answer was handled, not that a file was saved. After an
        // HTTP error it does not come at all, as failedDownloadsAreLoggedAndReleased checks.
        QCOMPARE(finished, 1);
        QVERIFY(!QFileInfo::exists(logoPath("not-a-picture.png")));
        QCOMPARE(DebugLog::lines().size(), 2);
    }

    void fileFormatFollowsTheNameNotTheAnswer_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("magic");
        // The served body is a PNG, yet the saved file must start like a JPEG. The downloader
        // therefore has to decode and encode again; storing the received bytes would fail here.
        QTest::newRow("PNG answer for .jpg") << "png-inside.jpg" << QByteArray("\xff\xd8\xff");
        QTest::newRow("JPEG answer for .png")
            << "jpeg-inside.png" << QByteArray("\x89PNG\r\n\x1a\n");
    }

    void fileFormatFollowsTheNameNotTheAnswer()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, magic);
        int finished = 0;
        runDownloader(name, &finished);
        QCOMPARE(finished, 1);
        QCOMPARE(fileStart(logoPath(name), magic.size()), magic);
    }

    void failedDownloadsAreLoggedAndReleased_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("line");
        QTest::newRow("404 with reason") << "missing.png"
                                         << "Cannot download logo: \"Not Found\"";
        // An empty reason still gives a line, with nothing between the quotes.
        QTest::newRow("404 without reason") << "no-reason.png"
                                            << "Cannot download logo: \"\"";
        QTest::newRow("redirect not followed") << "moved.png"
                                               << "Cannot download logo: \"Found\"";
        QTest::newRow("500") << "broken.png"
                             << "Cannot download logo: \"Internal Server Error\"";
    }

    void failedDownloadsAreLoggedAndReleased()
    {
        QFETCH(QString, name);
        QFETCH(QString, line);
        const int requestsBefore = server->requests().size();
        QTest::ignoreMessage(QtDebugMsg, qPrintable(line));

        int finished = 0;
        runDownloader(name, &finished);
        // The downloader was deleted without having emitted finished, otherwise runDownloader
        // would have timed out.
        QCOMPARE(finished, 0);
        QCOMPARE(DebugLog::lines(), QStringList(line));
        QVERIFY(!QFileInfo::exists(logoPath(name)));
        // One request, and the redirect's target is never asked for.
        const QString settled = settle();
        QCOMPARE(server->requests().mid(requestsBefore),
                 QStringList({"GET /upload/logos/" + name, settled}));
    }

    void failedLogoStaysWhiteWithoutRetry()
    {
        LogoImageProvider provider;
        QCOMPARE(provider.requestImage("missing-once.png", nullptr, QSize(30, 30)),
                 white(QSize(30, 30)));
        QTRY_COMPARE(DebugLog::lines(), QStringList("Cannot download logo: \"Not Found\""));
        // The provider remembers the failed name for as long as it lives, so this second request
        // stays white and sends nothing.
        QCOMPARE(provider.requestImage("missing-once.png", nullptr, QSize(30, 30)),
                 white(QSize(30, 30)));
        settle();
        QCOMPARE(requestsFor("missing-once.png"), 1);
    }

    // A logo refused for what the answer holds is logged once, by name, and
    // not fetched again in the run, however often rows show it.
    void refusedLogoIsLoggedOnceAndNotFetchedAgain_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("line");
        QTest::newRow("size unknown before decoding")
            << "unknown-size.png"
            << "^Logo refused, its size is not known before decoding it: \"unknown-size.png\"";
        QTest::newRow("no picture")
            << "maintenance.png"
            << "^Logo refused, the answer is no picture: \"maintenance.png\"";
    }

    void refusedLogoIsLoggedOnceAndNotFetchedAgain()
    {
        QFETCH(QString, name);
        QFETCH(QString, line);
        LogLines log("perlane.logos");
        LogoImageProvider provider;
        QCOMPARE(provider.requestImage(name, nullptr, QSize(30, 30)), white(QSize(30, 30)));
        QTRY_COMPARE(log.count(line), 1);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(provider.requestImage(name, nullptr, QSize(30, 30)), white(QSize(30, 30)));
        settle();
        QCOMPARE(requestsFor(name), 1);
        // Equal only if the log holds exactly one line. An empty log gives an empty string from
        // value(0), and a list with one empty string does not match it.
        QCOMPARE(log.lines(), QStringList(log.lines().value(0)));
        QVERIFY(!QFileInfo::exists(logoPath(name)));
    }

    void lookupSearchesEveryDataFolderWritableFirst()
    {
        const QStringList folders =
            QStandardPaths::standardLocations(QStandardPaths::AppLocalDataLocation);
        QVERIFY(folders.size() >= 2);
        QCOMPARE(folders.first(), logoFolder());
        // At first the file lies in the second folder alone, so finding it proves that the search
        // goes beyond the writable one. The red file written later to the first folder must then
        // win, with the same provider.
        writeFile(folders.at(1) + "/shared.png", encodedPicture("PNG", QSize(20, 20), blue));
        LogoImageProvider provider;

        QVERIFY(sameColour(provider.requestImage("shared.png", nullptr, QSize()).pixelColor(5, 5),
                           blue));
        writeFile(logoPath("shared.png"), encodedPicture("PNG", QSize(20, 20), red));
        QVERIFY(sameColour(provider.requestImage("shared.png", nullptr, QSize()).pixelColor(5, 5),
                           red));
        settle();
        QCOMPARE(requestsFor("shared.png"), 0);
    }

    // The engine calls the provider on an image thread whose event loop runs
    // the download; several threads asking at once still make one request.
    void simultaneousRequestsFromThreadsFetchOnce()
    {
        LogoImageProvider provider;
        const QString path = logoPath("crowd.png");
        // Holds the threads back until all four have been started, so that their requests come as
        // close together as possible.
        std::atomic<bool> go{false};
        std::atomic<int> whiteAnswers{0};
        std::vector<std::unique_ptr<QThread>> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back(QThread::create([&] {
                while (!go.load())
                    QThread::yieldCurrentThread();
                // A thread that comes late may already find the saved file and get the logo. That
                // is why the test asks for at least one white answer and not for four.
                if (provider.requestImage("crowd.png", nullptr, QSize(10, 10)) ==
                    white(QSize(10, 10)))
                    ++whiteAnswers;
                // Each thread runs a loop because it is not known whose request starts the
                // download, and the download needs the loop of that thread. The others learn of
                // the result from the file, hence the polling. The 10 s limit ends before the 15 s
                // wait for the thread.
                QEventLoop loop;
                QTimer poll;
                connect(&poll, &QTimer::timeout, &loop, [&] {
                    if (QFileInfo::exists(path))
                        loop.quit();
                });
                poll.start(10);
                QTimer::singleShot(10000, &loop, &QEventLoop::quit);
                loop.exec();
            }));
            threads.back()->start();
        }
        go = true;
        for (auto &thread : threads)
            QVERIFY(thread->wait(15000));

        QVERIFY(QFileInfo::exists(path));
        QVERIFY(whiteAnswers.load() >= 1);
        settle();
        QCOMPARE(requestsFor("crowd.png"), 1);
        QCOMPARE(DebugLog::lines().count("Logo downloaded: \"crowd.png\""), 1);
    }

    // A server that accepts and never answers: the downloads wait their turn
    // on one manager, each ends at the transfer time-out and is released, and
    // the process holds a few sockets and threads, not two per logo.
    void hangingServerHoldsFewResourcesAndEndsEveryDownload()
    {
        const int names = 60;
        // Qt starts threads of its own with a process's first transfer.
        int warmUpFinished = 0;
        runDownloader(QStringLiteral("no-reason.png"), &warmUpFinished);
        // Drops the line of the warm-up download, since the loop below counts lines until there is
        // one per name.
        DebugLog::clear();
        // The setting applies beyond this provider and is put back after the wait. With
        // maxInFlight transfers at a time, the 60 names take 60 / maxInFlight rounds of about 300
        // ms.
        LogoDownloadQueue::setTransferTimeout(300);
        const int filesBefore = openFileCount();
        const int threadsBefore = threadCount();
        LogoImageProvider provider;
        for (int i = 0; i < names; ++i)
            provider.requestImage(QStringLiteral("hang-%1.png").arg(i), nullptr, QSize(30, 30));

        int mostFiles = 0;
        int mostThreads = 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // The macro evaluates its expression again at each poll, so the lambda samples the
                // peaks on the way. A short peak between two polls goes unseen.
                mostFiles = qMax(mostFiles, openFileCount());
                mostThreads = qMax(mostThreads, threadCount());
                return DebugLog::lines().size() == names;
            }(),
            60000);
        LogoDownloadQueue::setTransferTimeout(LogoDownloadQueue::defaultTransferTimeoutMs);
        QCOMPARE(DebugLog::lines().count("Cannot download logo because of an unknown error"),
                 names);
        // The bound depends on the transfers allowed at once and not on the number of logos.
        QVERIFY2(mostFiles - filesBefore <= 2 * LogoDownloadQueue::maxInFlight + 4,
                 qPrintable(QStringLiteral("%1 more open files").arg(mostFiles - filesBefore)));
        QVERIFY2(mostThreads - threadsBefore <= 2,
                 qPrintable(QStringLiteral("%1 more threads").arg(mostThreads - threadsBefore)));
        // Queues belong to threads. This is the one the provider used, as it was called from this
        // thread.
        QCOMPARE(LogoDownloadQueue::forCurrentThread()->inFlight(), 0);
        QCOMPARE(LogoDownloadQueue::forCurrentThread()->waiting(), 0);
        QCOMPARE(server->requests().filter("GET /upload/logos/hang-").size(), names);

        // A later run asks again for a logo that timed out.
        LogoImageProvider laterRun;
        LogoDownloadQueue::setTransferTimeout(300);
        laterRun.requestImage("hang-0.png", nullptr, QSize(30, 30));
        QTRY_COMPARE_WITH_TIMEOUT(DebugLog::lines().size(), names + 1, 10000);
        LogoDownloadQueue::setTransferTimeout(LogoDownloadQueue::defaultTransferTimeoutMs);
        QCOMPARE(requestsFor("hang-0.png"), 2);
    }

    // A picture is written whole or not at all: a body that broke off, a
    // suffix no encoder knows and a picture too large to decode leave no file.
    void noFileUnlessACompletePicture_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("warning");
        // 0 where the transfer itself was broken off, 1 where the answer came in whole and merely
        // gave no file.
        QTest::addColumn<int>("finished");
        QTest::newRow("body cut off") << "cut.jpg"
                                      << "Logo download broke off" << 0;
        QTest::newRow("suffix names no format") << "odd-suffix.xyz" << QString() << 1;
        QTest::newRow("picture bomb") << "bomb.png"
                                      << "Logo refused, its picture is too large" << 1;
        QTest::newRow("GIF on a huge screen") << "gif-screen.png"
                                              << "Logo refused, its picture is too large" << 1;
        QTest::newRow("over 2 MiB, announced")
            << "announced-3mb.png"
            << "Logo download cut off, nothing saved: \"announced-3mb.png\" \"the answer announces"
            << 0;
        QTest::newRow("endless body") << "endless.png"
                                      << "Logo download cut off, nothing saved: \"endless.png\" "
                                         "\"the answer is longer than 2097152 bytes"
                                      << 0;
        // The texts serve as regular expressions, hence the escaped parenthesis.
        QTest::newRow("gzip-encoded")
            << "gzip.png"
            << "Logo download cut off, nothing saved: \"gzip.png\" \"the answer is encoded \\(gzip"
            << 0;
    }

    void noFileUnlessACompletePicture()
    {
        QFETCH(QString, name);
        QFETCH(QString, warning);
        QFETCH(int, finished);
        // The expected warning has to come: Qt Test fails a test whose announced message was not
        // seen. The row without a warning announces none.
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^" + warning));
        int finishedCount = 0;
        runDownloader(name, &finishedCount);
        QCOMPARE(finishedCount, finished);
        QVERIFY(!QFileInfo::exists(logoPath(name)));
        // The trailing * also finds partial or temporary files that begin with the logo's name.
        QCOMPARE(QDir(logoFolder()).entryList({name + "*"}, QDir::Files), QStringList());
    }

    // A logo cut off while its body still flows leaves the next logo a
    // connection of its own: it arrives at once, not at its time-out.
    void logoAfterACutOffTransferArrives()
    {
        // Whether Qt reuses that connection depends on timing: a few rounds.
        const QStringList cuts{"endless.png", "gzip.png", "endless.png", "endless.png"};
        for (int round = 0; round < cuts.size(); ++round) {
            const QString &cut = cuts.at(round);
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression("^Logo download cut off, nothing saved: \"" +
                                                    QRegularExpression::escape(cut)));
            const QString next = QStringLiteral("after-cut-%1.png").arg(round);
            server->addLogo(next, encodedPicture("PNG"));
            // No count can be -1, so a download that did not end cannot pass for the expected 0.
            int cutFinished = -1;
            runDownloader(cut, &cutFinished);
            QCOMPARE(cutFinished, 0);
            int nextFinished = 0;
            runDownloader(next, &nextFinished);
            QCOMPARE(nextFinished, 1);
            QVERIFY(QFileInfo::exists(logoPath(next)));
        }
#ifdef Q_OS_LINUX
        // Each cut retired its manager; their threads have ended, even those
        // that were reading an endless answer: only the last manager's remains.
        QTRY_COMPARE(networkThreadCount(), 1);
#endif
    }

    // A stored picture too large to decode counts as missing: white, and one
    // download of a better one.
    void storedPictureBombCountsAsMissing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("8192 x 8192 PNG") << "stored-bomb.png" << pictureBomb();
        QTest::newRow("GIF on a huge screen") << "stored-gif.png" << gifOnScreen(16000);
    }

    void storedPictureBombCountsAsMissing()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        // The server does not know these names, so the one download that follows shows up as "Not
        // Found".
        writeFile(logoPath(name), content);
        LogoImageProvider provider;
        QCOMPARE(provider.requestImage(name, nullptr, QSize(28, 26)), white(QSize(28, 26)));
        QTRY_COMPARE(DebugLog::lines(), QStringList("Cannot download logo: \"Not Found\""));
        QCOMPARE(requestsFor(name), 1);
    }

    // Servers that drip a byte now and then hold each transfer only until its
    // deadline: the logos queued behind them still come.
    void drippingServersHoldNoTransferForEver()
    {
        LogoDownloadQueue::setTransferDeadline(1500);
        // A failing check returns from the middle of the test; the guard restores the deadline on
        // that way too, so later tests do not run with 1500 ms.
        const auto restore = qScopeGuard([] {
            LogoDownloadQueue::setTransferDeadline(LogoDownloadQueue::defaultTransferDeadlineMs);
        });
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("took too long")); // once per dripping logo
        // Starts at 1 because one message was announced above. Each announcement covers a single
        // warning, which makes maxInFlight in all.
        for (int i = 1; i < LogoDownloadQueue::maxInFlight; ++i)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("took too long"));
        LogoImageProvider provider;
        for (int i = 0; i < LogoDownloadQueue::maxInFlight; ++i)
            provider.requestImage(QStringLiteral("drip-%1.png").arg(i), nullptr, QSize(28, 28));
        // The dripping logos fill all the places, so this one is queued and can start only when a
        // deadline has freed one.
        provider.requestImage("after-drips.png", nullptr, QSize(28, 28));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(logoPath("after-drips.png")), 20000);
        // The logo may arrive as soon as one place is free. Waiting for the rest lets their
        // warnings come within this test and not in the next.
        QTRY_COMPARE_WITH_TIMEOUT(LogoDownloadQueue::forCurrentThread()->inFlight(), 0, 20000);
        for (int i = 0; i < LogoDownloadQueue::maxInFlight; ++i)
            QVERIFY(!QFileInfo::exists(logoPath(QStringLiteral("drip-%1.png").arg(i))));
    }

    // A large logo is decoded once for the size rows show it at, not at every
    // request; a file put in its place is read anew.
    void largeLogoIsDecodedOncePerSize()
    {
        writeFile(logoPath("large.png"), largePng(red));
        LogoImageProvider provider;
        for (int i = 0; i < 5; ++i) {
            const QImage logo = provider.requestImage("large.png", nullptr, QSize(28, 28));
            QCOMPARE(logo.size(), QSize(28, 28));
            QVERIFY(sameColour(logo.pixelColor(14, 14), red));
        }
        QCOMPARE(provider.decodedFiles(), 1);
        provider.requestImage("large.png", nullptr, QSize(66, 66));
        // A new size is read from the file again and not scaled from the picture kept for 28 x 28.
        QCOMPARE(provider.decodedFiles(), 2);

        QTest::qWait(20); // a later modification time
        writeFile(logoPath("large.png"), largePng(blue));
        const QImage replaced = provider.requestImage("large.png", nullptr, QSize(28, 28));
        QVERIFY(sameColour(replaced.pixelColor(14, 14), blue));
        // The replaced file has the same name and is asked for at a size already kept, so only a
        // check of the file itself can lead to this third decoding.
        QCOMPARE(provider.decodedFiles(), 3);
    }

    // Stops the server: must stay the last test.
    void noAnswerIsAnUnknownError()
    {
        // The environment still names the old address, where nothing listens any more. Qt Test
        // runs the slots in the order of their declaration, so no later test misses the server.
        server.reset();
        QTest::ignoreMessage(QtDebugMsg, "Cannot download logo because of an unknown error");
        int finished = 0;
        runDownloader("april-again.png", &finished);
        QCOMPARE(finished, 0);
        QCOMPARE(DebugLog::lines(),
                 QStringList("Cannot download logo because of an unknown error"));
        QVERIFY(!QFileInfo::exists(logoPath("april-again.png")));
    }
};

// A QCoreApplication is enough, as the pictures are QImage objects, which need no window system.
QTEST_GUILESS_MAIN(TestLogos)
#include "tst_logos.moc"
