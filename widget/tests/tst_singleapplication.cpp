/*
 * Tests the single-instance guard from both sides. Child processes (Probe) run the si_probe
 * program and report on stdout what they became, while the test program is itself the primary of
 * another key and gets raw handshakes over a local socket. Some tests write the shared block or
 * listen under the server name themselves, to play a primary that a probe then meets. initTestCase
 * must run first, since it finds the two keys the others use. The probe tests share one block and
 * one server name, so each has to end its probes before the next begins.
 */
#include "singleinstance/BlockKey.h"
#include "singleinstance/GuardFolder.h"
#include "singleinstance/SingleApplication.h"
#include "singleinstance/SingleApplicationPrivate.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSharedMemory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Compared with whole stderr lines, so the wording has to match to the letter.
const QString warningLine = QStringLiteral(
    "SingleApplication: Shared memory block has been in an inconsistent state from more "
    "than 5s. Assuming primary instance failure.");
const QString unableLine =
    QStringLiteral("SingleApplication: Unable to attach to shared memory block.");

quint16 crcOf(const QByteArray &bytes)
{
    return qChecksum(bytes.constData(), static_cast<uint>(bytes.size()), Qt::ChecksumIso3309);
}

// Covers the first 16 bytes of the block only; the user name lies behind them. Tests start from a
// value-initialised record, so bytes they do not set count as zero.
quint16 crcOfBlock(const InstanceBlock &block)
{
    return crcOf(QByteArray(reinterpret_cast<const char *>(&block), 16));
}

// Handshake body as a peer writes it: key bytes, kind, number, CRC of what precedes.
QByteArray body(const QByteArray &key, qint8 kind, qint32 id)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_6);
    out << key << kind << id;
    // The stream writes straight into bytes, so the checksum is taken over what is there before
    // its own two bytes are added. With a 44-character key that is 4 (length) + 44 + 1 + 4 = 53
    // bytes, and the body comes to 55.
    out << crcOf(bytes);
    return bytes;
}

// Eight bytes, high byte first: 55 becomes 00 00 00 00 00 00 00 37. The length is signed, which
// lets the reader tests send negative ones.
QByteArray prefix(qint64 length)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_6);
    out << length;
    return bytes;
}

QByteArray framed(const QByteArray &b)
{
    return prefix(b.size()) + b;
}

// One started si_probe process; collects its stdout lines.
class Probe
{
public:
    // Only prepares the process. Starting is a separate step, so that a test can still change the
    // program or the environment; setting another environment replaces this one entirely.
    explicit Probe(const QStringList &args = {})
    {
        process.setProgram(QStringLiteral(SI_PROBE_PATH));
        process.setArguments(args);
        // A Windows program without a console logs to the debugger unless told otherwise.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_FORCE_STDERR_LOGGING", "1");
        process.setProcessEnvironment(environment);
    }
    // A failed check returns from the test at once. Killing here keeps a probe from outliving its
    // test and holding the key against the next one.
    ~Probe()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    void start() { process.start(); }
    void collect()
    {
        // A read may end in the middle of a line; the rest stays in buffer until its newline
        // arrives.
        buffer += process.readAllStandardOutput();
        int nl;
        while ((nl = buffer.indexOf('\n')) >= 0) {
            lines << QString::fromUtf8(buffer.left(nl));
            buffer.remove(0, nl + 1);
        }
    }
    // Looks at all lines so far, so it also succeeds at once for a line that came earlier. To wait
    // for a second "started", count the lines instead.
    bool waitForLine(const QString &line, int timeoutMs = 15000)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            // Collecting comes before the state test, so the last output of a probe that has just
            // ended is still searched.
            collect();
            if (lines.contains(line))
                return true;
            if (clock.elapsed() > timeoutMs || process.state() == QProcess::NotRunning)
                return false;
            process.waitForReadyRead(100);
        }
    }
    // Closing stdin asks the probe to quit normally.
    bool quit()
    {
        process.closeWriteChannel();
        // waitForFinished is also false for a process that had already ended, so quit() succeeds
        // only for a probe that was running until now.
        const bool finished = process.waitForFinished(10000);
        collect();
        return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
    // Does not tell whether the probe ended in time; callers check the process state or the exit
    // code themselves.
    QStringList finish(int timeoutMs = 10000)
    {
        process.waitForFinished(timeoutMs);
        collect();
        return lines;
    }
    // Reading empties the channel: a second call gives only what came since, so tests that check
    // several things keep the result. Carriage returns go, so that the lines compare alike on
    // Windows.
    QStringList errorLines()
    {
        return QString::fromUtf8(process.readAllStandardError())
            .remove('\r')
            .split('\n', Qt::SkipEmptyParts);
    }

    QProcess process;
    QStringList lines;
    QByteArray buffer;
};

} // namespace

// Under Wine a primary does not always hear the hand-over of a start that it refused
// (the start writes its handshake and exits at once); the Windows tests say so.
bool handOverAlwaysHeard()
{
#ifdef Q_OS_WIN
    // Callers then leave out only the wait for "started"; the exit codes of the refused starts are
    // still checked.
    return false;
#else
    return true;
#endif
}

// app is the guard of the test program itself and belongs to main. Tests with ownKey talk to it
// inside this process, so they have to keep the event loop turning; tests with probeKey deal with
// child processes.
class TestSingleApplication : public QObject
{
    Q_OBJECT
public:
    explicit TestSingleApplication(SingleApplication *app) : app(app) {}

private slots:
    void initTestCase();
    void keyDerivation_data();
    void keyDerivation();
    void firstStartClaimsBlockAndRefusesSecondStart();
    void killedPrimaryIsReplacedAtOnce();
    void stoppedThenKilledPrimaryWhileTheBlockIsHeld();
    void startStormLeavesOnePrimary();
    void copiesElsewhereRunTheirOwnPrimary();
    void refusedStartSendsExactHandshake();
    void secondaryMessagesFollowOneHandshake();
    void announcedSecondariesAreCountedAndHeard();
    void reader_data();
    void reader();
    void stalledAndBrokenPeersDoNotBlockOthers();
    void sendToPrimaryInPrimaryFails();
    void inconsistentBlockIsRecovered();
    void unopenableBlockEndsWithCodeOne();
    void sharedTemporaryFolderCannotLockTheGuardOut();
    void runtimeFolderTakingNoFileFallsBack_data();
    void runtimeFolderTakingNoFileFallsBack();
    void withoutAnyPrivateFolderTheWidgetStillStarts();

private:
    bool readBlock(QSharedMemory &memory, InstanceBlock *out);
    bool writeBlock(QSharedMemory &memory, const InstanceBlock &block);

    SingleApplication *app;
    QString ownKey;
    QString probeKey;
};

// Leaves memory attached. That is useful to a caller that wants the block to outlast its primary,
// but one that does not must detach. The lock keeps the copy from catching a half-written block.
bool TestSingleApplication::readBlock(QSharedMemory &memory, InstanceBlock *out)
{
    if (!memory.isAttached() && !memory.attach(QSharedMemory::ReadOnly))
        return false;
    memory.lock();
    std::memcpy(out, memory.constData(), sizeof(InstanceBlock));
    memory.unlock();
    return true;
}

// Replaces the whole block. It fails if another process still holds the segment, because create()
// does not take over an existing one. On success memory stays attached, so the record lives until
// the caller's object goes.
bool TestSingleApplication::writeBlock(QSharedMemory &memory, const InstanceBlock &block)
{
    if (!memory.isAttached()) {
        // A segment left by a killed process goes away once nobody holds it.
        if (memory.attach())
            memory.detach();
        if (!memory.create(sizeof(InstanceBlock)))
            return false;
    }
    memory.lock();
    std::memcpy(memory.data(), &block, sizeof(InstanceBlock));
    memory.unlock();
    return true;
}

void TestSingleApplication::initTestCase()
{
    QVERIFY2(app->runsAsPrimary(), "the test program must be the primary of its own key");
    QVERIFY(!app->runsAsSecondary());
    // Number 0 belongs to the primary; secondaries count from 1.
    QCOMPARE(app->instanceId(), 0u);
    QCOMPARE(app->primaryProcessId(), QCoreApplication::applicationPid());
    QCOMPARE(app->primaryUserName(), SingleApplication::currentUserName());
    QVERIFY(!SingleApplication::currentUserName().isEmpty());
    ownKey = SingleApplicationPrivate::deriveBlockKey(SingleApplication::PerUser);

    // The probe prints its own key, since the key depends on the path and name of the running
    // program and cannot be derived from here.
    QProcess keyProcess;
    keyProcess.start(QStringLiteral(SI_PROBE_PATH), {QStringLiteral("--print-key")});
    QVERIFY(keyProcess.waitForFinished(10000));
    probeKey = QString::fromLatin1(keyProcess.readAllStandardOutput().trimmed());
    // A SHA-256 digest has 32 bytes, which Base64 turns into 44 characters, the last one "=".
    QCOMPARE(probeKey.size(), 44);
    // With equal keys the probes would find this test program as their primary.
    QVERIFY(probeKey != ownKey);

#ifdef Q_OS_WIN
    // Windows: a named pipe under the key itself.
    QCOMPARE(GuardFolder::serverName(ownKey), ownKey);
#else
    // The server sits in the private runtime folder under the key.
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    QCOMPARE(GuardFolder::serverName(ownKey), runtime + '/' + ownKey);
    QVERIFY(QFile::exists(runtime + '/' + ownKey));
#endif
}

// The flags add up from bits: 1 puts the user in, 8 leaves the version out, 16 leaves the path
// out, and 4 has no effect on the key. So 9 = 1 + 8 has user and path but no version, and 24 = 8 +
// 16 has the application name alone.
void TestSingleApplication::keyDerivation_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("withVersion");
    QTest::addColumn<bool>("withPath");
    QTest::addColumn<bool>("withUser");
    QTest::newRow("no flags") << 0 << true << true << false;
    QTest::newRow("per user") << 1 << true << true << true;
    QTest::newRow("announce bit leaves the key alone") << 4 << true << true << false;
    QTest::newRow("without version") << 9 << false << true << true;
    QTest::newRow("without path") << 17 << true << false << true;
    QTest::newRow("without version and path") << 24 << false << false << false;
}

void TestSingleApplication::keyDerivation()
{
    QFETCH(int, flags);
    QFETCH(bool, withVersion);
    QFETCH(bool, withPath);
    QFETCH(bool, withUser);

    // A version makes the version bit observable.
    QCoreApplication::setApplicationVersion(QStringLiteral("2.0.0"));
    // The order of the parts matters, as they are hashed as one string: fixed text, application
    // name, version, path in lower case, user.
    QByteArray input = "SingleApplication" + QCoreApplication::applicationName().toUtf8();
    if (withVersion)
        input += "2.0.0";
    if (withPath)
        input += QCoreApplication::applicationFilePath().toLower().toUtf8();
    if (withUser)
        input += SingleApplication::currentUserName().toUtf8();
    // The key serves as a file name within a folder, so the "/" of the Base64 alphabet has to be
    // replaced.
    const QString expected = QString::fromLatin1(
        QCryptographicHash::hash(input, QCryptographicHash::Sha256).toBase64().replace('/', '_'));
    const QString key = SingleApplicationPrivate::deriveBlockKey(flags);
    // Reset before the first comparison: a failing one returns at once and would leave the version
    // set for later tests.
    QCoreApplication::setApplicationVersion(QString());

    QCOMPARE(key, expected);
    QCOMPARE(key.size(), 44);
    QVERIFY(key.endsWith('='));
    QVERIFY(!key.contains('/'));
}

void TestSingleApplication::firstStartClaimsBlockAndRefusesSecondStart()
{
    Probe primary;
    primary.start();
    QVERIFY(primary.waitForLine("role primary 0"));

    // Stays attached through the whole test, so the block survives the primary's exit and its
    // released state can be read.
    QSharedMemory holder;
    BlockKey::use(holder, probeKey);
    InstanceBlock block;
    QVERIFY2(readBlock(holder, &block), qPrintable(holder.errorString()));
    QCOMPARE(block.primaryRunning, quint8(1));
    QCOMPARE(block.secondaryCount, 0u);
    QCOMPARE(block.primaryProcessId, primary.process.processId());
    // The checksum is worked out again from the copy, which shows that the primary renewed it
    // after its last change to the covered bytes.
    QCOMPARE(block.crc, crcOfBlock(block));
    QCOMPARE(QString::fromUtf8(block.primaryUserName), SingleApplication::currentUserName());
    QVERIFY(block.padding1[0] == 0 && block.padding1[1] == 0 && block.padding1[2] == 0);

    Probe second;
    second.start();
    const QStringList secondLines = second.finish(5000);
    QCOMPARE(second.process.state(), QProcess::NotRunning);
    QCOMPARE(second.process.exitCode(), 0);
    // No line at all: the refused start ended before it could report a role.
    QVERIFY2(secondLines.isEmpty(), qPrintable(secondLines.join('|')));
    QVERIFY(primary.waitForLine("started"));
    // Gives a surplus "started" time to arrive; without the pause the count could be 1 merely
    // because it was taken too early.
    QTest::qWait(200);
    primary.collect();
    QCOMPARE(primary.lines.count("started"), 1);
    QVERIFY(!primary.lines.join('|').contains("message"));

    // A normal quit clears the primary's fields but keeps the secondary count.
    QVERIFY(primary.quit());
    QVERIFY(readBlock(holder, &block));
    QCOMPARE(block.primaryRunning, quint8(0));
    QCOMPARE(block.primaryProcessId, qint64(-1));
    QCOMPARE(block.primaryUserName[0], '\0');
    QCOMPARE(block.crc, crcOfBlock(block));

    // The block still exists here, held by holder, with no running primary in it. The new start
    // has to claim that block rather than a fresh one.
    Probe next;
    next.start();
    QVERIFY(next.waitForLine("role primary 0", 5000));
    holder.detach();
    QVERIFY(next.quit());
}

// kill() leaves the victim no chance to clear its record, unlike the normal quit in the test
// before. The next start must become primary within five seconds all the same.
void TestSingleApplication::killedPrimaryIsReplacedAtOnce()
{
    Probe victim;
    victim.start();
    QVERIFY(victim.waitForLine("role primary 0"));
    victim.process.kill();
    QVERIFY(victim.process.waitForFinished(5000));

    Probe next;
    next.start();
    QVERIFY2(next.waitForLine("role primary 0", 5000), qPrintable(next.lines.join('|')));
    QSharedMemory view;
    BlockKey::use(view, probeKey);
    InstanceBlock block;
    QVERIFY(readBlock(view, &block));
    QCOMPARE(block.primaryProcessId, next.process.processId());
    // Lets go of the block, so that this test's own view does not keep it alive once the probes
    // have ended.
    view.detach();

    // The new primary's server answers: a refused start reaches it.
    Probe refused;
    refused.start();
    refused.finish(5000);
    QCOMPARE(refused.process.exitCode(), 0);
    if (handOverAlwaysHeard())
        QVERIFY(next.waitForLine("started"));
    QVERIFY(next.quit());
}

void TestSingleApplication::stoppedThenKilledPrimaryWhileTheBlockIsHeld()
{
#ifdef Q_OS_WIN
    QSKIP("No SIGSTOP; tests/windows/test_wine_instances.py stops the primary under Wine");
#else
    Probe primary;
    primary.start();
    QVERIFY(primary.waitForLine("role primary 0"));
    // A secondary keeps the block alive as a waiting start did, so a killed primary's
    // record stays.
    Probe holder({"--secondary"});
    holder.start();
    QVERIFY(holder.waitForLine("role secondary 1"));

    // A primary that reads nothing (busy, hung, in a debugger) still gets the hand-over.
    ::kill(static_cast<pid_t>(primary.process.processId()), SIGSTOP);
    // The primary cannot accept the connection while stopped. The system completes the connection
    // and keeps the bytes, so the refused start can finish with code 0 and the handshake waits.
    Probe refused;
    refused.start();
    refused.finish(20000);
    QCOMPARE(refused.process.state(), QProcess::NotRunning);
    QCOMPARE(refused.process.exitCode(), 0);
    ::kill(static_cast<pid_t>(primary.process.processId()), SIGCONT);
    // Once it runs again, the primary reads the waiting handshake and reports the start.
    QVERIFY(primary.waitForLine("started"));

    // Killed, it leaves a record that names it; the next start takes its place.
    ::kill(static_cast<pid_t>(primary.process.processId()), SIGSTOP);
    // A stopped process can be killed without being resumed, so the primary runs no more of its
    // own code and its record stays as it was.
    primary.process.kill();
    QVERIFY(primary.process.waitForFinished(5000));
    Probe next;
    next.start();
    QVERIFY2(next.waitForLine("role primary 0", 5000), qPrintable(next.lines.join('|')));
    // The takeover is reported once on stderr; more than one match would mean that the dead
    // primary was dealt with repeatedly.
    QCOMPARE(next.errorLines().filter("ended without leaving the block").size(), 1);
    Probe refusedAgain;
    refusedAgain.start();
    refusedAgain.finish(5000);
    QCOMPARE(refusedAgain.process.exitCode(), 0);
    QVERIFY(next.waitForLine("started"));
    QVERIFY(holder.quit());
    QVERIFY(next.quit());
#endif
}

void TestSingleApplication::startStormLeavesOnePrimary()
{
    // Short sleeps keep a start that catches the block before its first reset from
    // waiting 8 to 17 real seconds; the outcome does not depend on their length.
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < 10; ++i)
        probes.push_back(std::make_unique<Probe>(QStringList{"--sleep-ms", "100"}));
    for (auto &probe : probes)
        probe->start();

    // The process states change only as events are handled, which the QTRY macro does between its
    // tries.
    const auto running = [&probes] {
        return std::count_if(probes.begin(), probes.end(), [](const auto &probe) {
            return probe->process.state() != QProcess::NotRunning;
        });
    };
    QTRY_VERIFY_WITH_TIMEOUT(running() <= 1, 20000);
    // A second primary would never exit, so the wait above would fail; this pause lets the last
    // lines of the ended probes come in.
    QTest::qWait(200);

    Probe *primary = nullptr;
    int refused = 0;
    for (auto &probe : probes) {
        probe->collect();
        if (probe->process.state() == QProcess::NotRunning) {
            QCOMPARE(probe->process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(probe->process.exitCode(), 0);
            ++refused;
        } else {
            // Any probe still running counts as a primary, so a second one fails here.
            QVERIFY2(!primary, "two primaries");
            primary = probe.get();
        }
    }
    QVERIFY(primary);
    // Ten starts less the one primary.
    QCOMPARE(refused, 9);
    QVERIFY(primary->lines.contains("role primary 0"));
    // The comma expression collects new output before each count; otherwise the macro would keep
    // comparing the same old list.
    if (handOverAlwaysHeard())
        QTRY_COMPARE_WITH_TIMEOUT((primary->collect(), primary->lines.count("started")), 9, 10000);
    QVERIFY(primary->quit());
}

void TestSingleApplication::copiesElsewhereRunTheirOwnPrimary()
{
    // Copies of the probe: two folders that differ in letter case only share a key, a
    // third folder gets its own.
    const QString root = QString::fromLocal8Bit(qgetenv("PERLANE_TEST_ROOT"));
    QVERIFY(!root.isEmpty());
    // The path enters the key in lower case, so "Bin" and "bin" lead to the same key even where
    // they are two folders, while "other" differs by more than case.
    const QStringList folders{root + "/copies/Bin", root + "/copies/bin", root + "/other"};
    QStringList copies;
    for (const QString &folder : folders) {
        QVERIFY(QDir().mkpath(folder));
        copies << folder + '/' + QFileInfo(QStringLiteral(SI_PROBE_PATH)).fileName();
        // On Windows "Bin" and "bin" are one folder: the copy is already there.
        if (!QFile::exists(copies.last()))
            QVERIFY(QFile::copy(QStringLiteral(SI_PROBE_PATH), copies.last()));
    }

    Probe upper;
    // Replaces the program set by the constructor, so it has to come before start().
    upper.process.setProgram(copies.at(0));
    upper.start();
    QVERIFY(upper.waitForLine("role primary 0"));

    Probe other;
    other.process.setProgram(copies.at(2));
    other.start();
    QVERIFY(other.waitForLine("role primary 0"));

    Probe lower;
    lower.process.setProgram(copies.at(1));
    lower.start();
    lower.finish(5000);
    QCOMPARE(lower.process.state(), QProcess::NotRunning);
    QCOMPARE(lower.process.exitCode(), 0);
    if (handOverAlwaysHeard())
        QVERIFY(upper.waitForLine("started"));
    // Looked at only after the refused start has ended: its call must have gone to the primary
    // with the same key, not to this one.
    other.collect();
    QVERIFY(!other.lines.contains("started"));
    QVERIFY(other.quit());
    QVERIFY(upper.quit());
}

void TestSingleApplication::refusedStartSendsExactHandshake()
{
    // A record naming a running primary (with a user name lacking its NUL, which the
    // CRC does not cover), and a server of the test in the primary's place.
    QSharedMemory memory;
    BlockKey::use(memory, probeKey);
    InstanceBlock record{};
    record.primaryRunning = 1;
    // This test process runs: a record naming an ended process would be taken over.
    record.primaryProcessId = QCoreApplication::applicationPid();
    std::memset(record.primaryUserName, 'x', sizeof record.primaryUserName);
    // Computed last, after the fields it covers are set; with a wrong checksum the probe would
    // treat the block as damaged instead of believing the record.
    record.crc = crcOfBlock(record);
    QVERIFY2(writeBlock(memory, record), qPrintable(memory.errorString()));

    QLocalServer server;
    const QString name = GuardFolder::serverName(probeKey);
    // A socket file left by an earlier server would make listen() fail on Unix. The server has to
    // listen before the probe starts, as the probe calls it at once.
    QLocalServer::removeServer(name);
    QVERIFY(server.listen(name));

    Probe refused;
    refused.start();
    QVERIFY(server.waitForNewConnection(5000));
    QLocalSocket *peer = server.nextPendingConnection();
    refused.finish(5000);
    QCOMPARE(refused.process.exitCode(), 0);
    // The first wait ends when all 63 bytes are there or the peer is gone, the second when it has
    // hung up. What was received can still be read after that.
    QTRY_VERIFY(peer->state() == QLocalSocket::UnconnectedState || peer->bytesAvailable() >= 63);
    QTRY_COMPARE(peer->state(), QLocalSocket::UnconnectedState);
    const QByteArray bytes = peer->readAll();

    // The 63 bytes are 8 of length prefix and 55 (0x37) of body: 4 for the key length (0x2c = 44),
    // 44 of key, 1 of kind, 4 of number and 2 of checksum. A refused start sends kind 1 and,
    // having no number of its own, -1.
    QCOMPARE(bytes.size(), 63);
    QCOMPARE(bytes.left(8), QByteArray::fromHex("0000000000000037"));
    QCOMPARE(bytes.mid(8, 4), QByteArray::fromHex("0000002c"));
    QCOMPARE(bytes.mid(12, 44), probeKey.toLatin1());
    QCOMPARE(bytes.mid(56, 5), QByteArray::fromHex("01ffffffff"));
    // The checksum covers the body up to itself, 53 bytes from offset 8; the prefix is not part of
    // it.
    const quint16 crc = crcOf(bytes.mid(8, 53));
    // number() drops leading zeros, so a checksum of 0x0a1b comes out as "a1b" and has to be
    // filled up to four digits.
    QCOMPARE(bytes.right(2),
             QByteArray::fromHex(QByteArray::number(crc, 16).rightJustified(4, '0')));
}

void TestSingleApplication::secondaryMessagesFollowOneHandshake()
{
    QSharedMemory memory;
    BlockKey::use(memory, probeKey);
    InstanceBlock record{};
    record.primaryRunning = 1;
    // Four secondaries already counted, so the probe must take number 5 and write that count back.
    record.secondaryCount = 4;
    record.primaryProcessId = QCoreApplication::applicationPid();
    record.crc = crcOfBlock(record);
    QVERIFY(writeBlock(memory, record));

    QLocalServer server;
    const QString name = GuardFolder::serverName(probeKey);
    QLocalServer::removeServer(name);
    QVERIFY(server.listen(name));

    Probe secondary({"--secondary", "--send", "hello"});
    secondary.start();
    QVERIFY(server.waitForNewConnection(5000));
    QLocalSocket *peer = server.nextPendingConnection();
    QVERIFY(secondary.waitForLine("role secondary 5"));
    // One "sent 1" line for each of the two sends that the probe makes.
    QTRY_COMPARE((secondary.collect(), secondary.lines.count("sent 1")), 2);
    // One handshake of kind 3 and then the bare text twice: 63 + 10 = 73 bytes. A handshake before
    // each message would make the sizes differ.
    const QByteArray expected = framed(body(probeKey.toLatin1(), 3, 5)) + "hellohello";
    QTRY_COMPARE(peer->bytesAvailable(), qint64(expected.size()));
    QCOMPARE(peer->readAll(), expected);
    QVERIFY(readBlock(memory, &record));
    QCOMPARE(record.secondaryCount, 5u);
    // The probe changed the count, which the checksum covers, so it must have renewed the checksum
    // too.
    QCOMPARE(record.crc, crcOfBlock(record));
    QVERIFY(secondary.quit());
    QCOMPARE(secondary.lines.count("role secondary 5"), 1);
}

void TestSingleApplication::announcedSecondariesAreCountedAndHeard()
{
    // Flags 5 are 1 (per user) and 4 (announce). The announce bit is not part of the key, so the
    // probe with flags 1 further down meets the same primary.
    Probe primary({"--flags", "5"});
    primary.start();
    QVERIFY(primary.waitForLine("role primary 0"));

    Probe first({"--secondary", "--flags", "5", "--send", "hi"});
    first.start();
    QVERIFY(first.waitForLine("role secondary 1"));
    QVERIFY(primary.waitForLine("started"));
    // The primary imposes no framing: the two sends may arrive as one message.
    QTRY_COMPARE((primary.collect(), primary.lines.filter(QRegularExpression("^message 1 "))
                                         .join(QString())
                                         .remove("message 1 ")),
                 QString("hihi"));

    Probe second({"--secondary", "--flags", "5"});
    second.start();
    QVERIFY(second.waitForLine("role secondary 2"));
    QTRY_COMPARE((primary.collect(), primary.lines.count("started")), 2);

    // A secondary without the announce bit registers but does not call.
    Probe quiet({"--secondary", "--flags", "1"});
    quiet.start();
    QVERIFY(quiet.waitForLine("role secondary 3"));
    // Nothing can be waited for when no call is expected, so a fixed pause gives a wrong one time
    // to show.
    QTest::qWait(300);
    primary.collect();
    QCOMPARE(primary.lines.count("started"), 2);
    QVERIFY(quiet.quit());
    QVERIFY(second.quit());
    QVERIFY(first.quit());
    QVERIFY(primary.quit());
}

// Each row gives the pieces to write one by one, whether the primary keeps the connection, how
// many starts it reports, what data follows the handshake, and whether the peer hangs up after
// writing. Number 7 in the handshakes is the one the messages must come back with.
void TestSingleApplication::reader_data()
{
    const QByteArray key = ownKey.toLatin1();
    const QByteArray valid = framed(body(key, 1, 7));
    QByteArray badCrc = framed(body(key, 1, 7));
    // Flipping the lowest bit of the last byte spoils the checksum alone; length and key stay
    // right.
    badCrc[badCrc.size() - 1] = static_cast<char>(badCrc.at(badCrc.size() - 1) ^ 0x01);
    QByteArray otherKey = key;
    // Same length and a matching checksum, so only the comparison of the keys can refuse it.
    otherKey[0] = otherKey.at(0) == 'A' ? 'B' : 'A';
    QByteArray byteByByte;

    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("started");
    QTest::addColumn<QByteArray>("trailing");
    QTest::addColumn<bool>("hangUp");

    QTest::newRow("duplicate start")
        << QList<QByteArray>{valid} << true << 1 << QByteArray() << false;
    // Kind 2 is accepted but raises no signal here, as main sets up the guard without the announce
    // bit.
    QTest::newRow("secondary start, announce off")
        << QList<QByteArray>{framed(body(key, 2, 7))} << true << 0 << QByteArray() << false;
    QTest::newRow("message delivery")
        << QList<QByteArray>{framed(body(key, 3, 7))} << true << 0 << QByteArray() << false;
    // A kind the primary does not know is no reason to hang up: the connection stays and carries
    // data.
    QTest::newRow("unknown kind") << QList<QByteArray>{framed(body(key, -5, 7))} << true << 0
                                  << QByteArray() << false;
    // The key field is longer than the key, but what follows the NUL must not count in the
    // comparison.
    QTest::newRow("key padded after NUL")
        << QList<QByteArray>{framed(body(key + '\0' + "tail", 1, 7))} << true << 1 << QByteArray()
        << false;
    // Three bytes are less than the eight of the length prefix, so the reader has to wait before
    // it can tell the length.
    QTest::newRow("prefix split") << QList<QByteArray>{valid.left(3), valid.mid(3)} << true << 1
                                  << QByteArray() << false;
    // Pieces of 8, 20 and 35 bytes: the prefix is complete at first, and the body needs two more
    // reads.
    QTest::newRow("body in a later read")
        << QList<QByteArray>{valid.left(8), valid.mid(8, 20), valid.mid(28)} << true << 1
        << QByteArray() << false;
    QList<QByteArray> single;
    for (char c : valid)
        single << QByteArray(1, c);
    QTest::newRow("byte by byte") << single << true << 1 << QByteArray() << false;
    // The five bytes behind the handshake arrive with it and must come out as a message, neither
    // lost nor taken for part of the body.
    QTest::newRow("handshake and data in one write")
        << QList<QByteArray>{valid + "hello"} << true << 1 << QByteArray("hello") << false;
    // The data must still be delivered although its sender has gone.
    QTest::newRow("data then hang-up") << QList<QByteArray>{framed(body(key, 3, 7)) + "bye"} << true
                                       << 0 << QByteArray("bye") << true;

    QTest::newRow("wrong key") << QList<QByteArray>{framed(body(otherKey, 1, 7))} << false << 0
                               << QByteArray() << false;
    // Bytes behind a refused handshake must not come out as a message.
    QTest::newRow("wrong crc, data behind")
        << QList<QByteArray>{badCrc + "leak"} << false << 0 << QByteArray() << false;
    QTest::newRow("zero length") << QList<QByteArray>{prefix(0) + "junk"} << false << 0
                                 << QByteArray() << false;
    // The body really has 55 bytes, so a reader that dropped the sign would accept it.
    QTest::newRow("negative length")
        << QList<QByteArray>{prefix(-55) + body(key, 1, 7)} << false << 0 << QByteArray() << false;
    // Six bytes hold the key length and two characters of the key; even an empty key would need 4
    // + 1 + 4 + 2 = 11.
    QTest::newRow("body shorter than its fields")
        << QList<QByteArray>{prefix(6) + body(key, 1, 7).left(6)} << false << 0 << QByteArray()
        << false;
    // A length of 2 to the power of 40 has to be refused from the prefix, as the reader would
    // otherwise wait for a body that never comes.
    QTest::newRow("huge length") << QList<QByteArray>{prefix(Q_INT64_C(1) << 40) + body(key, 1, 7)}
                                 << false << 0 << QByteArray() << false;
    // The body has 4 + 7 = 11 bytes, enough for a body with an empty key, but its key length
    // claims 2147483647. The reader must check that length against what is really there.
    QTest::newRow("key length past the body")
        << QList<QByteArray>{framed(QByteArray::fromHex("7fffffff") + key.left(7))} << false << 0
        << QByteArray() << false;
}

void TestSingleApplication::reader()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(bool, accepted);
    QFETCH(int, started);
    QFETCH(QByteArray, trailing);
    QFETCH(bool, hangUp);

    // The spies are in place before the connection, so no signal can slip by.
    QSignalSpy startedSpy(app, &SingleApplication::instanceStarted);
    QSignalSpy messageSpy(app, &SingleApplication::receivedMessage);
    QLocalSocket peer;
    peer.connectToServer(GuardFolder::serverName(ownKey));
    QVERIFY(peer.waitForConnected(2000));
    for (const QByteArray &chunk : chunks) {
        peer.write(chunk);
        peer.flush();
        // The primary lives in this very process and reads only while the event loop turns; the
        // pause also keeps the chunks apart as separate reads. With the 63 chunks of the
        // byte-by-byte row a short pause keeps the whole near 0.13 s.
        QTest::qWait(chunks.size() > 8 ? 2 : 30);
    }
    if (hangUp)
        peer.disconnectFromServer();

    if (!accepted) {
        // A refusal shows as the primary hanging up; the short wait after it catches signals that
        // would come late.
        QTRY_COMPARE(peer.state(), QLocalSocket::UnconnectedState);
        QTest::qWait(50);
        QCOMPARE(startedSpy.count(), 0);
        QCOMPARE(messageSpy.count(), 0);
        return;
    }
    if (!trailing.isEmpty()) {
        QTRY_COMPARE(messageSpy.count(), 1);
        QCOMPARE(messageSpy.at(0).at(0).toUInt(), 7u);
        QCOMPARE(messageSpy.at(0).at(1).toByteArray(), trailing);
        // Cleared so that the "ping" below is again the first message counted.
        messageSpy.clear();
    }
    if (!hangUp) {
        // The connection stays open and carries data under the peer's number.
        peer.write("ping");
        peer.flush();
        QTRY_COMPARE(messageSpy.count(), 1);
        QCOMPARE(messageSpy.at(0).at(0).toUInt(), 7u);
        QCOMPARE(messageSpy.at(0).at(1).toByteArray(), QByteArray("ping"));
        QCOMPARE(peer.state(), QLocalSocket::ConnectedState);
    }
    // Checked last: a message has come through by now, so the handshake before it has been dealt
    // with and its start signal would have been seen.
    QCOMPARE(startedSpy.count(), started);
}

void TestSingleApplication::stalledAndBrokenPeersDoNotBlockOthers()
{
    const QByteArray key = ownKey.toLatin1();
    const QString name = GuardFolder::serverName(ownKey);
    QSignalSpy startedSpy(app, &SingleApplication::instanceStarted);

    QLocalSocket stalled;
    stalled.connectToServer(name);
    QVERIFY(stalled.waitForConnected(2000));
    // 30 of the 63 bytes: prefix complete, body cut off in the middle of the key.
    stalled.write(framed(body(key, 1, 3)).left(30));
    stalled.flush();

    QLocalSocket broken;
    broken.connectToServer(name);
    QVERIFY(broken.waitForConnected(2000));
    broken.write(prefix(-1));
    broken.flush();

    QLocalSocket good;
    good.connectToServer(name);
    QVERIFY(good.waitForConnected(2000));
    good.write(framed(body(key, 1, 9)));
    good.flush();

    // This one start is that of the good peer, since the stalled one has not sent enough to be
    // recognised.
    QTRY_COMPARE(startedSpy.count(), 1);
    QTRY_COMPARE(broken.state(), QLocalSocket::UnconnectedState);
    // An incomplete handshake is no error; the primary waits for the rest instead of hanging up.
    QCOMPARE(stalled.state(), QLocalSocket::ConnectedState);

    // The stalled peer completes later and is heard too.
    stalled.write(framed(body(key, 1, 3)).mid(30));
    stalled.flush();
    QTRY_COMPARE(startedSpy.count(), 2);
}

void TestSingleApplication::sendToPrimaryInPrimaryFails()
{
    QSignalSpy messageSpy(app, &SingleApplication::receivedMessage);
    // The primary has no other instance to send to, so the call must report failure and must not
    // deliver the text to itself.
    QVERIFY(!app->sendToPrimary("to myself", 200));
    QTest::qWait(100);
    QCOMPARE(messageSpy.count(), 0);
}

void TestSingleApplication::inconsistentBlockIsRecovered()
{
    QSharedMemory memory;
    BlockKey::use(memory, probeKey);
    InstanceBlock record{};
    record.primaryRunning = 1;
    record.secondaryCount = 3;
    record.primaryProcessId = 424242;
    // Changing the right checksum with a nonzero pattern makes it wrong for certain, whatever its
    // value.
    record.crc = static_cast<quint16>(crcOfBlock(record) ^ 0x5a5a);
    QVERIFY(writeBlock(memory, record));

    // Each sleep lasts 2.6 s here, so the 5 s limit passes after the second one.
    Probe probe({"--sleep-ms", "2600"});
    probe.start();
    QVERIFY2(probe.waitForLine("role primary 0", 20000), qPrintable(probe.lines.join('|')));
    const QStringList errors = probe.errorLines();
    QCOMPARE(errors.count(warningLine), 1);

    // The probe prints the seconds it was told to sleep, while --sleep-ms sets how long it really
    // does; the range below is thus about the request.
    const QStringList sleeps = probe.lines.filter(QRegularExpression("^sleep "));
    QCOMPARE(sleeps.size(), 3);
    for (const QString &sleep : sleeps) {
        // "sleep " has six characters, so the number starts at 6. Text that is no number gives 0
        // and falls out of the range.
        const int seconds = sleep.mid(6).toInt();
        QVERIFY2(seconds >= 8 && seconds <= 17, qPrintable(sleep));
    }

    QVERIFY(readBlock(memory, &record));
    QCOMPARE(record.crc, crcOfBlock(record));
    QCOMPARE(record.primaryRunning, quint8(1));
    // The count of 3 must be gone: nothing in a block with a wrong checksum is kept when it is
    // reset.
    QCOMPARE(record.secondaryCount, 0u);
    QCOMPARE(record.primaryProcessId, probe.process.processId());
    QVERIFY(probe.quit());
}

void TestSingleApplication::unopenableBlockEndsWithCodeOne()
{
    QSharedMemory memory;
    BlockKey::use(memory, probeKey);
#ifdef Q_OS_WIN
    // An event under the block's name: Windows keeps one name space for its kernel
    // objects, so a mapping of that name can be neither created nor opened.
    const HANDLE squatter =
        CreateEventW(nullptr, FALSE, FALSE, reinterpret_cast<LPCWSTR>(memory.nativeKey().utf16()));
    QVERIFY(squatter);
#else
    // A dangling link where the block's key file belongs: the block can be neither
    // created nor attached, whatever the privileges of the test.
    const QString keyFile = memory.nativeKey();
    // The key file has to exist at this point, or the test stops here; the link then takes its
    // place.
    QVERIFY(QFile::remove(keyFile));
    QVERIFY(QFile::link(QDir::tempPath() + "/perlane-missing-target-" + probeKey.left(8), keyFile));
#endif

    Probe probe;
    probe.start();
    const QStringList lines = probe.finish(10000);
#ifdef Q_OS_WIN
    CloseHandle(squatter);
#else
    // The name is freed before any check, as a failing check would return and leave the block
    // unusable for the tests after it.
    QFile::remove(keyFile);
#endif
    QCOMPARE(probe.process.state(), QProcess::NotRunning);
    QCOMPARE(probe.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.process.exitCode(), 1);
    QVERIFY(lines.isEmpty());
    const QStringList errors = probe.errorLines();
    // Two lines: the fixed one and one with the reason. The reason's wording depends on the
    // system, so only its head is compared and some text must follow it.
    QCOMPARE(errors.size(), 2);
    QCOMPARE(errors.at(0), unableLine);
    QVERIFY(errors.at(1).startsWith("SingleApplication: "));
    QVERIFY(errors.at(1).size() > int(qstrlen("SingleApplication: ")));
}

// Qt's own keys name files in the shared temporary folder, where another account can
// take them first. The guard keeps every file of its own in the private runtime folder,
// so names taken there stop nothing, and the guard writes nothing there.
void TestSingleApplication::sharedTemporaryFolderCannotLockTheGuardOut()
{
#ifdef Q_OS_WIN
    QSKIP("Windows names shared memory in the session's own name space, not by files");
#endif
    // Created before TMPDIR is changed, so it sits in the usual temporary folder; it is removed
    // with everything in it at the end.
    QTemporaryDir sharedTemp;
    QVERIFY(sharedTemp.isValid());
    const QByteArray ownTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(sharedTemp.path()));
    // Where Qt's keys would put the block's key file; its lock's key file takes the same
    // name with another prefix.
    const QString blockFile = QSharedMemory(probeKey).nativeKey();
    const QString lockFile = QString(blockFile).replace("qipc_sharedmemory_", "qipc_systemsem_");
    qputenv("TMPDIR", ownTemp);
    QVERIFY(blockFile.startsWith(sharedTemp.path() + "/qipc_sharedmemory_"));
    // Both taken by something this user cannot use as a key file, whatever its
    // privileges: links to nowhere.
    QVERIFY(QFile::link(sharedTemp.path() + "/gone-1", blockFile));
    QVERIFY(QFile::link(sharedTemp.path() + "/gone-2", lockFile));
    // QDir::System is needed for links to nowhere to be listed. The result also serves as the
    // picture to compare with at the end.
    const QStringList taken =
        QDir(sharedTemp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
    QCOMPARE(taken.size(), 2);

    Probe probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", sharedTemp.path());
    probe.process.setProcessEnvironment(environment);
    probe.start();
    QVERIFY2(probe.waitForLine("role primary 0", 10000),
             qPrintable(probe.lines.join('|') + probe.errorLines().join('|')));
    QVERIFY(probe.quit());
    // Same names as before the probe ran: it left no file behind and did not remove the two links.
    QCOMPARE(
        QDir(sharedTemp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System),
        taken);
}

#ifdef Q_OS_LINUX
namespace {

// A small file system mounted for one test and gone with it; needs root.
class Mount
{
public:
    // mounted stays false both when mount fails and when it cannot be started, so a test without
    // the needed rights can skip itself.
    Mount(const QString &folder, const QString &options) : folder(folder)
    {
        QDir().mkpath(folder);
        mounted = QProcess::execute("mount", {"-t", "tmpfs", "-o", options, "tmpfs", folder}) == 0;
    }
    ~Mount()
    {
        // The lazy form (-l) takes the mount out of the tree even while something still uses it,
        // so the folder can be deleted afterwards.
        if (mounted)
            QProcess::execute("umount", {"-l", folder});
    }
    const QString folder;
    bool mounted = false;
};

// The rest comes from the current environment, so the settings made in main still reach the probe.
QProcessEnvironment guardEnvironment(const QString &runtime, const QString &cache)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_RUNTIME_DIR", runtime);
    environment.insert("XDG_CACHE_HOME", cache);
    return environment;
}

} // namespace
#endif

void TestSingleApplication::runtimeFolderTakingNoFileFallsBack_data()
{
    QTest::addColumn<QString>("options");
    QTest::newRow("read-only") << "ro,mode=0700";
    // The root folder of the mount takes the single inode, so the file system can be written to in
    // principle but no file can be created.
    QTest::newRow("out of inodes") << "nr_inodes=1,mode=0700";
}

// The runtime folder is read-only or full: the guard moves to a private folder of the
// user's own, and still keeps one widget.
void TestSingleApplication::runtimeFolderTakingNoFileFallsBack()
{
#ifndef Q_OS_LINUX
    QSKIP("the guard keeps its files in a folder on Linux only");
#else
    QFETCH(QString, options);
    QTemporaryDir base;
    // Declared after base and before the probes: destruction runs backwards, so probes end first,
    // then the mount goes, then the folder under it.
    const Mount runtime(base.path() + "/runtime", options);
    if (!runtime.mounted)
        QSKIP("mounting a file system needs root");
    const QProcessEnvironment environment =
        guardEnvironment(runtime.folder, base.path() + "/cache");

    Probe primary;
    primary.process.setProcessEnvironment(environment);
    primary.start();
    const bool started = primary.waitForLine("role primary 0");
    // Taken once, before the check, because reading empties the channel and both the failure text
    // and the comparison below need the lines.
    const QStringList errors = primary.errorLines();
    QVERIFY2(started, qPrintable(errors.join('|')));
    const QString fallback = base.path() + "/cache/vormelperlane";
    QCOMPARE(errors, QStringList("SingleApplication: The runtime folder takes no new file; using " +
                                 fallback));
    QVERIFY(QFileInfo::exists(fallback + '/' + probeKey));
    // Neither the group nor others may read the fallback folder; the masked permissions have to be
    // empty.
    QCOMPARE(QFileInfo(fallback).permissions() & (QFile::ReadGroup | QFile::ReadOther),
             QFile::Permissions());

    Probe second;
    // Needs the same environment as the first probe. With the usual runtime folder it would not
    // look in the fallback folder and would not find the primary there.
    second.process.setProcessEnvironment(environment);
    second.start();
    QVERIFY(second.finish(5000).isEmpty());
    QCOMPARE(second.process.exitCode(), 0);
    QVERIFY(primary.waitForLine("started"));
    QVERIFY(primary.quit());
#endif
}

// Neither the runtime folder nor the user's cache folder takes a file: the widget runs
// without its guard, saying so once, rather than not at all.
void TestSingleApplication::withoutAnyPrivateFolderTheWidgetStillStarts()
{
#ifndef Q_OS_LINUX
    QSKIP("the guard keeps its files in a folder on Linux only");
#else
    QTemporaryDir base;
    const Mount runtime(base.path() + "/runtime", "ro,mode=0700");
    const Mount cache(base.path() + "/cache", "ro,mode=0700");
    // Both mounts are needed: with one of them missing, the guard would have a folder that takes
    // its files.
    if (!runtime.mounted || !cache.mounted)
        QSKIP("mounting a file system needs root");

    Probe alone;
    alone.process.setProcessEnvironment(guardEnvironment(runtime.folder, cache.folder));
    alone.start();
    // Without its guard the probe still reports itself as primary number 0.
    QVERIFY(alone.waitForLine("role primary 0"));
    // The whole list is compared, so the message must come once and nothing else may be logged.
    QCOMPARE(alone.errorLines(),
             QStringList("SingleApplication: No private folder takes the guard's files; running "
                         "without the single-instance guard."));
    QVERIFY(alone.quit());
#endif
}

int main(int argc, char **argv)
{
    // The guard shows nothing; its children inherit both settings.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // A pattern from the caller's environment would change the form of the log lines, which the
    // tests compare word for word.
    qunsetenv("QT_MESSAGE_PATTERN");
    // The application object has to be the guard itself, which is why there is a main of its own
    // here. It is created before the test object that points to it and so outlives it.
    SingleApplication app(argc, argv, true, SingleApplication::PerUser, 1000);
    TestSingleApplication test(&app);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_singleapplication.moc"
