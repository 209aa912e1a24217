// Keystroke latency of the search box: the real Autocomplete scene, its
// suggestion model and the store module in a real QML engine on a real SQLite
// store, against the floor of the store module's two SELECT statements
// through SQLite's C API on the same file, every column read into memory.
//
//   bench_keystroke <rows>      682 keeps the seed rows; more rows are synthetic
//   bench_keystroke --after-refresh <rows> [rounds]
//
// Types thirty names of the store letter by letter, then texts as read from a
// card ("generale", "camieg", "mut gen", ...). Prints one line per filter
// class: median, 95th percentile and worst, in ms.
//
// With --after-refresh, each round has the reference server on loopback
// announce a newer list of <rows> synthetic rows, types one of its names up to
// the last letter of its place before the data refresh, and that letter once
// the refresh has committed: that first keystroke, beside the same keystroke
// typed again (the query alone, the new rows already in memory) and beside
// the first keystroke after a refresh whose index the search does not take,
// which reads and folds every row itself, as it did before the hand-over.

#include "Stats.h"
#include "VendorServer.h"
#include "search/IndexHandOver.h"
#include "search/SuggestionModel.h"
#include "store/DataRefresh.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml>
#include <cstdio>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace {

struct Row
{
    sqlite3_int64 id;
    std::string name, phone, logo;
    int treatment;
};

std::string text(sqlite3_stmt *statement, int column)
{
    const unsigned char *value = sqlite3_column_text(statement, column);
    return value ? reinterpret_cast<const char *>(value) : std::string();
}

// Runs one statement with its parameters and reads every row into memory.
std::vector<Row> query(sqlite3 *db, const char *sql, const std::vector<std::string> &parameters)
{
    sqlite3_stmt *statement = nullptr;
    std::vector<Row> rows;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
        return rows;
    for (size_t i = 0; i < parameters.size(); ++i)
        sqlite3_bind_text(statement, int(i + 1), parameters[i].c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(statement) == SQLITE_ROW)
        rows.push_back({sqlite3_column_int64(statement, 0), text(statement, 1), text(statement, 2),
                        text(statement, 3), sqlite3_column_int(statement, 4)});
    sqlite3_finalize(statement);
    return rows;
}

size_t floorQuery(sqlite3 *db, const std::string &filter)
{
    const auto startsWith =
        query(db, "SELECT * FROM `Mutuelles` WHERE `name` LIKE ? ORDER BY name", {filter + "%"});
    const auto contains = query(
        db, "SELECT * FROM `Mutuelles` WHERE `name` LIKE ? AND `name` NOT LIKE ? ORDER BY name",
        {"%" + filter + "%", filter + "%"});
    return startsWith.size() + contains.size();
}

// Deterministic names in the seed's form: an organisation word, a kind, a place.
class SyntheticNames
{
public:
    std::string next(int number)
    {
        static const char *heads[] = {"Mutuelle", "MUTUELLE", "Harmonie", "Prévoyance", "MGEN",
                                      "Caisse",   "Union",    "Groupe",   "Santé",      "ADREA"};
        static const char *kinds[] = {"Générale",   "Nationale",      "des Agents",
                                      "Familiale",  "Interpro",       "du Personnel",
                                      "Mutualiste", "Complémentaire", "d'Entreprise"};
        static const char *places[] = {"Ain",   "Aisne",   "Allier", "Ardèche", "Aube",   "Aude",
                                       "Cher",  "Corrèze", "Creuse", "Doubs",   "Drôme",  "Eure",
                                       "Gard",  "Gers",    "Isère",  "Jura",    "Landes", "Loire",
                                       "Lot",   "Manche",  "Marne",  "Nord",    "Oise",   "Orne",
                                       "Rhône", "Sarthe",  "Somme",  "Var"};
        return std::string(heads[draw(10)]) + " " + kinds[draw(9)] + " " + places[draw(28)] + " " +
               std::to_string(number);
    }
    unsigned draw(unsigned range)
    {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % range;
    }

private:
    unsigned seed = 12345;
};

void fillSynthetic(sqlite3 *db, int count)
{
    sqlite3_exec(db, "BEGIN; DELETE FROM `Mutuelles`;", nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO `Mutuelles` (`name`, `phone`, `logo`, `treatment`) "
                       "VALUES (?, '', 'nothing.jpg', ?)",
                       -1, &insert, nullptr);
    SyntheticNames names;
    for (int i = 0; i < count; ++i) {
        const std::string name = names.next(i);
        sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 2, int(names.draw(3)));
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
}

// A refresh answer of `count` synthetic rows under `version`; the names of
// each version differ. The names hold no character that JSON escapes.
QByteArray syntheticAnswer(int count, int version, QStringList *names)
{
    SyntheticNames generator;
    std::string data = "{\"result\":{\"data_version\":" + std::to_string(version) + ",\"data\":[";
    names->clear();
    for (int i = 0; i < count; ++i) {
        const std::string name = generator.next(version * 1000000 + i);
        names->append(QString::fromStdString(name));
        data += (i ? ",{\"name\":\"" : "{\"name\":\"") + name +
                "\",\"phone\":\"\",\"logo\":\"nothing.jpg\",\"treatment\":" +
                std::to_string(generator.draw(3)) + "}";
    }
    data += "]}}";
    return QByteArray::fromStdString(data);
}

QStringList realisticNames(sqlite3 *db)
{
    // Thirty names spread over the table, as a clerk would type them.
    QStringList names;
    const auto all = query(db, "SELECT * FROM `Mutuelles` ORDER BY `id`", {});
    const size_t step = std::max<size_t>(1, all.size() / 30);
    for (size_t i = 0; i < all.size() && names.size() < 30; i += step)
        names << QString::fromStdString(all[i].name);
    return names;
}

// The search box as the widget has it: the real scene, its suggestion model
// and the store module in a real QML engine, the store in its own folder.
class SearchBox
{
public:
    explicit SearchBox(const QString &storage)
    {
        SuggestionModel::registerQmlType();
        DataRefresh::registerQmlType();
        view.engine()->setOfflineStoragePath(storage);
        view.rootContext()->setContextProperty("point_factor", 1);
        view.rootContext()->setContextProperty("api_base_url", QString());
        view.setSource(QUrl("qrc:/qml/Autocomplete.qml"));
        field = view.rootObject() ? view.rootObject()->findChild<QObject *>("textSearch") : nullptr;
    }

    QString storeFile() const
    {
        return view.engine()->offlineStorageDatabaseFilePath("Mutuelles") + ".sqlite";
    }

    // Milliseconds from the text change to the suggestions filled.
    double type(const QString &text)
    {
        QElapsedTimer timer;
        timer.start();
        field->setProperty("text", text);
        return timer.nsecsElapsed() / 1e6;
    }

    QQuickView view;
    QObject *field = nullptr;
};

int typing(int rows)
{
    QTemporaryDir storage;
    SearchBox box(storage.path());
    if (!box.field) {
        std::fprintf(stderr, "the search box did not load\n");
        return 1;
    }
    QObject *field = box.field;
    QSignalSpy changed(box.view.rootObject(), SIGNAL(changed()));
    int keystrokes = 0;

    const QString file = box.storeFile();
    sqlite3 *db = nullptr;
    if (sqlite3_open(file.toUtf8().constData(), &db) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(file));
        return 1;
    }
    if (rows != 682)
        fillSynthetic(db, rows);
    const QStringList names = realisticNames(db);

    // Texts typed as read from a card, which only the folded match finds in full.
    const QStringList foldedTexts = {"generale",    "camieg", "mut gen", "c.a.m.i.e.g",
                                     "lequipement", "agmf",   "lmde",    "prevoyance"};
    Samples widgetOne, widgetMore, widgetFolded, floorOne, floorMore, floorFolded;
    QElapsedTimer timer;
    auto typeLetterByLetter = [&](const QString &text, bool folded) {
        field->setProperty("text", QString());
        for (int length = 1; length <= text.size(); ++length) {
            const QString prefix = text.left(length);
            timer.start();
            field->setProperty("text", prefix);
            const double widgetMs = timer.nsecsElapsed() / 1e6;
            timer.start();
            floorQuery(db, prefix.toStdString());
            const double floorMs = timer.nsecsElapsed() / 1e6;
            if (length == 1) {
                widgetOne.push_back(widgetMs);
                floorOne.push_back(floorMs);
            } else {
                (folded ? widgetFolded : widgetMore).push_back(widgetMs);
                (folded ? floorFolded : floorMore).push_back(floorMs);
            }
            ++keystrokes;
        }
    };
    for (const QString &name : names)
        typeLetterByLetter(name, false);
    for (const QString &text : foldedTexts)
        typeLetterByLetter(text, true);
    // Every keystroke (and every clearing between texts) emitted `changed`.
    const int texts = names.size() + foldedTexts.size();
    if (changed.count() != keystrokes + texts - 1)
        std::fprintf(stderr, "unexpected count of changed signals: %d\n", int(changed.count()));
    printRow("keystroke", rows, "1 letter", widgetOne, floorOne);
    printRow("keystroke", rows, "2+ letters", widgetMore, floorMore);
    printRow("keystroke", rows, "2+ letters, folded texts", widgetFolded, floorFolded);
    sqlite3_close(db);
    return 0;
}

// The first keystroke once a refresh has committed a list of `rows` rows.
int afterRefresh(int rows, int rounds)
{
    VendorServer server;
    QStringList names;
    server.setDataAnswer(syntheticAnswer(rows, 100, &names));
    if (!server.start()) {
        std::fprintf(stderr, "the reference server did not start\n");
        return 1;
    }
    SearchBox box(server.folder() + "/storage");
    if (!box.field) {
        std::fprintf(stderr, "the search box did not load\n");
        return 1;
    }
    auto *refresh = box.view.engine()->singletonInstance<DataRefresh *>(
        qmlTypeId("VormelPerlane.Store", 1, 0, "DataRefresh"));
    QSignalSpy finished(refresh, &DataRefresh::finished);
    // Publishes `version`, types one of its names up to the letter before its
    // place and refreshes; `after` is then that name up to its place.
    const auto refreshTo = [&](int version, int pick, QString *before, QString *after) {
        QFile data(server.folder() + "/data.json");
        if (!data.open(QIODevice::WriteOnly) ||
            data.write(syntheticAnswer(rows, version, &names)) < 0)
            return false;
        data.close();
        const QString name = names.at((pick * 7919) % names.size());
        // A name typed as read from a card, up to its place: the keystroke is
        // the place's last letter, and some forty rows match.
        *after = name.left(name.lastIndexOf(QLatin1Char(' ')));
        *before = after->left(after->size() - 1);
        box.type(QString());
        box.type(*before);
        finished.clear();
        refresh->fetch(server.baseUrl() + "/m/vormelperlane");
        return QTest::qWaitFor([&] { return !finished.isEmpty(); }, 120000) &&
               finished.first().first().toString() == QLatin1String("applied");
    };
    Samples first, again, reread;
    QString before, after;
    for (int round = 0; round < rounds; ++round) {
        if (!refreshTo(101 + round, round, &before, &after)) {
            std::fprintf(stderr, "the refresh did not apply\n");
            return 1;
        }
        first.push_back(box.type(after));
        box.type(before);
        again.push_back(box.type(after));
    }
    // As before the refresh built the index: its offer withdrawn, the
    // keystroke reads and folds every row itself. Measured after the rounds
    // above, whose figures it would otherwise sway (its index is allocated
    // and freed on the window's thread's heap).
    for (int round = 0; round < rounds; ++round) {
        if (!refreshTo(101 + rounds + round, round, &before, &after) ||
            !IndexHandOver::take(box.storeFile())) {
            std::fprintf(stderr, "the refresh did not apply or offered no index\n");
            return 1;
        }
        reread.push_back(box.type(after));
    }
    const auto row = [&](const char *what, const Samples &samples) {
        std::printf("| %s | %d | last letter of a name's place | %zu | %.3f | %.3f | %.3f | %.3f "
                    "| %.3f | %.1fx |\n",
                    what, rows, samples.size(), percentile(samples, 0.5), percentile(samples, 0.95),
                    percentile(samples, 1.0), percentile(again, 0.5), percentile(again, 0.95),
                    percentile(again, 0.95) > 0
                        ? percentile(samples, 0.95) / percentile(again, 0.95)
                        : 0.0);
    };
    row("first keystroke after a refresh", first);
    row("the same, index read by the keystroke (as before the hand-over)", reread);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc > 2 && qstrcmp(argv[1], "--after-refresh") == 0)
        return afterRefresh(std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 20);
    return typing(argc > 1 ? std::atoi(argv[1]) : 682);
}
