// Data refresh: the time from the store's opening to the end of updateDB when
// the reference server on loopback announces a newer list of N rows.
//
//   bench_refresh <rows> [runs]

#include "VendorServer.h"
#include "store/DataRefresh.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSqlDatabase>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Builds the body the reference server will announce: list version 22 and `rows` made-up insurers.
// Treatments cycle through 0, 1 and 2, so five rows get 0, 1, 2, 0, 1.
QByteArray answer(int rows)
{
    QJsonArray data;
    for (int i = 0; i < rows; ++i)
        data.append(QJsonObject{{"name", QStringLiteral("Mutuelle Nouvelle %1").arg(i)},
                                {"phone", ""},
                                {"logo", "nothing.jpg"},
                                {"treatment", i % 3}});
    return QJsonDocument(QJsonObject{{"result", QJsonObject{{"data_version", 22}, {"data", data}}}})
        .toJson(QJsonDocument::Compact);
}

// One run of the store module: an engine on the storage folder.
struct StoreRun
{
    // The storage path and `api_base_url` are set before the component is created, so the harness
    // finds both from its first evaluation on.
    StoreRun(const QString &storage, const QString &api)
    {
        engine.setOfflineStoragePath(storage);
        engine.rootContext()->setContextProperty("api_base_url", api);
        QQmlComponent component(&engine, QUrl::fromLocalFile(PERLANE_HARNESS));
        harness.reset(component.create());
    }
    ~StoreRun()
    {
        // The harness is destroyed first, while the engine that made it still exists.
        harness.reset();
        // The connection goes by the file name of the engine's "Mutuelles" database path, without
        // its folder.
        const QString connection =
            QFileInfo(engine.offlineStorageDatabaseFilePath("Mutuelles")).fileName();
        // `false` keeps the lookup from opening the database again. The temporary handle ends with
        // this statement, so removeDatabase does not find it in use.
        QSqlDatabase::database(connection, false).close();
        QSqlDatabase::removeDatabase(connection);
    }
    QQmlEngine engine;
    std::unique_ptr<QObject> harness;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    DataRefresh::registerQmlType();
    const int rows = argc > 1 ? std::atoi(argv[1]) : 682;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;

    VendorServer server;
    server.setDataAnswer(answer(rows));
    if (!server.start()) {
        std::fprintf(stderr, "the reference server did not start\n");
        return 1;
    }
    const QString storage = server.folder() + "/storage";
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        // Each run starts from an empty folder; otherwise the second run would find the list the
        // first one stored.
        QDir(storage).removeRecursively();
        {
            StoreRun seeded(storage, QString()); // first start: seed rows only
            QMetaObject::invokeMethod(seeded.harness.get(), "init");
        }
        // The seeding engine is gone by now, its connection closed. Engine and harness are built
        // before the timer starts, so only `init` and the refresh are timed.
        StoreRun store(storage, server.baseUrl());
        QElapsedTimer timer;
        timer.start();
        QMetaObject::invokeMethod(store.harness.get(), "init");
        // qWaitFor keeps the event loop turning, which the refresh needs to progress. After 60
        // seconds the whole benchmark gives up with exit code 1.
        if (!QTest::qWaitFor([&] { return store.harness->property("callbacks").toInt() == 1; },
                             60000)) {
            std::fprintf(stderr, "no answer from the refresh\n");
            return 1;
        }
        // Nanoseconds to milliseconds: 1,500,000 becomes 1.5. The count query below runs after
        // this reading and is not timed.
        times.push_back(timer.nsecsElapsed() / 1e6);
        QVariant result;
        QMetaObject::invokeMethod(store.harness.get(), "execute", Q_RETURN_ARG(QVariant, result),
                                  Q_ARG(QVariant, "SELECT count(*) AS n FROM `Mutuelles`"),
                                  Q_ARG(QVariant, QVariantList()));
        Q_UNUSED(result)
    }
    std::sort(times.begin(), times.end());
    // After the row and run counts come the middle, shortest and longest times. Three sorted runs
    // give index 1 as the middle; four give index 2, the upper of the two middle ones.
    std::printf("| refresh | %d | %zu | %.1f | %.1f | %.1f |\n", rows, times.size(),
                times[times.size() / 2], times.front(), times.back());
    return 0;
}
