/*
 * Types texts into SuggestionModel and compares the names it lists, on a database that the QML
 * store module has opened in a folder under PERLANE_TEST_ROOT. Store runs that module and gives
 * the model its file path, so both read the same rows: the module's answers serve as the
 * reference, and rows written through it must show up in the model. The seed store and the model
 * are shared between slots, so a slot that changes rows has to restore them.
 * storeWrittenBeforeOpensAndSearches drops the seed store, so slots that need it must come
 * earlier.
 */
#include "search/SuggestionModel.h"
#include "search/TextFolding.h"
#include "store/DataRefresh.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJSValue>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QTest>
#include <memory>

namespace {

// QML functions may hand back arrays and objects wrapped in a QJSValue. Unwrapping turns them into
// the lists and maps that the callers ask for; other values pass unchanged.
QVariant plain(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QJSValue>())
        return value.value<QJSValue>().toVariant();
    return value;
}

QStringList namesOf(const QVariantList &rows)
{
    QStringList out;
    for (const QVariant &row : rows)
        out << row.toMap().value("name").toString();
    return out;
}

// Reads the names in row order through the model's own accessors. A test slot has the same name,
// so code inside the class must call this one with a leading "::".
QStringList suggestions(const SuggestionModel &model)
{
    QStringList out;
    for (int row = 0; row < model.count(); ++row)
        out << model.get(row).value("name").toString();
    return out;
}

// The store as the widget has it: the store module, run by a QML engine on
// an offline storage folder of its own, opens (and on a new folder seeds) it.
class Store
{
public:
    explicit Store(const QString &storage)
    {
        // The path and the context property must be in place before the component is created and
        // init runs: the module opens its database in this folder. The address is on loopback, so
        // a request to it stays on this machine.
        engine.setOfflineStoragePath(storage);
        engine.rootContext()->setContextProperty("api_base_url", "http://127.0.0.1:9");
        QQmlComponent component(&engine,
                                QUrl::fromLocalFile(PERLANE_TEST_DATA "/StoreHarness.qml"));
        harness.reset(component.create());
        if (!harness)
            qWarning() << component.errors();
        else
            QMetaObject::invokeMethod(harness.get(), "init");
    }

    // Local storage keeps one connection per database name for the whole
    // process; drop it so that the next store opens its own file.
    ~Store()
    {
        // The harness goes first, so that no QML object still uses the connection. The false keeps
        // database() from opening it again, and the temporary handle is gone before
        // removeDatabase, which needs a connection nobody holds.
        harness.reset();
        const QString connection = QFileInfo(basePath()).fileName();
        QSqlDatabase::database(connection, false).close();
        QSqlDatabase::removeDatabase(connection);
    }

    // The engine gives the path without a suffix. Its last part also serves as the connection name
    // in the destructor, while file() adds the suffix of the database itself.
    QString basePath() const { return engine.offlineStorageDatabaseFilePath("Mutuelles"); }
    QString file() const { return basePath() + ".sqlite"; }

    // Calls a harness function by name. QML functions take and return QVariant, so the arguments
    // are passed as that type; a wrong function name fails only at run time.
    QVariant call(const char *function, const QVariant &a, const QVariant &b = QVariant())
    {
        QVariant result;
        QMetaObject::invokeMethod(harness.get(), function, Q_RETURN_ARG(QVariant, result),
                                  Q_ARG(QVariant, a), Q_ARG(QVariant, b));
        return plain(result);
    }

    // The store module's own answer: its two lists, one after the other.
    QStringList storeModuleAnswer(const QString &text)
    {
        QVariant result;
        QMetaObject::invokeMethod(harness.get(), "select", Q_RETURN_ARG(QVariant, result),
                                  Q_ARG(QVariant, text));
        const QVariantMap lists = plain(result).toMap();
        return namesOf(lists.value("startsWith").toList()) +
               namesOf(lists.value("contains").toList());
    }

    QQmlEngine engine;
    // Declared after the engine, so it is destroyed before the engine it was created in.
    std::unique_ptr<QObject> harness;
};

} // namespace

class TestSearch : public QObject
{
    Q_OBJECT

private:
    const QString root = QString::fromUtf8(qgetenv("PERLANE_TEST_ROOT"));
    // Null before initTestCase and again once storeWrittenBeforeOpensAndSearches has dropped it.
    std::unique_ptr<Store> seed;
    SuggestionModel model;

private slots:
    void initTestCase()
    {
        // Registered before the first Store loads its QML.
        DataRefresh::registerQmlType();
        seed = std::make_unique<Store>(root + "/seed");
        model.setStorePath(seed->file());
    }

    void cleanupTestCase()
    {
        // The model leaves the file before the store closes it. The reset does nothing if an
        // earlier slot has already dropped the store.
        model.setStorePath(QString());
        seed.reset();
    }

    void folding_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("folded");
        QTest::newRow("dots and capitals") << "C.A.M.I.E.G."
                                           << "camieg";
        QTest::newRow("accents, apostrophe") << "de l'Équipement"
                                             << "delequipement";
        // Ligatures become two letters: oeuvre, coeur, ae and ss join up once commas and blanks
        // are gone.
        QTest::newRow("ligatures") << "Œuvre, Cœur, Æ, ß"
                                   << "oeuvrecoeuraess";
        QTest::newRow("cedilla, hyphen") << "Français-Ç"
                                         << "francaisc";
        // Only the blanks go; the percent and underscore signs stay and are matched as themselves.
        QTest::newRow("wildcards stay plain") << "100 % a_b"
                                              << "100%a_b";
        QTest::newRow("nothing left") << " - . ' ()"
                                      << "";
    }

    void folding()
    {
        QFETCH(QString, text);
        QFETCH(QString, folded);
        QCOMPARE(TextFolding::fold(text), folded);
    }

    // Typed text → the exact suggestions, on the seed rows.
    void suggestions_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("names");
        const QStringList camieg{"CAMIEG", "EDF CAMIEG", "C.A.M.I.E.G."};
        QTest::newRow("dots in the name") << "camieg" << camieg;
        // The same three names as for "camieg", but in another order. The comparison is exact, so
        // the order of the rows counts as well.
        QTest::newRow("spaced letters")
            << "c a m i e g" << QStringList{"C.A.M.I.E.G.", "CAMIEG", "EDF CAMIEG"};
        QTest::newRow("dotted text")
            << "C.A.M.I.E.G." << QStringList{"C.A.M.I.E.G.", "CAMIEG", "EDF CAMIEG"};
        QTest::newRow("agmf") << "agmf" << QStringList{"AGMF Prévoyance", "A.G.M.F."};
        QTest::newRow("lmde") << "lmde"
                              << QStringList{"La Mutuelle des Etudiants (LMDE)", "L.M.D.E."};
        // Ten names: the four written GENERALE come first, then the six written Générale, which
        // are found through folding.
        QTest::newRow("accent left out")
            << "generale"
            << QStringList{"LA MUTUELLE GENERALE",
                           "MUTUELLE DU PERSONNEL DU GROUPE SOCIETE GENERALE (MPGSG)",
                           "MUTUELLE GENERALE DE PREVOYANCE",
                           "MUTUELLE GENERALE DES PTT",
                           "CGRM (Caisse Générale de Retraite des Mines)",
                           "MGC (Mutuelle Générale des Cheminots)",
                           "MGET (Mutuelle Générale de l'Equipement et des Territoires)",
                           "MGP (Mutuelle Générale de la Police)",
                           "Mutuelle Générale d'Avignon",
                           "Mutuelle Générale de l'Education Nationale"};
        const QStringList mget{"MGET (Mutuelle Générale de l'Equipement et des Territoires)"};
        QTest::newRow("space for an apostrophe") << "l equipement" << mget;
        QTest::newRow("apostrophe left out") << "lequipement" << mget;
        QTest::newRow("apostrophe typed, accent and hyphen in the name")
            << "cote d'or"
            << QStringList{"ADREA Mutuelle Côte-d'Or", "MGEN Section Côte-d'Or (21)",
                           "MNT Section Côte-d'Or (21)"};
        QTest::newRow("hyphen typed, space in one name")
            << "mont-blanc"
            << QStringList{"UNION MUTUELLES DE FRANCE MONT-BLANC",
                           "ACM Santé - Crédit Mutuel Savoie-Mont Blanc"};
        // A wildcard in the store's statements, a plain character when folded:
        // the names written "Générale" are not added.
        QTest::newRow("percent")
            << "gen%ale"
            << QStringList{"LA MUTUELLE GENERALE", "MGEN Section Pyrénées-Orientales (66)",
                           "MUTUELLE DU PERSONNEL DU GROUPE SOCIETE GENERALE (MPGSG)",
                           "MUTUELLE GENERALE DE PREVOYANCE", "MUTUELLE GENERALE DES PTT"};
        // The underscore stands for one letter, so both MAAF and MAIF match. In the row before,
        // the percent sign spans any text: "gen" in MGEN and "ale" in Orientales are enough.
        QTest::newRow("underscore") << "ma_f" << QStringList{"MAAF Santé", "MAIF Santé"};
        QTest::newRow("no match") << "zzzz" << QStringList{};
        // Empty text lists nothing, not the whole store.
        QTest::newRow("empty text") << "" << QStringList{};
    }

    void suggestions()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, names);
        model.search(text);
        QCOMPARE(::suggestions(model), names);
    }

    // The store module's rows come first, in its order; the folded match only
    // adds rows after them, never one twice.
    void storeModuleRowsComeFirst_data()
    {
        QTest::addColumn<QString>("text");
        // How many rows the folded match adds to the module's own. The numbers hold for the seed
        // rows and change with them.
        QTest::addColumn<int>("foldedOnly");
        QTest::newRow("one letter") << "a" << 0;
        QTest::newRow("ad") << "ad" << 1;
        QTest::newRow("MCF") << "MCF" << 0;
        // Folded, this is a plain "e", found in a great many names; the store's statement compares
        // the accented letter itself.
        QTest::newRow("lower-case é") << "é" << 472;
        // A blank folds to nothing, so it adds no rows.
        QTest::newRow("blank") << " " << 0;
        QTest::newRow("percent alone") << "%" << 0;
        QTest::newRow("100 %") << "100 %" << 0;
        QTest::newRow("générale") << "générale" << 4;
    }

    void storeModuleRowsComeFirst()
    {
        QFETCH(QString, text);
        QFETCH(int, foldedOnly);
        const QStringList expected = seed->storeModuleAnswer(text);
        model.search(text);
        const QStringList found = ::suggestions(model);
        QCOMPARE(found.mid(0, expected.size()), expected);
        QCOMPARE(found.size() - expected.size(), foldedOnly);
        // A set drops duplicates, so equal sizes mean that no name is listed twice.
        QCOMPARE(QSet<QString>(found.cbegin(), found.cend()).size(), found.size());
    }

    // A row written by the store module after the first search is found by
    // the next one, and a deleted row is gone: no restart, no call needed.
    void rowsWrittenMeanwhileAreSeen()
    {
        // This search comes before the insert, so a model that kept its first reading of the names
        // would fail below. It also shows that the seed has no such row.
        model.search("oeuvre");
        QCOMPARE(model.count(), 0);
        const QString name = QString::fromUtf8("Œuvre Mutualiste du Cœur");
        seed->call("execute", "INSERT INTO `Mutuelles` (`name`) VALUES (?)", QVariantList{name});
        // The four texts reach the row in different ways, by case, by ligature and by a later
        // word. "œ" folds to "oe", so no seed name may contain these letters once folded.
        for (const QString text : {"oeuvre", "OEUVRE", "cœur", "œ"}) {
            model.search(text);
            QCOMPARE(::suggestions(model), QStringList{name});
        }
        // Removes the row again, which leaves the shared store as the later slots expect it.
        seed->call("execute", "DELETE FROM `Mutuelles` WHERE `name` = ?", QVariantList{name});
        model.search("oeuvre");
        QCOMPARE(model.count(), 0);
    }

    void rowsKeepTheirFields()
    {
        model.search("ADREA Mutuelle Pays de l'Ain");
        QCOMPARE(model.count(), 1);
        const QVariantMap row = model.get(0);
        QCOMPARE(row.value("phone").toString(), "04 74 32 37 71");
        QCOMPARE(row.value("logo").toString(), "Adrea mutuelles.jpg");
        QCOMPARE(row.value("treatment").toInt(), 1);
        QVERIFY(row.value("id").toLongLong() > 0);
        // A row past the end gives an empty map.
        QVERIFY(model.get(1).isEmpty());
    }

    // A store file written by the widget before the suggestion model existed
    // (tests/data/store-before-search: rows replaced by a refresh to data
    // version 22) opens as it is and is searched; nothing is written to it.
    // Listed rows point into the names read from the old store: another
    // store empties the list before anything reads it.
    void anotherStoreEmptiesTheList()
    {
        SuggestionModel switching;
        switching.setStorePath(seed->file());
        switching.search("mgen");
        QVERIFY(switching.count() > 0);
        // The spies start after the search, so they count only the signals of the switch: one for
        // the count and one reset.
        QSignalSpy counted(&switching, &SuggestionModel::countChanged);
        QSignalSpy reset(&switching, &QAbstractItemModel::modelReset);
        switching.setStorePath(root + "/nowhere/store.sqlite");
        QCOMPARE(switching.rowCount(), 0);
        QCOMPARE(switching.count(), 0);
        QCOMPARE(counted.count(), 1);
        QCOMPARE(reset.count(), 1);
        QCOMPARE(switching.get(0), QVariantMap());
    }

    void storeWrittenBeforeOpensAndSearches()
    {
        // Both stores use the same database name and so the same connection; the seed store must
        // close it before the other one opens.
        seed.reset(); // one store module connection per process at a time
        const QString storage = root + "/before";
        const QString databases = storage + "/Databases";
        QVERIFY(QDir().mkpath(databases));
        // QML local storage names its files by the MD5 of the database name. The copies need that
        // name, or the module would start a new store beside them.
        const QString id = QCryptographicHash::hash("Mutuelles", QCryptographicHash::Md5).toHex();
        for (const QString suffix : {".sqlite", ".ini"})
            QVERIFY(QFile::copy(PERLANE_TEST_DATA "/store-before-search/" + id + suffix,
                                databases + "/" + id + suffix));
        QFile file(databases + "/" + id + ".sqlite");
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The bytes are kept before anything opens the file, for the comparison at the end.
        const QByteArray before = file.readAll();
        file.close();

        Store store(storage);
        // The module alone misses the dotted spelling; the model below adds it as a third name.
        QCOMPARE(store.storeModuleAnswer("camieg"), QStringList({"CAMIEG", "EDF CAMIEG"}));
        SuggestionModel beforeModel;
        beforeModel.setStorePath(store.file());
        beforeModel.search("camieg");
        QCOMPARE(::suggestions(beforeModel), QStringList({"CAMIEG", "EDF CAMIEG", "C.A.M.I.E.G."}));
        beforeModel.search("generale");
        QCOMPARE(::suggestions(beforeModel),
                 QStringList({"LA MUTUELLE GENERALE", "MGC (Mutuelle Générale des Cheminots)"}));
        QCOMPARE(beforeModel.get(1).value("phone").toString(), "01 40 82 68 68");
        // The data version is still 22, so opening the store has not replaced its rows.
        QCOMPARE(store.call("execute", "SELECT `value` FROM `MutuellesSettings`", QVariantList())
                     .toList()
                     .value(0)
                     .toMap()
                     .value("value")
                     .toString(),
                 "22");

        beforeModel.setStorePath(QString());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(file.readAll() == before, "the store file changed");
    }

    // SQLite normally creates a missing file when it opens one, so an empty result is not enough:
    // the path must still not exist after the search.
    void missingStoreFindsNothingAndMakesNoFile()
    {
        SuggestionModel missing;
        const QString path = root + "/nowhere/store.sqlite";
        missing.setStorePath(path);
        missing.search("a");
        QCOMPARE(missing.count(), 0);
        QVERIFY(!QFileInfo::exists(path));
    }
};

QTEST_GUILESS_MAIN(TestSearch)

#include "tst_search.moc"
