/*
 * Tests the insurer store end to end, from the first seeding through layout rebuilds, searches,
 * damaged or locked files and full disks to refreshes from local test servers. Each test builds a
 * StoreRun, which stands for one start of the widget, and drives the store module by calling
 * functions of a QML harness scene by name. A restart is played by letting one StoreRun go and
 * making another on the same storage folder, so what a test sees later is what reached the disk.
 * The calls have an order: `init` builds the store and starts the refresh, `settle` waits for its
 * end, and only then do outcome, rows and data version mean anything. Whether a start wrote to the
 * file is judged by comparing SQLite's change counter before and after it.
 */
#include "Gzip.h"
#include "LogLines.h"
#ifdef Q_OS_LINUX
#include "ListPeer.h"
#endif
#include "NetworkThreads.h"
#include "VendorServer.h"
#include "search/SuggestionModel.h"
#include "shell/StoreRecovery.h"
#include "store/DataRefresh.h"
#include "store/StoreFile.h"

#include <QDir>
#include <QFile>
#include <QJSValue>
#include <QJsonObject>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace {

// Script functions may hand back a QJSValue wrapped in the QVariant; it is converted to plain C++
// types here so that toList and toMap work on it. Other values pass through untouched.
QVariant plain(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QJSValue>())
        return value.value<QJSValue>().toVariant();
    return value;
}

// Keeps the order of the rows, which the tests on sorting depend on. A value that is not a list
// gives an empty result, so callers that could pass vacuously check the size too.
QStringList names(const QVariant &rows)
{
    QStringList out;
    for (const QVariant &row : rows.toList())
        out << row.toMap().value("name").toString();
    return out;
}

// SQLite's LIKE: ASCII letters fold, every other character must match.
QString foldAscii(const QString &text)
{
    // 'MUT' becomes 'mut' (77 + 32 = 109 for the M), while 'É' stays as it is and so does not
    // match 'é'.
    QString folded = text;
    for (QChar &c : folded)
        if (c >= 'A' && c <= 'Z')
            c = QChar(c.unicode() + 32);
    return folded;
}

// The insurer store of one run of the widget: an engine with its own storage
// folder and the store module loaded through a small harness scene.
class StoreRun
{
public:
    // Prepares a start without making it: the scene is loaded, but the store is built only when
    // the test calls `init`.
    StoreRun(const QString &storage, const QString &apiBase)
    {
        // The storage folder and the API address are set before the scene is created, because
        // script and bindings may read both as soon as it exists.
        engine.setOfflineStoragePath(storage);
        engine.rootContext()->setContextProperty("api_base_url", apiBase);
        QQmlComponent component(&engine,
                                QUrl::fromLocalFile(PERLANE_TEST_DATA "/StoreHarness.qml"));
        // A scene that fails to load leaves `harness` null; the errors are printed here, since the
        // calls that follow would only show that nothing answered.
        harness.reset(component.create());
        if (!harness)
            qWarning() << component.errors();
    }

    // Local storage keeps one connection per database name for the whole
    // process; drop it so that the next run opens the file anew.
    ~StoreRun()
    {
        // The scene goes first, so that no script object still uses the connection that is removed
        // below.
        harness.reset();
        // The file name of the database path, which has no extension, is also the name of the SQL
        // connection.
        const QString connection = QFileInfo(databasePath()).fileName();
        // `false` fetches the connection without opening it again. The handle is a temporary that
        // ends with this statement; one still alive at removeDatabase would make Qt warn that the
        // connection is in use.
        QSqlDatabase::database(connection, false).close();
        QSqlDatabase::removeDatabase(connection);
    }

    // Calls a function of the harness scene with zero, one or two arguments. Functions written in
    // QML take and return QVariant, so each argument is passed as one, whatever it holds. The
    // number passed is decided by the arguments' state: a non-null `b` sends both, otherwise a
    // valid `a` sends one.
    QVariant call(const char *function, const QVariant &a = QVariant(),
                  const QVariant &b = QVariant())
    {
        QVariant result;
        // `b` is tested for null but `a` for validity. A null QString is still a valid QVariant,
        // so `call("select", QString())` passes one argument instead of none.
        if (!b.isNull())
            QMetaObject::invokeMethod(harness.get(), function, Q_RETURN_ARG(QVariant, result),
                                      Q_ARG(QVariant, a), Q_ARG(QVariant, b));
        else if (a.isValid())
            QMetaObject::invokeMethod(harness.get(), function, Q_RETURN_ARG(QVariant, result),
                                      Q_ARG(QVariant, a));
        else
            QMetaObject::invokeMethod(harness.get(), function, Q_RETURN_ARG(QVariant, result));
        return plain(result);
    }

    // The parameter list is handed on even when it is empty, as a list is not a null QVariant;
    // `execute` is therefore called with two arguments here.
    QVariantList rows(const QString &sql, const QVariantList &parameters = {})
    {
        return call("execute", sql, parameters).toList();
    }

    // `select` with an empty filter answers with one plain list of rows, where a real filter gives
    // a map of `startsWith` and `contains`.
    QStringList allNames() { return names(call("select", QString())); }

    // Returns the value of each `data_version` row rather than the first one, so comparing with a
    // list of one element also proves that a refresh or rebuild left no second row behind.
    QStringList dataVersions()
    {
        QStringList out;
        for (const QVariant &row :
             rows("SELECT `value` FROM `MutuellesSettings` WHERE `key` = 'data_version'"))
            out << row.toMap().value("value").toString();
        return out;
    }

    // The count lives in the scene and starts anew with each StoreRun, so a second start is
    // expected to show 1, not 2.
    int callbacks() const { return harness->property("callbacks").toInt(); }

    // Waits until the module's refresh has ended, whatever its outcome.
    bool settle()
    {
        // The outcome stays empty while the refresh runs. Waiting this way keeps the event loop
        // turning, which the refresh needs to deliver its result; after 60 s the answer is false
        // and the caller's QVERIFY fails.
        return QTest::qWaitFor(
            [&] { return !harness->property("refreshOutcome").toString().isEmpty(); }, 60000);
    }

    QString refreshOutcome() const { return harness->property("refreshOutcome").toString(); }

    // The path comes without an extension: callers add `.sqlite` for the data or `.ini` for the
    // file that holds the version. It needs a living engine, so tests copy it before the run ends.
    QString databasePath() const { return engine.offlineStorageDatabaseFilePath("Mutuelles"); }

    // Declared before `harness`, so that it is destroyed after it: the scene's objects must not
    // outlive their engine.
    QQmlEngine engine;
    std::unique_ptr<QObject> harness;
};

// SQLite's file change counter: grows with every committed write.
quint32 changeCounter(const QString &file)
{
    // Reads the file directly instead of through SQLite, so that looking at the counter opens no
    // connection and takes no lock. A file that cannot be opened gives 0, which is why several
    // tests first require a value above 0.
    QFile db(file);
    if (!db.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray header = db.read(28);
    // The counter is four bytes, big-endian, at offset 24 of the header: 00 00 01 02 reads as 258.
    // The casts to quint8 keep a byte of 0x80 or more from being extended as a negative number.
    return (quint8(header[24]) << 24) | (quint8(header[25]) << 16) | (quint8(header[26]) << 8) |
           quint8(header[27]);
}

// The address for runs that need no server: the connection is refused, so the refresh ends by
// itself and the seed rows stay. The "connection refused" case of `refresh` relies on the same
// port.
const QString closedPort = QStringLiteral("http://127.0.0.1:9");

// A list answer of `version` with one insurer.
QByteArray listAnswer(int version, const QString &name)
{
    // The name is put between the quotes as it stands, so it must hold no quote or backslash.
    // `listAnswer(30, "Trente")` gives
    // `{"result":{"data_version":30,"data":[{"name":"Trente"}]}}`.
    return "{\"result\":{\"data_version\":" + QByteArray::number(version) +
           ",\"data\":[{\"name\":\"" + name.toUtf8() + "\"}]}}";
}

// Lists the names in the model's row order, so two models can be compared for both content and
// sorting.
QStringList suggestionNames(const SuggestionModel &model)
{
    QStringList out;
    for (int row = 0; row < model.count(); ++row)
        out << model.get(row).value("name").toString();
    return out;
}

// A file system too small for the store's 682 rows (53 kB), with room for
// its files; unmounted when the value goes.
class SmallDisk
{
public:
    // Mounting needs rights that an ordinary user lacks. The constructor does not fail then but
    // leaves `mounted` false, and the tests skip themselves on that.
    SmallDisk() : path(QString::fromUtf8(qgetenv("PERLANE_TEST_ROOT")) + "/small")
    {
        QDir().mkpath(path);
        // The size is below what the seed rows take, so the write of the list runs out of space
        // while the smaller files beside it still fit.
        mounted = QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=48k", "tmpfs", path}) == 0;
    }
    ~SmallDisk()
    {
        // Unmounts just what was mounted here. `-l` detaches the file system at once even if a
        // file on it is still open, so a test that stops halfway leaves no mount behind.
        if (mounted)
            QProcess::execute("umount", {"-l", path});
    }
    // A remount changes the limit and keeps the files, so the next start meets exactly what the
    // failed one left on the disk.
    bool grow() { return QProcess::execute("mount", {"-o", "remount,size=8m", path}) == 0; }

    const QString path;
    bool mounted = false;
};

} // namespace

// Qt Test calls the private slots in turn; a slot ending in `_data` supplies the rows with which
// the slot of the same name is run. `init` empties the storage folder before each of these runs,
// so no test depends on another one's store.
class TestStore : public QObject
{
    Q_OBJECT

private:
    // The root folder is taken from the environment, so the tests stay away from the user's own
    // widget data.
    QString storagePath = QString::fromUtf8(qgetenv("PERLANE_TEST_ROOT")) + "/storage";

    // Makes a start on the shared folder; the caller still has to call `init`. Two runs of the
    // same folder must not overlap, since they would share one connection and the first destructor
    // would remove it under the second.
    std::unique_ptr<StoreRun> run(const QString &api = closedPort)
    {
        auto store = std::make_unique<StoreRun>(storagePath, api);
        return store;
    }

private slots:
    // Runs once, before the first scene is loaded: a QML type has to be registered before a
    // document that uses it is compiled.
    void initTestCase() { DataRefresh::registerQmlType(); }

    // Every test starts without a store, in the one storage folder of the process.
    void init() { QDir(storagePath).removeRecursively(); }

    // The API address is the closed port, so what is found here comes from the built-in list:
    // layout 2, 682 rows, data version 21. No wait is needed, as `init` builds the store before it
    // returns.
    void firstRunSeedsTheStore()
    {
        auto store = run();
        QVERIFY(store->harness);
        store->call("init");
        QCOMPARE(store->call("version").toString(), QStringLiteral("2"));
        QCOMPARE(store->allNames().size(), 682);
        QCOMPARE(store->dataVersions(), QStringList{"21"});
        // The first and the last identifier are both checked: with 682 rows in the store, finding
        // 1 and 682 shows that numbering starts at 1 and follows the seed's own order.
        const QVariantMap mcf =
            store->rows("SELECT * FROM `Mutuelles` WHERE `id` = 1").first().toMap();
        QCOMPARE(mcf.value("name").toString(), QStringLiteral("MCF"));
        QCOMPARE(mcf.value("phone").toString(), QStringLiteral("08 25 07 60 76"));
        QCOMPARE(mcf.value("logo").toString(), QStringLiteral("nothing.jpg"));
        QCOMPARE(mcf.value("treatment").toInt(), 0);
        const QVariantMap last =
            store->rows("SELECT * FROM `Mutuelles` WHERE `id` = 682").first().toMap();
        QCOMPARE(last.value("name").toString(), QStringLiteral("AAMCF"));
    }

    // A start on a store that is already at the current layout must not write at all, not even the
    // same values again; the row count alone could not show that.
    void storeAtCurrentLayoutIsOpenedUnchanged()
    {
        QString file;
        {
            auto first = run();
            first->call("init");
            file = first->databasePath() + ".sqlite";
        }
        // Read after the first run has closed the file, so its last commit is counted.
        const quint32 before = changeCounter(file);
        QVERIFY(before > 0);
        auto second = run();
        second->call("init");
        QCOMPARE(second->allNames().size(), 682);
        QCOMPARE(changeCounter(file), before);
    }

    // The rebuild replaces the insurers but must leave settings that have nothing to do with them.
    void olderLayoutIsRebuiltAndKeepsSettings()
    {
        {
            auto old = run();
            // Leaves a store at layout 1. The checks below tell what matters in it: an insurer
            // named "Ancienne mutuelle", which has to go, and a setting `colour`, which has to
            // stay.
            old->call("prepareOldLayout", "1");
        }
        auto store = run();
        store->call("init");
        QCOMPARE(store->call("version").toString(), QStringLiteral("2"));
        QCOMPARE(store->allNames().size(), 682);
        QVERIFY(!store->allNames().contains("Ancienne mutuelle"));
        // The rebuilt rows are the seed's: only the seed's data version stays.
        QCOMPARE(store->dataVersions(), QStringList{"21"});
        const QVariantList others =
            store->rows("SELECT `value` FROM `MutuellesSettings` WHERE `key` = 'colour'");
        QCOMPARE(others.size(), 1);
        QCOMPARE(others.first().toMap().value("value").toString(), QStringLiteral("blue"));
    }

    // A store rebuilt from the seed rows must take the server's list again,
    // even when the server's version has not changed since it was last applied.
    void rebuiltStoreTakesTheServerListAgain_data()
    {
        // Two ways to the same rebuild: the file with the version is gone, or it names an older
        // layout. The insurers in the database are the server's in both cases.
        QTest::addColumn<bool>("loseIni");
        QTest::newRow("store's .ini lost") << true;
        QTest::newRow("older layout") << false;
    }

    // The first start applies version 30. If the rebuild kept that number beside the seed rows,
    // the server's 30 would count as nothing newer and the seed would stay for good; so the
    // version has to fall back to 21, and 30 is then newer again.
    void rebuiltStoreTakesTheServerListAgain()
    {
        QFETCH(bool, loseIni);
        VendorServer server;
        server.setDataAnswer(R"({"result":{"data_version":30,"data":[
            {"name":"Trente Santé","treatment":1},{"name":"Trente Prévoyance","treatment":2}]}})");
        QVERIFY(server.start());
        // The expected order is by name, the reverse of the order in the answer.
        const QStringList serverNames{QStringLiteral("Trente Prévoyance"),
                                      QStringLiteral("Trente Santé")};
        QString path;
        {
            auto first = run(server.baseUrl());
            first->call("init");
            QVERIFY(first->settle());
            QCOMPARE(first->allNames(), serverNames);
            path = first->databasePath();
        }
        if (loseIni) {
            // Qt keeps the version of a local storage database in the `.ini` beside the data.
            // Without it the store has its tables but no known layout.
            QVERIFY(QFile::remove(path + ".ini"));
        } else {
            // This run uses the closed port and never calls `init`: it changes the recorded layout
            // and nothing else.
            auto older = run();
            older->call("setVersion", "1");
        }

        auto rebuilt = run(server.baseUrl());
        rebuilt->call("init");
        QCOMPARE(rebuilt->dataVersions(), QStringList{"21"}); // the seed's, until the answer
        QVERIFY(rebuilt->settle());
        QCOMPARE(rebuilt->allNames(), serverNames);
        QCOMPARE(rebuilt->dataVersions(), QStringList{"30"});
    }

    // Once the store is built in a run, another `init` has nothing to wait for and calls back
    // before it returns, so the count is 1 without a `settle`.
    void laterInitOnlyCallsBack()
    {
        auto store = run();
        store->call("init");
        QCOMPARE(store->callbacks(), 0); // the refresh got no answer
        store->call("init");
        QCOMPARE(store->callbacks(), 1);
    }

    void selectSplitsPrefixAndContains_data()
    {
        // The filters cover folding (`MUT`), an accented letter that must match exactly, a bare
        // space, and characters that have a meaning in SQL and have to act as plain text. None
        // holds `%` or `_`, because the expectation treats each character literally;
        // `selectSpecialCases` takes up `%`.
        QTest::addColumn<QString>("filter");
        QTest::newRow("ad") << "ad";
        QTest::newRow("upper case MUT") << "MUT";
        QTest::newRow("accented é") << QStringLiteral("é");
        QTest::newRow("blank") << " ";
        QTest::newRow("apostrophe") << "d'";
        QTest::newRow("quote and semicolon") << "'; DROP TABLE `Mutuelles`; --";
        QTest::newRow("section") << "section";
    }

    // Works out the answer a second time in C++ from the full list and compares both parts, names
    // and order included.
    void selectSplitsPrefixAndContains()
    {
        QFETCH(QString, filter);
        auto store = run();
        store->call("init");
        const QStringList all = store->allNames();
        const QVariantMap result = store->call("select", filter).toMap();
        const QStringList startsWith = names(result.value("startsWith"));
        const QStringList contains = names(result.value("contains"));

        // The `else if` below mirrors the rule that a name is in one part only: for `MUT`, a name
        // beginning with "Mutuelle" goes to the first list even if "mut" occurs in it again later.
        QStringList expectedStarts;
        QStringList expectedContains;
        for (const QString &name : all) {
            const QString folded = foldAscii(name);
            if (folded.startsWith(foldAscii(filter)))
                expectedStarts << name;
            else if (folded.contains(foldAscii(filter)))
                expectedContains << name;
        }
        // The plain list is ordered the same way as each answer.
        QCOMPARE(startsWith, expectedStarts);
        QCOMPARE(contains, expectedContains);
        // The list is still whole after the search, which is what the filter with `DROP TABLE` is
        // there to show.
        QCOMPARE(store->allNames().size(), 682);
    }

    void selectSpecialCases()
    {
        auto store = run();
        store->call("init");
        // `%` reaches LIKE as a wildcard: each name then begins with the filter, so all 682 are in
        // the first part and none is left for the second.
        const QVariantMap percent = store->call("select", "%").toMap();
        QCOMPARE(names(percent.value("startsWith")).size(), 682);
        QVERIFY(names(percent.value("contains")).isEmpty());

        const QStringList accented =
            names(store->call("select", QStringLiteral("é")).toMap().value("contains"));
        // Without this the loop below would pass on an empty list.
        QVERIFY(!accented.isEmpty());
        for (const QString &name : accented)
            QVERIFY2(name.contains(QStringLiteral("é")), qPrintable(name));
        // An unaccented E must not be found by `é`: folding covers the ASCII letters alone.
        QVERIFY(!accented.contains(QStringLiteral("MUTUELLE GENERALE DE PREVOYANCE")));

        // The filter stops just before the letter in which the two spellings differ, so it finds
        // both, and their order can be compared.
        const QStringList alsace =
            names(store->call("select", "mutuelle compl").toMap().value("startsWith"));
        const int plainIndex = alsace.indexOf("MUTUELLE COMPLEMENTAIRE D'ALSACE (MCA)");
        const int accentedIndex =
            alsace.indexOf(QStringLiteral("Mutuelle Complémentaire d'Alsace"));
        QVERIFY(plainIndex >= 0 && accentedIndex >= 0);
        // Sorting goes by character code: `E` and `e` both come before `é`, so the unaccented
        // spelling is first.
        QVERIFY(plainIndex < accentedIndex);

        // A name that begins with the filter is listed once, under startsWith.
        const QVariantMap mgen = store->call("select", "mgen").toMap();
        QVERIFY(names(mgen.value("startsWith")).contains("MGEN"));
        QVERIFY(!names(mgen.value("contains")).contains("MGEN"));
    }

    // An unknown identifier gives null rather than an empty row, so a caller can tell "not there"
    // from "there, but blank".
    void getFindsOnlyExistingRows()
    {
        auto store = run();
        store->call("init");
        QCOMPARE(store->call("get", 1).toMap().value("name").toString(), QStringLiteral("MCF"));
        QVERIFY(store->call("get", 99999).isNull());
    }

    // Checks what the table itself makes of NULL: a phone given as NULL is stored as an empty
    // text, a name given as NULL is refused.
    void columnRules()
    {
        auto store = run();
        store->call("init");
        store->call(
            "execute",
            "INSERT INTO `Mutuelles` (`name`, `phone`, `logo`, `treatment`) VALUES (?, ?, ?, ?)",
            QVariantList{"Sans téléphone", QVariant(), "x.png", 1});
        const QVariantMap row = store
                                    ->rows("SELECT * FROM `Mutuelles` WHERE `name` = ?",
                                           {QStringLiteral("Sans téléphone")})
                                    .first()
                                    .toMap();
        QCOMPARE(row.value("phone").toString(), QString(""));
        // Checked separately because a null QString equals an empty one, so the comparison above
        // would also pass for NULL.
        QVERIFY(!row.value("phone").isNull());

        // The expected warning has to be announced before the call that causes it; the test also
        // fails if it does not come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("NOT NULL constraint failed"));
        store->call("execute", "INSERT INTO `Mutuelles` (`name`) VALUES (?)",
                    QVariantList{QVariant()});
        // 683 is the 682 seed rows and the insert without a phone; the refused one added nothing.
        QCOMPARE(store->allNames().size(), 683);
    }

    // What the store keeps of an element that leaves a column open: an empty
    // name stays an empty name, and a coverage not given is "varies" (0).
    void refreshFillsWhatAnElementLeavesOpen()
    {
        // Version 22 is above the seed's 21, so the list is applied. Its five elements leave the
        // name empty and the coverage out, null or blank; the last one has both and is there for
        // comparison.
        VendorServer server;
        server.setDataAnswer(R"({"result":{"data_version":22,"data":[
            {"name":"","phone":"01 02","treatment":1},
            {"name":"Sans code"},
            {"name":"Code nul","treatment":null},
            {"name":"Code vide","treatment":""},
            {"name":"Non pris","treatment":2}]}})");
        QVERIFY(server.start());
        auto store = run(server.baseUrl());
        store->call("init");
        QVERIFY(store->settle());
        QCOMPARE(store->callbacks(), 1);
        QCOMPARE(store->dataVersions(), QStringList{"22"});

        const QVariantList rows = store->rows("SELECT * FROM `Mutuelles` ORDER BY `id`");
        // In the order of the answer, which the identifiers follow. A missing, null or blank
        // `treatment` ends as 0, a given 2 stays 2.
        const QList<QPair<QString, int>> expected{
            {"", 1}, {"Sans code", 0}, {"Code nul", 0}, {"Code vide", 0}, {"Non pris", 2}};
        QCOMPARE(rows.size(), expected.size());
        for (int i = 0; i < rows.size(); ++i) {
            const QVariantMap row = rows.at(i).toMap();
            // The null checks come first because toString and toInt turn NULL into "" and 0, the
            // very values expected in some rows.
            QVERIFY(!row.value("name").isNull());
            QVERIFY(!row.value("treatment").isNull());
            QCOMPARE(row.value("name").toString(), expected.at(i).first);
            QCOMPARE(row.value("treatment").toInt(), expected.at(i).second);
        }
    }

    void damagedStoreIsSetAsideAndRebuilt_data()
    {
        // The first content is 4800 bytes of text, which SQLite refuses as a database. The second
        // is the harder one: SQLite opens an empty file as a database without tables, so it is not
        // enough to test whether the file opens.
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not a database") << QByteArray("Ceci n'est pas une base.").repeated(200);
        QTest::newRow("truncated to nothing") << QByteArray();
    }

    // Setting aside means renaming, not deleting: the damaged content stays on the disk under
    // another name, and the next start finds the place free and seeds a new store.
    void damagedStoreIsSetAsideAndRebuilt()
    {
        QFETCH(QByteArray, content);
        QString path;
        {
            auto first = run();
            first->call("init");
            path = first->databasePath();
        }
        QVERIFY(!StoreRecovery::setAsideIfDamaged(path)); // a sound store stays
        // Only the `.sqlite` file is overwritten. The `.ini` still records the current layout, as
        // it would after real damage to the data.
        QFile file(path + ".sqlite");
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();

        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("Insurer store was damaged; kept it as .*damaged-"));
        QVERIFY(StoreRecovery::setAsideIfDamaged(path));
        // The suffix after `damaged-` varies, so the file is looked up by pattern; exactly one
        // match shows that one call makes one copy.
        const QStringList kept = QDir(QFileInfo(path).absolutePath())
                                     .entryList({QFileInfo(path).fileName() + ".sqlite.damaged-*"});
        QCOMPARE(kept.size(), 1);
        QFile keptFile(QFileInfo(path).absolutePath() + "/" + kept.first());
        QVERIFY(keptFile.open(QIODevice::ReadOnly));
        // The kept file must be byte for byte what was found, so that something can still be
        // recovered from it.
        QCOMPARE(keptFile.readAll(), content);

        auto rebuilt = run();
        rebuilt->call("init");
        QCOMPARE(rebuilt->allNames().size(), 682);
    }

    // A locked file cannot be read either, but it is sound: the check has to tell "busy" from
    // "damaged", or a backup running at the start would cost the user the store.
    void lockedStoreIsLeftAlone()
    {
        QString path;
        {
            auto first = run();
            first->call("init");
            path = first->databasePath();
        }
        {
            // The lock is held by a connection of its own name. The inner scope ends the query and
            // the database handle before removeDatabase is called for that name.
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "locker");
            db.setDatabaseName(path + ".sqlite");
            QVERIFY(db.open());
            QSqlQuery lock(db);
            // An exclusive transaction shuts out readers as well as writers, which is the hardest
            // case for a check that reads.
            QVERIFY(lock.exec("BEGIN EXCLUSIVE"));
            QVERIFY(!StoreRecovery::setAsideIfDamaged(path));
            lock.exec("ROLLBACK");
            db.close();
        }
        QSqlDatabase::removeDatabase("locker");
        QVERIFY(QFile::exists(path + ".sqlite"));
    }

    // Answers that a broken or hostile server may send: none may crash the
    // widget, fill its memory or reach the store; each is logged once.
    void hostileAnswerChangesNothing_data()
    {
        // `kind` says how the server is to deliver `answer`, and `logged` is the pattern of the
        // reason in the log. Checking the reason matters, since an answer refused for another
        // cause would leave the store unchanged just the same.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("logged");

        // Builds a JSON array of `rows` elements with one name; the comma goes before each element
        // but the first. `list(2)` gives `[{"name":"Mutuelle"},{"name":"Mutuelle"}]`.
        const auto list = [](int rows, const QString &name = QStringLiteral("Mutuelle")) {
            QByteArray data = "[";
            for (int i = 0; i < rows; ++i)
                data += (i ? ",{\"name\":\"" : "{\"name\":\"") + name.toUtf8() + "\"}";
            return data + "]";
        };
        // The version is inserted as raw JSON text, not as a number, so that cases such as
        // `1e308`, `22.5` or a quoted word can be written at all.
        const auto answer = [](const QByteArray &version, const QByteArray &data) {
            return "{\"result\":{\"data_version\":" + version + ",\"data\":" + data + "}}";
        };
        const QByteArray twoRows = list(2);
        const QByteArray newer = answer("22", twoRows);
        // The names carry a running number so that the text compresses only moderately. Inflated
        // it passes 16 MiB (16777216 bytes) while staying within 200 times its packed size, so it
        // meets the size limit and not the ratio limit.
        QByteArray distinctNames = "[";
        for (int i = 0; distinctNames.size() <= 17 * 1024 * 1024; ++i)
            distinctNames += (i ? ",{\"name\":\"Mutuelle " : "{\"name\":\"Mutuelle ") +
                             QByteArray::number(i) + "\"}";
        // Eight bytes in the middle are overwritten. The gzip header at the front stays whole, so
        // the data is taken for gzip and fails only while it is decoded.
        QByteArray damaged = gzipped(newer);
        damaged.replace(damaged.size() / 2, 8, QByteArray(8, '\xff'));
        // 17 MiB are 17825792 bytes, and the JSON around the name adds a few dozen: hence the
        // pattern `178` and five more digits. The refusal rests on the announced length.
        QTest::newRow("body announced over 16 MiB")
            << "data" << answer("22", list(1, QString(17 * 1024 * 1024, 'x')))
            << "the answer announces 178[0-9]{5} bytes, more than 16777216";
        // Here the limit is met while the body is being received, as the different wording in the
        // log shows.
        QTest::newRow("endless body")
            << "endless" << QByteArray(64 * 1024, '[') << "the answer is longer than";
        // The body is plain, readable JSON; it is the encoding named in the header that gets it
        // refused.
        QTest::newRow("deflate-encoded answer")
            << "encoded:deflate" << newer << "the answer is encoded \\(deflate\\)";
        // 64 MiB of spaces pack to about 65 KB, as deflate reaches at most some 1030 to 1. 200
        // times that is about 13 MB, so the ratio limit is hit before the one of 16 MiB.
        QTest::newRow("gzip bomb")
            << "encoded:gzip" << gzipped(QByteArray(64 * 1024 * 1024, ' '))
            << "the answer inflates to more than 200 times its [0-9]+ bytes$";
        QTest::newRow("gzip inflating past 16 MiB")
            << "encoded:gzip" << gzipped(answer("22", distinctNames + "]"))
            << "the answer inflates to more than 16777216 bytes$";
        // What the header says decides, not the look of the bytes: gzip data announced as
        // something else is not unpacked and then fails as JSON. The next case does the same with
        // no header at all.
        QTest::newRow("gzip announced as identity")
            << "encoded:identity" << gzipped(newer) << "the answer is not JSON";
        QTest::newRow("gzip not announced")
            << "encoded:" << gzipped(newer) << "the answer is not JSON";
        QTest::newRow("damaged gzip")
            << "encoded:gzip" << damaged << "the answer's gzip data does not decode";
        // A gzip stream ends with eight bytes of checksum and length. Cutting six leaves the
        // compressed data complete, so only a check of the trailer can notice the loss.
        QTest::newRow("gzip cut short") << "encoded:gzip" << gzipped(newer).chopped(6)
                                        << "the answer's gzip data is cut short$";
        // A freshly seeded store has no validators, so the request asks for the whole list and
        // "not modified" refers to nothing.
        QTest::newRow("304 to a request without a tag")
            << "status:304" << QByteArray()
            << "the server answered 304 Not Modified to a request that sent no tag$";
        QTest::newRow("redirect to another host")
            << "redirect" << QByteArray() << "a redirect to another address was not followed";
        // One row over the limit, so an error by one in the comparison would show.
        QTest::newRow("list over 100000 rows")
            << "data" << answer("22", list(100001)) << "holds 100001 insurers, more than 100000";
        // 301 times `é` is one character over the limit and 602 bytes in UTF-8.
        QTest::newRow("name over 300 characters")
            << "data" << answer("22", list(2, QString(301, QChar(0xe9))))
            << "name is longer than 300 characters";
        // A double can hold this number, but no 64-bit integer can.
        QTest::newRow("version 1e308")
            << "data" << answer("1e308", twoRows) << "data version 1e\\+308 is not a whole number";
        // Above 2^53 a double cannot hold each whole number: this one would turn into
        // 9007199254740992. The largest version taken is 9007199254740991, which
        // `largeVersionReadsBackAsItself` checks.
        QTest::newRow("version 2^53 + 1")
            << "data" << answer("9007199254740993", twoRows) << "is not a whole number";
        QTest::newRow("negative version")
            << "data" << answer("-30", twoRows) << "data version -30 is not a whole number";
        QTest::newRow("fractional version")
            << "data" << answer("22.5", twoRows) << "data version 22.5 is not a whole number";
        QTest::newRow("version as a word")
            << "data" << answer("\"new\"", twoRows) << "data version \"new\" is not a whole";
        QTest::newRow("list of lists")
            << "data" << answer("22", "[{\"name\":\"A\",\"phone\":[1]}]") << "phone is not a text";
    }

    // Each case starts from the seed store and must end with it: 682 rows, version 21, no callback
    // and one warning with the expected reason.
    void hostileAnswerChangesNothing()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, answer);
        QFETCH(QString, logged);
        // The target of the redirect case offers version 40, which would be applied if the
        // redirect were followed. That it saw no request is checked in each case.
        VendorServer elsewhere;
        elsewhere.setDataAnswer(R"({"result":{"data_version":40,"data":[{"name":"Ailleurs"}]}})");
        QVERIFY(elsewhere.start());
        VendorServer server;
        if (kind == "data")
            server.setDataAnswer(answer);
        else if (kind.startsWith("encoded:"))
            server.setAnswer("/m/vormelperlane", 200,
                             kind == "encoded:" ? QJsonObject()
                                                : QJsonObject{{"Content-Encoding", kind.mid(8)}},
                             answer);
        else if (kind == "status:304")
            server.setAnswer("/m/vormelperlane", 304, QJsonObject(), answer);
        else if (kind == "redirect")
            server.setRoute("/m/vormelperlane", 302, "Found", QByteArray(),
                            QString(elsewhere.baseUrl()).replace("127.0.0.1", "localhost") +
                                "/m/vormelperlane");
        else
            server.setMisbehaviour("/m/vormelperlane", kind, answer);
        QVERIFY(server.start());

        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^Data refresh failed, the stored insurers are "
                                                "kept: .*" +
                                                logged));
        auto store = run(server.baseUrl());
        store->call("init");
        QVERIFY(store->settle());
        QCOMPARE(store->allNames().size(), 682);
        QCOMPARE(store->dataVersions(), QStringList{"21"});
        QCOMPARE(store->callbacks(), 0);
        QCOMPARE(elsewhere.requests(), QStringList());
#ifdef Q_OS_LINUX
        // The refused transfer has ended in the network thread too: the thread
        // goes with its engine, though the server would go on sending.
        store.reset();
        // Polls, because the thread ends some time after its engine has gone.
        QTRY_COMPARE(networkThreadCount(), 0);
#endif
    }

    // The list's validators (ETag, Last-Modified) are kept with the data
    // version they came with, for the address they came from, and sent back
    // at the next start, which a 304 then ends as "nothing newer" without
    // touching the store. The reference server ignores them: each case sets
    // the answer a server that reads them would give.
    void validatorsFollowTheList_data()
    {
        QTest::addColumn<QString>("between"); // before the second start: "reseed", "elsewhere"
        QTest::addColumn<int>("status");      // the second answer's
        QTest::addColumn<QJsonObject>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("outcome");      // of the second start
        QTest::addColumn<QString>("version");      // stored after it
        QTest::addColumn<QByteArray>("asked");     // If-None-Match of the second request
        QTest::addColumn<QByteArray>("askedNext"); // of the next start's request
        QTest::addColumn<int>("logged");           // warning lines of the second start

        // The quotes belong to the tag: they are part of the header's value and are sent back with
        // it.
        const QByteArray v30 = "\"v30\"";
        // The tag is widened as Latin-1, one character for each byte, so that control characters
        // arrive in the header as given.
        const auto etag = [](const QByteArray &tag) {
            return QJsonObject{{"ETag", QString::fromLatin1(tag)}};
        };
        QTest::newRow("304, nothing newer")
            << QString() << 304 << etag(v30) << QByteArray() << "unchanged"
            << "30" << v30 << v30 << 0;
        // The body offers version 40 but must not be looked at: a 304 says that the stored list
        // holds. It brings no tag either, and the stored one stays.
        QTest::newRow("304 carrying a body")
            << QString() << 304 << QJsonObject() << listAnswer(40, "Quarante") << "unchanged"
            << "30" << v30 << v30 << 0;
        // A weak tag, marked `W/`, is as good as a strong one here and is sent back with its mark.
        QTest::newRow("200, newer, with its tag")
            << QString() << 200 << etag("W/\"v31\"") << listAnswer(31, "Trente et un") << "applied"
            << "31" << v30 << QByteArray("W/\"v31\"") << 0;
        // The rows are not written again, but the tag is replaced: it is the one by which the
        // server now knows the list of this version.
        QTest::newRow("200, same version, another tag")
            << QString() << 200 << etag("\"v30-b\"") << listAnswer(30, "Trente bis") << "unchanged"
            << "30" << v30 << QByteArray("\"v30-b\"") << 0;
        // The stored list remains version 30 while the tag belongs to version 29. The two do not
        // fit together, so the next start asks without a tag and gets a full answer.
        QTest::newRow("200, older version")
            << QString() << 200 << etag("\"v29\"") << listAnswer(29, "Vingt-neuf") << "unchanged"
            << "30" << v30 << QByteArray() << 0;
        // The old tag must go with the old list. Sent along with version 31 it would describe rows
        // that are no longer stored.
        QTest::newRow("200, newer, without a tag")
            << QString() << 200 << QJsonObject() << listAnswer(31, "Trente et un") << "applied"
            << "31" << v30 << QByteArray() << 0;
        // A tag that cannot be kept costs the tag alone: the list is applied, one line is logged,
        // and the next start asks for everything.
        QTest::newRow("200, newer, a tag of 10 KB")
            << QString() << 200 << etag('"' + QByteArray(10240, 'x') + '"')
            << listAnswer(31, "Trente et un") << "applied"
            << "31" << v30 << QByteArray() << 1;
        // The literal is split because a hex escape takes as many hex digits as follow: written in
        // one piece, `\x7f31` would be read as a single character.
        QTest::newRow("200, newer, a tag with control characters")
            << QString() << 200
            << etag("\"v\x01\x7f"
                    "31\"")
            << listAnswer(31, "Trente et un") << "applied"
            << "31" << v30 << QByteArray() << 1;
        QTest::newRow("200, newer, a tag without quotes")
            << QString() << 200 << etag("v31") << listAnswer(31, "Trente et un") << "applied"
            << "31" << v30 << QByteArray() << 1;
        // The two validators are judged one by one: the unusable date is dropped with one warning,
        // the good tag is kept.
        QTest::newRow("200, newer, a date that is no date")
            << QString() << 200 << QJsonObject{{"ETag", "\"v31\""}, {"Last-Modified", "yesterday"}}
            << listAnswer(31, "Trente et un") << "applied"
            << "31" << v30 << QByteArray("\"v31\"") << 1;
        // The second start asks the other server, which answers 404, so the 304 set in this row is
        // not used there. The tag is not sent to that address, and after the change it is not sent
        // to the first one again either.
        QTest::newRow("another address")
            << "elsewhere" << 304 << etag(v30) << QByteArray() << "notFound"
            << "30" << QByteArray() << QByteArray() << 0;
        // After the rebuild the rows are the seed's, so no tag may be sent: a 304 would leave the
        // seed in place. The full answer with version 30 is newer than 21 and is applied.
        QTest::newRow("store reseeded")
            << "reseed" << 200 << etag(v30) << listAnswer(30, "Trente") << "applied"
            << "30" << QByteArray() << v30 << 0;
    }

    // Three starts: the first stores version 30 with its tag and date, the second meets the case's
    // answer, and the third shows by its request what the second one kept.
    void validatorsFollowTheList()
    {
        QFETCH(QString, between);
        QFETCH(int, status);
        QFETCH(QJsonObject, headers);
        QFETCH(QByteArray, body);
        QFETCH(QString, outcome);
        QFETCH(QString, version);
        QFETCH(QByteArray, asked);
        QFETCH(QByteArray, askedNext);
        QFETCH(int, logged);
        const QString path = QStringLiteral("/m/vormelperlane");
        const QString lastModified = QStringLiteral("Tue, 15 Dec 2026 08:00:00 GMT");
        // A header that was not sent gives an empty value, which is how the tests express "asked
        // without a tag".
        const auto header = [](const QJsonObject &request, const char *name) {
            return request.value("headers").toObject().value(name).toString().toLatin1();
        };

        VendorServer server;
        server.setAnswer(path, 200, {{"ETag", "\"v30\""}, {"Last-Modified", lastModified}},
                         listAnswer(30, "Trente"), true);
        QVERIFY(server.start());
        VendorServer elsewhere;
        elsewhere.setRoute(path, 404, "Not Found");
        QVERIFY(elsewhere.start());
        QString file;
        {
            auto first = run(server.baseUrl());
            first->call("init");
            QVERIFY(first->settle());
            QCOMPARE(first->refreshOutcome(), QStringLiteral("applied"));
            file = first->databasePath() + ".sqlite";
        }
        const QJsonObject firstRequest = server.requestHeaders().value(0);
        QCOMPARE(header(firstRequest, "Accept-Encoding"), QByteArray("gzip"));
        QCOMPARE(header(firstRequest, "If-None-Match"), QByteArray());
        // The temporary run does not call `init`, so it sends no request; it ends with the
        // statement and leaves a store that the next start has to rebuild.
        if (between == "reseed")
            run()->call("setVersion", "1");

        server.setAnswer(path, status, headers, body);
        // Taken after the possible change of layout, so that just the second start's writes are
        // measured.
        const quint32 before = changeCounter(file);
        {
            // Created after the first start, so its lines are not counted with the second's.
            LogLines log("perlane.store");
            auto second = run(between == "elsewhere" ? elsewhere.baseUrl() : server.baseUrl());
            second->call("init");
            QVERIFY(second->settle());
            QCOMPARE(second->refreshOutcome(), outcome);
            QCOMPARE(second->callbacks(), 1);
            QCOMPARE(second->dataVersions(), QStringList{version});
            QCOMPARE(log.lines().size(), logged);
            // Limited to a 304 from the same address: in the other cases the list or the tag may
            // change, which writes to the file.
            if (status == 304 && between.isEmpty())
                QCOMPARE(changeCounter(file), before); // nothing written
        }
        const QJsonObject secondRequest =
            (between == "elsewhere" ? elsewhere : server).requestHeaders().last();
        QCOMPARE(header(secondRequest, "If-None-Match"), asked);
        // The date goes out together with the tag or not at all.
        QCOMPARE(header(secondRequest, "If-Modified-Since"),
                 asked.isEmpty() ? QByteArray() : lastModified.toLatin1());

        auto next = run(server.baseUrl());
        next->call("init");
        QVERIFY(next->settle());
        // The third start is judged by its request alone. In some cases the server still has a 304
        // in place for a request without a tag, so the outcome is not compared.
        QCOMPARE(header(server.requestHeaders().last(), "If-None-Match"), askedNext);
    }

#ifdef Q_OS_LINUX
    // Servers other than the reference one, serving the list as a vendor
    // may: nginx with gzip_static and etag answers an unchanged list with a
    // 304, and nothing is written, a changed one in gzip; the PHP peer, the
    // vendor's older server, ignores both headers and gets what it always got.
    void listPeers_data()
    {
        // The two servers differ in what they do with an unchanged list: one confirms it with a
        // 304, the other sends it again in full, and the widget has to end at "unchanged" either
        // way.
        QTest::addColumn<QString>("peer");
        QTest::addColumn<int>("unchangedStatus");
        QTest::addColumn<QString>("encoding"); // of an answer that brings the list
        QTest::newRow("nginx, gzip_static and etag") << "nginx" << 304 << "gzip";
        QTest::newRow("PHP, the older server") << "php" << 200 << "";
    }

    void listPeers()
    {
        QFETCH(QString, peer);
        QFETCH(int, unchangedStatus);
        QFETCH(QString, encoding);
        ListPeer server(peer == "nginx" ? ListPeer::Kind::Nginx : ListPeer::Kind::Php);
        server.publish(listAnswer(30, "Trente"));
        QVERIFY2(server.start(), qPrintable(server.startProblem()));
        // One complete start and end of the widget. The run is destroyed on return, so the file is
        // closed when its change counter is read.
        const auto start = [&](const QString &outcome) {
            auto store = run(server.baseUrl());
            store->call("init");
            QVERIFY(store->settle());
            QCOMPARE(store->refreshOutcome(), outcome);
            QCOMPARE(store->callbacks(), 1);
        };

        start("applied");
        // The temporary run serves only to learn the file name; it calls no `init` and so adds no
        // exchange to the list compared at the end.
        const QString file =
            QDir(storagePath)
                .filePath("Databases/" + QFileInfo(run()->databasePath()).fileName() + ".sqlite");
        const quint32 before = changeCounter(file);
        QVERIFY(before > 0);
        start("unchanged");
        QCOMPARE(changeCounter(file), before); // nothing written
        server.publish(listAnswer(31, "Trente et un"));
        start("applied");
        // Looks at the stored rows without `init`, so what is read is what the last start left,
        // with no rebuild or request in between.
        auto after = run();
        QCOMPARE(names(after->rows("SELECT `name` FROM `Mutuelles`")), QStringList{"Trente et un"});
        QCOMPARE(after->dataVersions(), QStringList{"31"});

        // Each exchange becomes one line. For nginx the first is "200 gzip gzip asked: all":
        // status, encoding of the answer, encoding accepted, and whether a tag was sent.
        QStringList seen;
        for (const QJsonObject &exchange : server.exchanges())
            seen << QStringLiteral("%1 %2 %3 asked: %4")
                        .arg(exchange.value("status").toInt())
                        .arg(exchange.value("encoding").toString(),
                             exchange.value("accept_encoding").toString(),
                             exchange.value("if_none_match").toString().isEmpty() ? "all"
                                                                                  : "if changed");
        // The older server sends no tag, so there is none to send back and it is asked for the
        // whole list each time.
        const QString changed = peer == "nginx" ? "if changed" : "all";
        // The second line has two spaces after the status, since an answer without an encoding
        // leaves that field empty.
        QCOMPARE(seen, (QStringList{
                           "200 " + encoding + " gzip asked: all",
                           QStringLiteral("%1  gzip asked: %2").arg(unchangedStatus).arg(changed),
                           "200 " + encoding + " gzip asked: " + changed}));
    }
#endif

    // What a refresh reads may be large without being hostile: members the
    // widget ignores, a redirect on the same server.
    void unusualButSoundAnswersApply_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("redirected");
        const QByteArray rows = R"("data":[{"name":"Zeta Santé"},{"name":"Alpha Mutuelle"}])";
        QByteArray longArray = "[0";
        // 600000 elements make about 1.2 MB, well within the size limit. They are more than the
        // 100000 allowed for insurers, which shows that the limit counts the list and not whatever
        // else the answer holds.
        for (int i = 1; i < 600000; ++i)
            longArray += ",0";
        longArray += "]";
        QTest::newRow("600000 elements in an ignored member")
            << "{\"result\":{\"data_version\":22,\"extra\":" + longArray + "," + rows + "}}"
            << false;
        QTest::newRow("redirect on the same server")
            << "{\"result\":{\"data_version\":22," + rows + "}}" << true;
    }

    void unusualButSoundAnswersApply()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, redirected);
        VendorServer server;
        server.setDataAnswer(answer);
        if (redirected) {
            // The address is relative and differs only in its query, so host and port stay the
            // same and the redirect may be followed.
            server.setRoute("/m/vormelperlane", 302, "Found", QByteArray(),
                            "/m/vormelperlane?moved=1");
            server.setRoute("/m/vormelperlane?moved=1", 200, "OK", answer);
        }
        QVERIFY(server.start());
        auto store = run(server.baseUrl());
        store->call("init");
        QVERIFY(store->settle());
        // The names come back sorted, the reverse of their order in the answer.
        QCOMPARE(store->allNames(), (QStringList{"Alpha Mutuelle", "Zeta Santé"}));
        QCOMPARE(store->dataVersions(), QStringList{"22"});
        QCOMPARE(store->callbacks(), 1);
    }

    // The largest data version a counter takes is stored so that it reads
    // back as itself: the next start does not write the list again.
    void largeVersionReadsBackAsItself()
    {
        VendorServer server;
        // 2^53 - 1. Stored through a floating-point text it could come back as
        // 9.00719925474099e+15, which is another number, and the server's version would seem newer
        // at each start.
        server.setDataAnswer(
            R"({"result":{"data_version":9007199254740991,"data":[{"name":"Grande Version"}]}})");
        QVERIFY(server.start());
        QString file;
        {
            auto first = run(server.baseUrl());
            first->call("init");
            QVERIFY(first->settle());
            QCOMPARE(first->dataVersions(), QStringList{"9007199254740991"});
            file = first->databasePath() + ".sqlite";
        }
        const quint32 before = changeCounter(file);
        auto second = run(server.baseUrl());
        second->call("init");
        QVERIFY(second->settle());
        QCOMPARE(second->callbacks(), 1);
        // The second answer has the same version, so nothing may be written.
        QCOMPARE(changeCounter(file), before);
    }

    // Another program (a backup, a scanner) holds the store locked: searches
    // answer from the names already read instead of waiting on the lock, and
    // the refresh waits for its turn and is applied once the lock goes.
    void lockedStoreAnswersFromMemoryAndTheRefreshWaits()
    {
        QString file;
        {
            auto first = run();
            first->call("init");
            file = first->databasePath() + ".sqlite";
        }
        SuggestionModel model;
        model.setStorePath(file);
        // This first search reads the names from the store; without it there would be nothing in
        // memory to answer from during the lock.
        model.search("mgen");
        const int mgenRows = model.count();
        QVERIFY(mgenRows > 0);

        // The `sqlite3` command-line program has to be installed. As a process of its own it holds
        // the lock just as a foreign program would.
        QProcess locker;
        locker.start("sqlite3", {file});
        QVERIFY(locker.waitForStarted());
        // The SELECT runs after the lock has been taken, so its output, awaited below, is the sign
        // that the lock is held.
        locker.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
        QVERIFY(QTest::qWaitFor([&] { return locker.readAllStandardOutput().contains("locked"); }));

        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("Insurer store is busy; suggestions "
                                                "come from the 682 names already read"));
        model.search("mgen");
        QCOMPARE(model.count(), mgenRows);
        // A text that was not searched before: the model must have kept the whole list of names,
        // not just its last answer.
        model.search("camieg");
        QVERIFY(model.count() > 0);

        VendorServer server;
        server.setDataAnswer(R"({"result":{"data_version":30,"data":[{"name":"Trente Santé"}]}})");
        QVERIFY(server.start());
        auto store = run(server.baseUrl());
        store->call("init");
        // First make sure that the server was asked, then give the answer a second to be applied;
        // only then does an empty outcome mean that the refresh is waiting and not that it has yet
        // to begin.
        QTRY_COMPARE(server.requests(), QStringList{"GET /m/vormelperlane"});
        QTest::qWait(1000);
        QCOMPARE(store->refreshOutcome(), QString()); // waiting for the lock

        // Ending the transaction frees the store, and `.quit` ends the process that
        // waitForFinished waits for.
        locker.write("COMMIT;\n.quit\n");
        QVERIFY(locker.waitForFinished());
        QVERIFY(store->settle());
        QCOMPARE(store->refreshOutcome(), QStringLiteral("applied"));
        QCOMPARE(store->allNames(), QStringList{QStringLiteral("Trente Santé")});
        // The model notices the new rows by itself: it is neither reset nor given the path again.
        model.search("trente");
        QCOMPARE(model.count(), 1);
    }

    // A disk full while the built-in list is first written: the failure is
    // logged, the layout is not recorded, and the next start writes it again
    // instead of setting the store aside as damaged.
    void fullDiskAtFirstStartIsRetriedAtTheNext()
    {
        // Declared before the runs and so destroyed after them: the file system is unmounted when
        // their databases are closed.
        SmallDisk disk;
        if (!disk.mounted)
            QSKIP("mounting a small file system needs root");
        const QString &small = disk.path;
        QString path;
        {
            // Built directly, as `run` would use the shared storage folder instead of the small
            // disk.
            StoreRun full(small, closedPort);
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression("^Insurer store could not be written, it will "
                                                    "be built again at the next start: "));
            full.call("init");
            // The version is recorded only when the rows are in. A store that claimed layout 2
            // without them would be taken as finished at the next start.
            QVERIFY(full.call("version").toString() != QLatin1String("2"));
            path = full.databasePath();
        }
        // An unfinished store has to be told from a damaged one: the first is built again in
        // place, the second is moved away.
        QVERIFY(!StoreRecovery::setAsideIfDamaged(path));

        QVERIFY(disk.grow());
        StoreRun later(small, closedPort);
        later.call("init");
        QCOMPARE(later.call("version").toString(), QStringLiteral("2"));
        QCOMPARE(later.allNames().size(), 682);
        QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList({"*damaged*"}), QStringList());
    }

    // A disk full while an older layout is rebuilt: the rebuild's commit is
    // undone and the old rows stay; the old layout stays recorded too, and
    // the next start rebuilds it.
    void fullDiskDuringAnUpgradeIsRetriedAtTheNextStart()
    {
        SmallDisk disk;
        if (!disk.mounted)
            QSKIP("mounting a small file system needs root");
        {
            // The old store holds a single insurer and so fits the small disk; it is the rebuild
            // with 682 rows that does not.
            StoreRun old(disk.path, closedPort);
            old.call("prepareOldLayout", "1");
            QCOMPARE(old.call("version").toString(), QStringLiteral("1"));
        }
        {
            StoreRun full(disk.path, closedPort);
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression("^Insurer store could not be written, it will "
                                                    "be built again at the next start: "));
            full.call("init");
            QCOMPARE(full.call("version").toString(), QStringLiteral("1"));
            // The one old row is back, so the deletion and the inserts of the rebuild were undone
            // together.
            QCOMPARE(full.rows("SELECT `name` FROM `Mutuelles`").size(), 1);
        }

        QVERIFY(disk.grow());
        StoreRun later(disk.path, closedPort);
        later.call("init");
        QCOMPARE(later.call("version").toString(), QStringLiteral("2"));
        QCOMPARE(later.allNames().size(), 682);
        QVERIFY(!later.allNames().contains("Ancienne mutuelle"));
        QCOMPARE(later.dataVersions(), QStringList{"21"});
    }

    // The store module and the C++ side share one definition of the layout
    // and of the seed's data version; the writer is not open to scripts.
    void storeModuleTakesItsTermsFromTheCppSide()
    {
        // Other tests write the terms out as "2" and "21". When the layout or the seed changes,
        // those literals have to follow the constants checked here.
        auto store = run();
        store->call("init");
        const QVariantMap terms = store->call("moduleTerms").toMap();
        QCOMPARE(terms.value("seedDataVersion").toInt(), StoreFile::seedDataVersion);
        QCOMPARE(terms.value("layoutVersion").toString(), StoreFile::layoutVersion);
        QCOMPARE(terms.value("applyFromScripts").toBool(), false);
        // Compares the store on the disk as well, not just the values the module reports.
        QCOMPARE(store->call("version").toString(), StoreFile::layoutVersion);
        QCOMPARE(store->dataVersions(), QStringList{QString::number(StoreFile::seedDataVersion)});
    }

    // A refresh writes the rows and builds the search's index of them on its
    // worker thread: the next search takes that index and reads nothing
    // itself, whether its model was open before the refresh or not; the rows
    // and their order are those the model would have read.
    void refreshedRowsReachTheSearchWithoutAReload_data()
    {
        QTest::addColumn<bool>("openBefore");
        QTest::newRow("search open before the refresh") << true;
        QTest::newRow("search opened after the refresh") << false;
    }

    void refreshedRowsReachTheSearchWithoutAReload()
    {
        QFETCH(bool, openBefore);
        QString file;
        {
            auto first = run();
            first->call("init");
            file = first->databasePath() + ".sqlite";
        }
        SuggestionModel model;
        model.setStorePath(file);
        if (openBefore) {
            model.search("mgen");
            QVERIFY(model.count() > 0);
            // `indexLoads` counts how often this model read the store itself, here once for its
            // first search.
            QCOMPARE(model.indexLoads(), 1);
        }

        VendorServer server;
        // Four names that contain "trente" in different cases and places; one has all columns
        // filled, so that more than the name can be compared.
        server.setDataAnswer(R"({"result":{"data_version":30,"data":[
            {"name":"Trente Santé","phone":"01 30","logo":"t.png","treatment":1},
            {"name":"TRENTE ALPHA"},{"name":"Mutuelle Trente"},{"name":"trente bis"}]}})");
        QVERIFY(server.start());
        auto store = run(server.baseUrl());
        store->call("init");
        QVERIFY(store->settle());
        QCOMPARE(store->refreshOutcome(), QStringLiteral("applied"));

        // 1 if the model was open before the refresh, 0 if not; either way the next search must
        // not raise it.
        const int loadsBefore = model.indexLoads();
        model.search("trente");
        QCOMPARE(model.indexLoads(), loadsBefore);
        // The phone number is checked through the adopted index, so that index has to carry the
        // whole rows and not just the names.
        const QStringList adopted = suggestionNames(model);
        QCOMPARE(adopted.size(), 4);
        QCOMPARE(model.get(adopted.indexOf("Trente Santé")).value("phone").toString(), "01 30");

        // A model that reads the store itself finds the same rows, in the same
        // order, with the same identifiers.
        SuggestionModel reader;
        // `reader` serves as the yardstick. Its load count of 1 after four searches proves that it
        // did read the store itself, and once only.
        reader.setStorePath(file);
        for (const QString text : {"trente", "t", "sante", "bis"}) {
            model.search(text);
            reader.search(text);
            QCOMPARE(suggestionNames(model), suggestionNames(reader));
            for (int row = 0; row < model.count(); ++row)
                QCOMPARE(model.get(row), reader.get(row));
        }
        QCOMPARE(reader.indexLoads(), 1);
        QCOMPARE(model.indexLoads(), loadsBefore);

        // Rows written by other means later are read by the model itself.
        store->call("execute", "INSERT INTO `Mutuelles` (`name`) VALUES (?)",
                    QVariantList{"Trente Ailleurs"});
        // The insert did not come with an index, so the model has to see that the file changed and
        // load it once more: four names and the new one make five.
        model.search("trente");
        QCOMPARE(model.count(), 5);
        QCOMPARE(model.indexLoads(), loadsBefore + 1);
    }

    // A server that goes silent, or drips its answer, holds the refresh only
    // until its time limits: the refresh fails with one line and the stored
    // insurers stay.
    void refreshEndsAtItsTimeLimits_data()
    {
        QTest::addColumn<QString>("misbehaviour");
        QTest::addColumn<QString>("logged");
        QTest::newRow("silent server") << "hang"
                                       << "nothing was received for 0.5 s$";
        QTest::newRow("dripping server") << "drip"
                                         << "the transfer took too long \\(more than 1.5 s\\)$";
    }

    void refreshEndsAtItsTimeLimits()
    {
        QFETCH(QString, misbehaviour);
        QFETCH(QString, logged);
        // Each case gives the other limit room. The silent server meets 0.5 s of inactivity long
        // before the 1.5 s deadline; the dripping one never pauses for 10 s and so runs into the
        // deadline.
        DataRefresh::setTimeLimits(misbehaviour == "hang" ? 500 : 10000, 1500);
        // The limits hold for the whole process. The guard puts the defaults back even when a
        // failed check returns from the test early.
        const auto restore = qScopeGuard([] {
            DataRefresh::setTimeLimits(DataRefresh::defaultInactivityMs,
                                       DataRefresh::defaultDeadlineMs);
        });
        VendorServer server;
        // Sent a byte each 0.05 s, the 64 bytes of this answer need about 3.2 s, more than twice
        // the deadline.
        server.setMisbehaviour("/m/vormelperlane", misbehaviour,
                               R"({"result":{"data_version":30,"data":[{"name":"Trente Santé"}]}})",
                               0.05);
        QVERIFY(server.start());

        LogLines log("perlane.store");
        auto store = run(server.baseUrl());
        store->call("init");
        QVERIFY(store->settle());
        QCOMPARE(store->refreshOutcome(), QStringLiteral("failed"));
        QCOMPARE(log.lines().size(), 1);
        QCOMPARE(log.count("^Data refresh failed, the stored insurers are kept: " + logged), 1);
        QCOMPARE(store->callbacks(), 0);
        QCOMPARE(store->allNames().size(), 682);
        QCOMPARE(store->dataVersions(), QStringList{"21"});
    }

    // A second refresh asked for while one runs is not dropped: of the same
    // address, it gets that refresh's outcome; of another, it fails at once.
    // Each is logged once, and one request only reaches the server.
    void refreshAskedForWhileOneRunsGetsAnOutcome()
    {
        VendorServer server;
        // About two seconds to send.
        server.setMisbehaviour("/m/vormelperlane", "drip",
                               R"({"result":{"data_version":30,"data":[{"name":"Trente Santé"}]}})",
                               0.03);
        QVERIFY(server.start());
        LogLines log("perlane.store");
        auto store = run(server.baseUrl());
        store->call("init");
        // Both extra requests are made before the event loop runs again, while the slow answer is
        // under way: first another address, then the same one.
        store->call("fetch", "http://127.0.0.1:9/m/vormelperlane");
        store->call("fetch", server.baseUrl() + "/m/vormelperlane");
        QCOMPARE(log.count("^Data refresh not started: another one is running"), 1);
        QCOMPARE(log.count("^Data refresh already running; this request waits for its outcome",
                           QtInfoMsg),
                 1);
        // The property holds a script array, which `plain` turns into a list that can be compared.
        const auto outcomes = [&] {
            return plain(store->harness->property("fetchOutcomes")).toStringList();
        };
        // The failure is there while the first refresh still runs; the other request gets its
        // outcome only with the end of that refresh.
        QTRY_COMPARE(outcomes(), QStringList{"failed"});
        QVERIFY(store->settle());
        QCOMPARE(store->refreshOutcome(), QStringLiteral("applied"));
        QTRY_COMPARE(outcomes(), (QStringList{"failed", "applied"}));
        // The requests made through `fetch` do not count here: the callback belongs to `init`.
        QCOMPARE(store->callbacks(), 1);
        QCOMPARE(store->allNames(), QStringList{QStringLiteral("Trente Santé")});
        QCOMPARE(server.requests(), QStringList{"GET /m/vormelperlane"});
    }

    void refresh_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QStringList>("namesAfter");
        QTest::addColumn<QStringList>("versionsAfter");
        QTest::addColumn<int>("callbacks");
        QTest::addColumn<QString>("logged"); // the one line of a failed refresh

        // `refresh` reads an empty list as "the seed rows are still there", so a case that really
        // expects no rows cannot be written this way.
        const QStringList seeded; // empty: the 682 seed rows are kept
        const QStringList v21{"21"};
        const QByteArray twoRows =
            R"("data":[{"name":"Zeta Santé","phone":"01 23","logo":"z.png","treatment":1},
                                            {"name":"Alpha Mutuelle","treatment":2}])";
        // For failures whose wording is left open; there must still be a reason in the line.
        const QString any = QStringLiteral(".+");
        QTest::newRow("newer version")
            << 200 << "{\"result\":{\"data_version\":22," + twoRows + "}}"
            << QStringList{"Zeta Santé", "Alpha Mutuelle"} << QStringList{"22"} << 1 << QString();
        // A version given as text is accepted if it reads as a number.
        QTest::newRow("version as text")
            << 200 << "{\"result\":{\"data_version\":\"22\"," + twoRows + "}}"
            << QStringList{"Zeta Santé", "Alpha Mutuelle"} << QStringList{"22"} << 1 << QString();
        // An answer with nothing newer is a success: the callback comes and no line is logged. The
        // same goes for an older version and for one that is missing.
        QTest::newRow("same version") << 200 << "{\"result\":{\"data_version\":21," + twoRows + "}}"
                                      << seeded << v21 << 1 << QString();
        QTest::newRow("older version")
            << 200 << "{\"result\":{\"data_version\":20," + twoRows + "}}" << seeded << v21 << 1
            << QString();
        QTest::newRow("no version")
            << 200 << "{\"result\":{" + twoRows + "}}" << seeded << v21 << 1 << QString();
        // Version 23 is newer, but an empty list would leave the widget without insurers, so it
        // counts as a failure.
        QTest::newRow("empty list")
            << 200 << QByteArray(R"({"result":{"data_version":23,"data":[]}})") << seeded << v21
            << 0 << any;
        QTest::newRow("list missing")
            << 200 << QByteArray(R"({"result":{"data_version":23}})") << seeded << v21 << 0 << any;
        QTest::newRow("list not an array")
            << 200 << QByteArray(R"({"result":{"data_version":23,"data":{"name":"X"}}})") << seeded
            << v21 << 0 << any;
        // The first element is sound and the second is not: the store must not end up with "A"
        // alone.
        QTest::newRow("null name rolls back")
            << 200
            << QByteArray(R"({"result":{"data_version":23,"data":[{"name":"A"},{"name":null}]}})")
            << seeded << v21 << 0 << any;
        QTest::newRow("not json") << 200 << QByteArray("<html>oops</html>") << seeded << v21 << 0
                                  << any;
        QTest::newRow("no result")
            << 200 << QByteArray(R"({"data_version":23,"data":[]})") << seeded << v21 << 0 << any;
        // The one error status that is not a failure: it still calls back, and it is logged as a
        // debug message, not a warning.
        QTest::newRow("not found") << 404 << QByteArray() << seeded << v21 << 1 << QString();
        QTest::newRow("server error") << 500 << QByteArray() << seeded << v21 << 0
                                      << "the server answered 500 Internal Server Error";
        QTest::newRow("no content")
            << 204 << QByteArray() << seeded << v21 << 0 << "the server answered 204 No Content";
        QTest::newRow("redirect without an address")
            << 302 << QByteArray() << seeded << v21 << 0
            << "the server answered 302 Found, a redirect that was not followed";
        // Status 0 stands for no server at all; `refresh` then uses the closed port.
        QTest::newRow("connection refused")
            << 0 << QByteArray() << seeded << v21 << 0 << "no answer: Connection refused";
    }

    void refresh()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(QStringList, namesAfter);
        QFETCH(QStringList, versionsAfter);
        QFETCH(int, callbacks);
        QFETCH(QString, logged);

        // The status text is part of the logged reason, so the server has to send these exact
        // words.
        static const QHash<int, QString> reasons{
            {500, "Internal Server Error"}, {204, "No Content"}, {302, "Found"}};
        VendorServer server;
        // For 404 no answer is set at all, and for 0 the server is started but not asked.
        if (status == 200)
            server.setDataAnswer(answer);
        else if (status != 404 && status != 0)
            server.setRoute("/m/vormelperlane", status, reasons.value(status));
        QVERIFY(server.start());

        if (status == 404)
            QTest::ignoreMessage(QtDebugMsg, "Cannot found the update page. Maybe an update with a "
                                             "new update-URL will be available.");
        // The pattern is anchored at both ends, so the reason given in the table has to cover the
        // rest of the line.
        if (!logged.isEmpty())
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression("^Data refresh failed, the stored insurers are "
                                                    "kept: " +
                                                    logged + "$"));
        LogLines log("perlane.store");
        auto store = run(status == 0 ? closedPort : server.baseUrl());
        store->call("init");
        QVERIFY(store->settle());
        QCOMPARE(store->refreshOutcome().isEmpty(), false);
        // Counts the lines as well, since ignoreMessage would not notice a second, different
        // warning.
        QCOMPARE(log.lines().size(), logged.isEmpty() ? 0 : 1);
        // One request and no more: a failed refresh is not tried again within the same start.
        if (status != 0)
            QCOMPARE(server.requests(), QStringList{"GET /m/vormelperlane"});

        const QStringList after = store->allNames();
        if (namesAfter.isEmpty())
            QCOMPARE(after.size(), 682);
        else {
            // Inserted in the answer's order: the identifiers follow it.
            QStringList byId;
            for (const QVariant &row : store->rows("SELECT `name` FROM `Mutuelles` ORDER BY `id`"))
                byId << row.toMap().value("name").toString();
            QCOMPARE(byId, namesAfter);
            const QVariantMap alpha =
                store->rows("SELECT * FROM `Mutuelles` WHERE `name` = 'Alpha Mutuelle'")
                    .first()
                    .toMap();
            QCOMPARE(alpha.value("phone").toString(), QString(""));
            // The two open columns differ: a missing phone becomes an empty text, a missing logo
            // stays NULL.
            QVERIFY(alpha.value("logo").isNull());
        }
        QCOMPARE(store->dataVersions(), versionsAfter);
        QCOMPARE(store->callbacks(), callbacks);
    }
};

// Runs the tests with an event loop but without a display. The include that follows brings in the
// meta-object code, which a Q_OBJECT class defined in a .cpp file needs.
QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
