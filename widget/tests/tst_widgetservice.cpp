#include "shell/AutorunEntry.h"
#include "shell/DraggableQuickView.h"
#include "shell/WidgetService.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QQmlEngine>
#include <QQuickItem>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUuid>
#include <functional>
#include <memory>

namespace {

QString configHome()
{
    return qEnvironmentVariable("XDG_CONFIG_HOME");
}

QSettings widgetSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, "Vormel Perlane", "Quorvex");
}

QSettings siblingSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, "Vormel Celadis", "Quorvex");
}

QVariant stored(const QString &key)
{
    return widgetSettings().value(key);
}

QSize availableSize()
{
    return QGuiApplication::primaryScreen()->availableSize();
}

} // namespace

class TestWidgetService : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<WidgetService> widget;

    void start()
    {
        widget.reset();
        widget = std::make_unique<WidgetService>();
    }

    // Runs `answer` on the next modal dialog as soon as it is shown.
    void whenDialogShows(std::function<void(QMessageBox *)> answer)
    {
        auto *poll = new QTimer(this);
        poll->setInterval(10);
        connect(poll, &QTimer::timeout, this, [poll, answer] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            poll->stop();
            poll->deleteLater();
            answer(box);
        });
        poll->start();
    }

    QObject *mainRoot() const { return widget->mainWindow()->rootObject(); }

private slots:
    void init()
    {
        // Never an empty name: QDir("") is the working folder.
        if (!configHome().isEmpty())
            QDir(configHome()).removeRecursively();
#ifdef Q_OS_WIN
        // Windows keeps the settings and the autorun value in the registry.
        widgetSettings().clear();
        siblingSettings().clear();
        QSettings("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                  QSettings::NativeFormat)
            .remove("VormelPerlane");
#endif
    }

    void cleanup()
    {
        widget.reset();
    }

    void firstStart_data()
    {
        QTest::addColumn<QVariant>("siblingUuid");
        QTest::newRow("no sibling") << QVariant();
        QTest::newRow("sibling uuid")
            << QVariant::fromValue(QUuid("{11111111-2222-4333-8444-555555555555}"));
        QTest::newRow("sibling text without braces")
            << QVariant(QStringLiteral("abcdef12-3456-4789-8abc-def012345678"));
    }

    void firstStart()
    {
        QFETCH(QVariant, siblingUuid);
        if (siblingUuid.isValid())
            siblingSettings().setValue("Uuid", siblingUuid);
        QFile siblingFile(siblingSettings().fileName());
        const QByteArray siblingBefore =
            siblingFile.open(QIODevice::ReadOnly) ? siblingFile.readAll() : QByteArray();
        siblingFile.close();

        start();
        const QVariant uuid = stored("Uuid");
        if (siblingUuid.isValid()) {
            QCOMPARE(uuid.toString(), siblingUuid.toString());
        } else {
            QCOMPARE(uuid.userType(), qMetaTypeId<QUuid>());
            QVERIFY(!uuid.value<QUuid>().isNull());
            QCOMPARE(uuid.toString().size(), 38);
        }
        QVERIFY(widget->autorun()->isEnabled());
        QVERIFY(widget->trayAutorunAction()->isChecked());
        QCOMPARE(stored("LaunchCounter").toInt(), 1);
        QVERIFY(!stored("ShowMainViewCounter").isValid());
        QCOMPARE(stored("OSType").toString(), QSysInfo::productType());
        QCOMPARE(stored("OSVersionReadable").toString(), QSysInfo::prettyProductName());
        QVERIFY(siblingFile.open(QIODevice::ReadOnly) || siblingBefore.isEmpty());
        QCOMPARE(siblingFile.readAll(), siblingBefore);
    }

    void laterStartsKeepIdentityAndAutorunChoice()
    {
        start();
        const QVariant uuid = stored("Uuid");
        widget->setAutorun(false);
        start();
        QCOMPARE(stored("Uuid"), uuid);
        QCOMPARE(stored("LaunchCounter").toInt(), 2);
        QVERIFY(!widget->autorun()->isEnabled());

        // Losing only the identifier makes the next start a first start again.
        widget.reset();
        widgetSettings().remove("Uuid");
        start();
        QVERIFY(stored("Uuid").isValid());
        QVERIFY(stored("Uuid") != uuid);
        QVERIFY(widget->autorun()->isEnabled());
        QCOMPARE(stored("LaunchCounter").toInt(), 3);
    }

    void counterWithJunkTextRestartsAtOne()
    {
        widgetSettings().setValue("Uuid", QVariant::fromValue(QUuid::createUuid()));
        widgetSettings().setValue("LaunchCounter", "beaucoup");
        start();
        QCOMPARE(stored("LaunchCounter").toInt(), 1);
        QVERIFY(!widget->autorun()->isEnabled()); // not a first start
    }

    void junkSettingsFileStillStarts()
    {
#ifdef Q_OS_WIN
        // The settings are registry values here: values of the wrong kind stand in for junk.
        widgetSettings().setValue("LaunchCounter", QByteArray("\x00\xff[[[=", 6));
        widgetSettings().setValue("Uuid", QStringLiteral("zz"));
        widgetSettings().setValue("DontAskBeforeQuit", QVariant::fromValue(QSize(1, 2)));
        start();
        QCOMPARE(stored("LaunchCounter").toInt(), 1);
        QVERIFY(widget->mainWindow()->rootObject());
        widget->show();
        QVERIFY(widget->mainWindow()->isVisible());
        return;
#endif
        const QString path = widgetSettings().fileName();
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile junk(path);
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray("\x00\xff[[[=\n==\x01LaunchCounter=zz\n", 28));
        junk.close();
        start();
        QVERIFY(widget->mainWindow()->rootObject());
        widget->show();
        QVERIFY(widget->mainWindow()->isVisible());
    }

    void placementRules_data()
    {
        QTest::addColumn<QPoint>("topLeft");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<bool>("mainOutside");
        QTest::addColumn<bool>("cardOutside");
        const QRect screen(0, 0, 1920, 1040);
        QTest::newRow("inside") << QPoint(100, 100) << screen << false << false;
        QTest::newRow("main last column on the edge") << QPoint(1646, 10) << screen << true << true;
        QTest::newRow("main last column one inside") << QPoint(1645, 10) << screen << false << true;
        QTest::newRow("main header row below") << QPoint(10, 991) << screen << true << true;
        QTest::newRow("main header row just inside") << QPoint(10, 990) << screen << false << true;
        QTest::newRow("left of the screen") << QPoint(-1, 10) << screen << true << true;
        QTest::newRow("above the screen") << QPoint(10, -1) << screen << true << true;
        QTest::newRow("card last column on the edge")
            << QPoint(1244, 10) << screen << false << true;
        QTest::newRow("card last row on the edge") << QPoint(10, 396) << screen << false << true;
        QTest::newRow("narrow screen") << QPoint(0, 0) << QRect(0, 0, 676, 800) << false << true;

        // A second screen right of a 1920-pixel one, its area below a 30-pixel panel.
        const QRect second(1920, 30, 1280, 994);
        QTest::newRow("second screen: inside") << QPoint(2500, 300) << second << false << false;
        QTest::newRow("second screen: main last column one inside")
            << QPoint(1920 + 1280 - 275, 30) << second << false << true;
        QTest::newRow("second screen: main last column on the edge")
            << QPoint(1920 + 1280 - 274, 30) << second << true << true;
        QTest::newRow("second screen: on the first screen")
            << QPoint(1919, 300) << second << true << true;
        QTest::newRow("second screen: under its panel")
            << QPoint(2500, 29) << second << true << true;
        QTest::newRow("left screen at negative x")
            << QPoint(-1280, 0) << QRect(-1280, 0, 1280, 1024) << false << false;
    }

    void placementRules()
    {
        QFETCH(QPoint, topLeft);
        QFETCH(QRect, available);
        QFETCH(bool, mainOutside);
        QFETCH(bool, cardOutside);
        QCOMPARE(WidgetService::mainWindowOutside(topLeft, available), mainOutside);
        QCOMPARE(WidgetService::cardWindowOutside(topLeft, available), cardOutside);
    }

    void defaultPlaces_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QPoint>("main");
        QTest::addColumn<QPoint>("card");
        QTest::newRow("one screen: W - 285 and W - 972")
            << QRect(0, 0, 1920, 1040) << QPoint(1635, 10) << QPoint(948, 10);
        // The card does not fit beside the main window: it keeps to the screen.
        QTest::newRow("narrow screen") << QRect(0, 0, 676, 800) << QPoint(391, 10) << QPoint(0, 10);
        // 1920 x 1080 at 200 %, a taskbar below: the card is taller than the area.
        QTest::newRow("scaled screen smaller than the card")
            << QRect(0, 0, 960, 520) << QPoint(675, 10) << QPoint(0, 0);
        QTest::newRow("second screen, below a panel")
            << QRect(1920, 30, 1280, 994) << QPoint(2915, 40) << QPoint(2228, 40);
    }

    void defaultPlaces()
    {
        QFETCH(QRect, available);
        QFETCH(QPoint, main);
        QFETCH(QPoint, card);
        QCOMPARE(WidgetService::mainWindowDefaultPlace(available), main);
        QCOMPARE(WidgetService::cardWindowDefaultPlace(available), card);
    }

    void showPlacesTheWindowAndCounts()
    {
        start();
        const QSize screen = availableSize();
        const QPoint home(screen.width() - 285, 10);
        widget->mainWindow()->setPosition(100, 100); // would pass the test: first show still moves
        widget->show();
        QTRY_COMPARE(widget->mainWindow()->position(), home);
        QCOMPARE(widget->mainWindow()->size(), QSize(275, 100));
        QCOMPARE(stored("ShowMainViewCounter").toInt(), 1);

        widget->mainWindow()->setPosition(screen.width() - 275, 10); // x + 274 = W - 1
        QTRY_COMPARE(widget->mainWindow()->position().x(), screen.width() - 275);
        widget->show();
        QTest::qWait(50);
        QCOMPARE(widget->mainWindow()->position(), QPoint(screen.width() - 275, 10));

        widget->mainWindow()->setPosition(screen.width() - 274, 10); // x + 274 = W
        QTRY_COMPARE(widget->mainWindow()->position().x(), screen.width() - 274);
        widget->show();
        QTRY_COMPARE(widget->mainWindow()->position(), home);
        QCOMPARE(stored("ShowMainViewCounter").toInt(), 3);
    }

    void shownWidgetTakesTheKeyboardInItsSearchField()
    {
        start();
        widget->show();
        auto *field = widget->mainWindow()->rootObject()->findChild<QQuickItem *>("textSearch");
        QVERIFY(field);
        QTRY_VERIFY(field->hasActiveFocus());
        QTRY_COMPARE(QGuiApplication::focusWindow(), widget->mainWindow());

        // The keyboard went elsewhere in the scene, then the widget was hidden: shown
        // again by the user (tray click, a later start), the field has it back.
        QQuickItem elsewhere(widget->mainWindow()->contentItem());
        elsewhere.forceActiveFocus();
        QVERIFY(!field->hasActiveFocus());
        widget->hide();
        QTRY_VERIFY(!widget->mainWindow()->isVisible());
        widget->show();
        QTRY_VERIFY(field->hasActiveFocus());
        QTRY_COMPARE(QGuiApplication::focusWindow(), widget->mainWindow());
    }

    void windowsAreIndependent()
    {
        start();
        widget->show();
        widget->openCard();
        QVERIFY(widget->cardWindow()->isVisible());
        QCOMPARE(widget->cardWindow()->size(), QSize(677, 645));
        QCOMPARE(stored("ShowCardViewCounter").toInt(), 1);
        widget->hide();
        QVERIFY(!widget->mainWindow()->isVisible());
        QVERIFY(widget->cardWindow()->isVisible());
        widget->show();
        widget->closeCard();
        QVERIFY(widget->mainWindow()->isVisible());
        QVERIFY(!widget->cardWindow()->isVisible());
    }

    void trayClickTogglesTheWidget()
    {
        start();
        widget->openCard();
        widget->trayActivated(QSystemTrayIcon::Trigger);
        QVERIFY(widget->mainWindow()->isVisible());
        QVERIFY(!widget->cardWindow()->isVisible());
        QCOMPARE(stored("ShowMainViewCounter").toInt(), 1);

        widget->trayActivated(QSystemTrayIcon::Context);
        widget->trayActivated(QSystemTrayIcon::MiddleClick);
        QVERIFY(widget->mainWindow()->isVisible());

        widget->openCard();
        widget->trayActivated(QSystemTrayIcon::DoubleClick);
        QVERIFY(!widget->mainWindow()->isVisible());
        QVERIFY(!widget->cardWindow()->isVisible());
        QCOMPARE(stored("ShowMainViewCounter").toInt(), 1);
    }

    void autorunMarksStayInStepWithoutLoops()
    {
        start();
        QVERIFY(widget->autorun()->isEnabled());
        QSignalSpy changed(widget.get(), &WidgetService::autorunChanged);
        QSignalSpy sceneAutorun(mainRoot(), SIGNAL(autorun(bool)));

        // Unticked in the scene's menu: entry removed, tray mark cleared.
        QMetaObject::invokeMethod(mainRoot(), "setAutorun", Q_ARG(QVariant, QVariant(false)));
        QVERIFY(!widget->autorun()->isEnabled());
        QVERIFY(!widget->trayAutorunAction()->isChecked());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(sceneAutorun.count(), 1);

        // Ticked in the tray menu: entry written, scene mark set.
        widget->trayAutorunAction()->setChecked(true);
        QVERIFY(widget->autorun()->isEnabled());
        QCOMPARE(changed.count(), 2);
        QCOMPARE(changed.last().at(0).value<QVariant>().toBool(), true);
        QCOMPARE(sceneAutorun.count(), 2);
        QCOMPARE(sceneAutorun.last().at(0).toBool(), true);

        widget->setAutorun(true); // already on: nothing happens
        QCOMPARE(changed.count(), 2);
        QCOMPARE(sceneAutorun.count(), 2);
    }

    void closeConfirmation_data()
    {
        QTest::addColumn<bool>("tick");
        QTest::addColumn<bool>("untick");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("quits");
        QTest::addColumn<QVariant>("storedChoice");
        QTest::addColumn<bool>("nextAsks");
        const QVariant none;
        QTest::newRow("cancel") << false << false << int(QMessageBox::Cancel) << false << none
                                << true;
        QTest::newRow("ok") << false << false << int(QMessageBox::Ok) << true << none << true;
        QTest::newRow("enter cancels")
            << false << false << int(Qt::Key_Return) << false << none << true;
        QTest::newRow("tick then cancel")
            << true << false << int(QMessageBox::Cancel) << false << QVariant(true) << false;
        QTest::newRow("tick, untick, cancel")
            << true << true << int(QMessageBox::Cancel) << false << QVariant(false) << true;
    }

    void closeConfirmation()
    {
        QFETCH(bool, tick);
        QFETCH(bool, untick);
        QFETCH(int, answer);
        QFETCH(bool, quits);
        QFETCH(QVariant, storedChoice);
        QFETCH(bool, nextAsks);
        start();
        QSignalSpy quit(widget.get(), &WidgetService::quit);

        QString shownText;
        whenDialogShows([&](QMessageBox *box) {
            shownText = box->text() + "|" + box->informativeText() + "|" + box->checkBox()->text();
            QCOMPARE(box->defaultButton(), box->button(QMessageBox::Cancel));
            if (tick)
                box->checkBox()->click();
            if (untick)
                box->checkBox()->click();
            if (answer == Qt::Key_Return)
                QTest::keyClick(box, Qt::Key_Return);
            else
                box->button(QMessageBox::StandardButton(answer))->click();
        });
        widget->closeIntent();
        QCOMPARE(shownText, QStringLiteral("Fermeture de Perlane|Etes-vous sur de vouloir fermer "
                                           "le widget Perlane ?|Ne plus me demander"));
        QCOMPARE(quit.count(), quits ? 1 : 0);
        QCOMPARE(stored("DontAskBeforeQuit"),
                 storedChoice.isValid() ? QVariant(storedChoice.toBool() ? "true" : "false")
                                        : QVariant());

        bool asked = false;
        if (nextAsks)
            whenDialogShows([&](QMessageBox *box) {
                asked = true;
                box->button(QMessageBox::Cancel)->click();
            });
        quit.clear();
        widget->closeIntent();
        QCOMPARE(asked, nextAsks);
        QCOMPARE(quit.count(), nextAsks ? 0 : 1);
    }

    void aboutShowsTheShortIdentifier_data()
    {
        QTest::addColumn<QVariant>("uuid");
        QTest::addColumn<QString>("shortId");
        QTest::newRow("uuid value")
            << QVariant::fromValue(QUuid("{0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9}")) << "0a1b2c3d";
        QTest::newRow("sibling text without braces")
            << QVariant(QStringLiteral("abcdef12-3456-4789-8abc-def012345678")) << "abcdef12";
        QTest::newRow("text without hyphen") << QVariant(QStringLiteral("{plain}")) << "plain";
    }

    void aboutShowsTheShortIdentifier()
    {
        QFETCH(QVariant, uuid);
        QFETCH(QString, shortId);
        widgetSettings().setValue("Uuid", uuid);
        start();
        QString title;
        QString text;
        whenDialogShows([&](QMessageBox *box) {
            title = box->windowTitle();
            text = box->text();
            box->accept();
        });
        widget->openAbout();
        QCOMPARE(title, QStringLiteral("Vormel Perlane"));
        QVERIFY2(text.startsWith(
                     QStringLiteral("<h3>Vormel Perlane</h3><p>Version 2.0.0.1.48ae6ed - <em>") +
                     shortId + "</em></p><p>"),
                 qPrintable(text));
        QVERIFY(!widget->mainWindow()->isVisible());
    }

    void firstFrameIsReportedOnce()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("perlane.startup.debug=true"));
        int reports = 0;
        static int *counter = nullptr;
        counter = &reports;
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &, const QString &message) {
                if (message == QLatin1String("First frame shown"))
                    ++*counter;
            });
        start();
        widget->show();
        // Frames swapped on the render thread queue up before they are handled.
        for (int i = 0; i < 20; ++i) {
            widget->mainWindow()->update();
            QTest::qWait(5);
        }
        QTRY_COMPARE(reports, 1);
        QTest::qWait(100);
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
        QCOMPARE(reports, 1);
    }

    void sceneSignalsReachTheController()
    {
        start();
        widget->show();
        QSignalSpy quit(widget.get(), &WidgetService::quit);
        QMetaObject::invokeMethod(mainRoot(), "openCard");
        QVERIFY(widget->cardWindow()->isVisible());
        QMetaObject::invokeMethod(widget->cardWindow()->rootObject(), "closeCard");
        QVERIFY(!widget->cardWindow()->isVisible());
        QMetaObject::invokeMethod(mainRoot(), "mutuelleOpened");
        QMetaObject::invokeMethod(mainRoot(), "mutuelleOpened");
        QCOMPARE(stored("MutuelleFileOpenedCounter").toInt(), 2);
        QMetaObject::invokeMethod(mainRoot(), "hide");
        QVERIFY(!widget->mainWindow()->isVisible());
        QMetaObject::invokeMethod(mainRoot(), "enableDragging");
        QVERIFY(widget->mainWindow()->isDraggingEnabled());

        emit widget->mainWindow()->engine()->quit(); // no confirmation on this path
        QCOMPARE(quit.count(), 1);
    }
};

QTEST_MAIN(TestWidgetService)
#include "tst_widgetservice.moc"
