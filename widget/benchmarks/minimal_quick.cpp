// The floor for start-up: a minimal Qt Quick program of the same build, one
// window and one text, that says when its first frame is on screen.
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QGuiApplication app(argc, argv);
    QQuickView view;
    view.setSource(QUrl("qrc:/benchmarks/Minimal.qml"));
    bool reported = false;
    QObject::connect(&view, &QQuickWindow::frameSwapped, [&reported] {
        if (!reported)
            std::fprintf(stderr, "First frame shown\n");
        reported = true;
    });
    view.show();
    return app.exec();
}
