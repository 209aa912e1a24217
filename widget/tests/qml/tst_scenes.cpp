#include "search/SuggestionModel.h"
#include "store/DataRefresh.h"
#include "store/RefreshWriter.h"
#include "store/StoreFile.h"

#include <QDir>
#include <QImage>
#include <QJSValue>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QStringList>
#include <QtQuickTest>

// Stands in for the logo provider: answers a white picture for every id and
// keeps the ids asked for, so that tests can see what the scenes request.
class RecordingLogoProvider : public QQuickImageProvider
{
public:
    RecordingLogoProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override
    {
        {
            QMutexLocker locker(&s_mutex);
            s_requests.append(id);
        }
        const QSize imageSize = requestedSize.isValid() ? requestedSize : QSize(16, 16);
        QImage image(imageSize, QImage::Format_ARGB32);
        image.fill(Qt::white);
        if (size)
            *size = imageSize;
        return image;
    }

    static QStringList requests()
    {
        QMutexLocker locker(&s_mutex);
        return s_requests;
    }

    static void clear()
    {
        QMutexLocker locker(&s_mutex);
        s_requests.clear();
    }

private:
    static QMutex s_mutex;
    static QStringList s_requests;
};

QMutex RecordingLogoProvider::s_mutex;
QStringList RecordingLogoProvider::s_requests;

// Lets the QML tests read and reset what the logo provider was asked for.
class LogoRequests : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE QStringList ids() const { return RecordingLogoProvider::requests(); }
    Q_INVOKABLE void clear() { RecordingLogoProvider::clear(); }
};

// Lets the QML tests replace the store's rows with an answer as the data
// refresh would, through the refresh's own writer, without a server.
class StoreWriter : public QObject
{
    Q_OBJECT
public:
    explicit StoreWriter(QQmlEngine *engine) : QObject(engine), engine(engine) {}

    Q_INVOKABLE QString apply(const QString &answer)
    {
        RefreshWriter writer(QStringLiteral("perlane-test-writer"));
        RefreshWriter::Outcome outcome = RefreshWriter::Refused;
        connect(&writer, &RefreshWriter::done, this,
                [&outcome](RefreshWriter::Outcome done) { outcome = done; });
        writer.apply(StoreFile::moduleFile(engine), answer.toUtf8(), QString(),
                     RefreshValidators());
        return outcome == RefreshWriter::Applied     ? QStringLiteral("applied")
               : outcome == RefreshWriter::Unchanged ? QStringLiteral("unchanged")
                                                     : QStringLiteral("failed");
    }

private:
    QQmlEngine *engine;
};

class Setup : public QObject
{
    Q_OBJECT
public slots:
    // Gives each test file's engine what the shell gives the main view, with
    // the local store in a folder of its own.
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        static int engineCount = 0;
        SuggestionModel::registerQmlType();
        DataRefresh::registerQmlType();
        const QString storage = QDir(qEnvironmentVariable("PERLANE_TEST_ROOT"))
                                    .filePath(QStringLiteral("storage-%1").arg(++engineCount));
        QDir().mkpath(storage);
        engine->setOfflineStoragePath(storage);
        engine->rootContext()->setContextProperty(QStringLiteral("point_factor"), 1);
        engine->rootContext()->setContextProperty(QStringLiteral("api_base_url"),
                                                  QStringLiteral("http://127.0.0.1:9"));
        engine->rootContext()->setContextProperty(QStringLiteral("logoRequests"),
                                                  new LogoRequests(engine));
        engine->rootContext()->setContextProperty(QStringLiteral("storeWriter"),
                                                  new StoreWriter(engine));
        engine->addImageProvider(QStringLiteral("logos"), new RecordingLogoProvider);
    }
};

QUICK_TEST_MAIN_WITH_SETUP(scenes, Setup)

#include "tst_scenes.moc"
