// Data refresh: the time from the store's opening to the end of updateDB when
// the reference server on loopback announces a newer list of N rows; the
// longest frame of an animated window meanwhile (software renderer, frames
// drawn on the window's thread) and the resident memory after the refresh.
//
//   bench_refresh <rows> [runs]

#include "VendorServer.h"
#include "store/DataRefresh.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSqlDatabase>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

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
    StoreRun(const QString &storage, const QString &api)
    {
        engine.setOfflineStoragePath(storage);
        engine.rootContext()->setContextProperty("api_base_url", api);
        QQmlComponent component(&engine, QUrl::fromLocalFile(PERLANE_HARNESS));
        harness.reset(component.create());
    }
    ~StoreRun()
    {
        harness.reset();
        const QString connection =
            QFileInfo(engine.offlineStorageDatabaseFilePath("Mutuelles")).fileName();
        QSqlDatabase::database(connection, false).close();
        QSqlDatabase::removeDatabase(connection);
    }
    QQmlEngine engine;
    std::unique_ptr<QObject> harness;
};

} // namespace

// A window whose content moves at every frame, so that a frame is due every
// 16 ms; records the longest time between two frames.
class Animated
{
public:
    Animated()
    {
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        QQmlComponent component(view.engine());
        component.setData("import QtQuick 2.2\nRectangle { width: 100; height: 100; "
                          "NumberAnimation on rotation { from: 0; to: 360; duration: 1000; "
                          "loops: Animation.Infinite } }",
                          QUrl());
        root.reset(qobject_cast<QQuickItem *>(component.create()));
        root->setParentItem(view.contentItem());
        view.resize(100, 100);
        view.show();
        QObject::connect(&view, &QQuickWindow::frameSwapped, [this] {
            if (clock.isValid())
                longest = std::max(longest, clock.nsecsElapsed() / 1e6);
            clock.start();
        });
    }
    void restart()
    {
        longest = 0;
        clock.invalidate();
    }
    QQuickView view;
    std::unique_ptr<QQuickItem> root;
    QElapsedTimer clock;
    double longest = 0;
};

double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    return 0;
}

int main(int argc, char *argv[])
{
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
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
    std::vector<double> frames;
    Animated window;
    if (!QTest::qWaitForWindowExposed(&window.view)) {
        std::fprintf(stderr, "the animated window was never shown\n");
        return 1;
    }
    for (int run = 0; run < runs; ++run) {
        QDir(storage).removeRecursively();
        {
            StoreRun seeded(storage, QString()); // first start: seed rows only
            QMetaObject::invokeMethod(seeded.harness.get(), "init");
        }
        StoreRun store(storage, server.baseUrl());
        QTest::qWait(200);
        window.restart();
        QElapsedTimer timer;
        timer.start();
        QMetaObject::invokeMethod(store.harness.get(), "init");
        if (!QTest::qWaitFor([&] { return store.harness->property("callbacks").toInt() == 1; },
                             60000)) {
            std::fprintf(stderr, "no answer from the refresh\n");
            return 1;
        }
        times.push_back(timer.nsecsElapsed() / 1e6);
        QTest::qWait(100); // the frame after the refresh ends closes the last interval
        frames.push_back(window.longest);
        QVariant result;
        QMetaObject::invokeMethod(store.harness.get(), "execute", Q_RETURN_ARG(QVariant, result),
                                  Q_ARG(QVariant, "SELECT count(*) AS n FROM `Mutuelles`"),
                                  Q_ARG(QVariant, QVariantList()));
        Q_UNUSED(result)
    }
    std::sort(times.begin(), times.end());
    std::printf("| refresh | %d | %zu | %.1f | %.1f | %.1f | %.1f | %.1f |\n", rows, times.size(),
                times[times.size() / 2], times.front(), times.back(),
                *std::max_element(frames.begin(), frames.end()), residentMiB());
    return 0;
}
