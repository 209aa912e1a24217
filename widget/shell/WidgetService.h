#pragma once

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QSystemTrayIcon>
#include <QVariant>

class AutorunEntry;
class DraggableQuickView;
class QAction;
class QMenu;
class QNetworkAccessManager;
class QSettings;
class QTimer;
class QWidget;
class WidgetUpdates;

// The shell's controller: owns both widget windows, the tray icon and its
// menu, the settings, the autorun entry and the usage reports, and turns the
// scenes' signals into window operations.
class WidgetService : public QObject
{
    Q_OBJECT
public:
    explicit WidgetService(QObject *parent = nullptr);
    ~WidgetService() override;

    // For tests and the start-up code: what the controller owns.
    DraggableQuickView *mainWindow() const { return mainView; }
    DraggableQuickView *cardWindow() { return ensureCardView(); }
    QSystemTrayIcon *tray() const { return trayIcon; }
    QAction *trayAutorunAction() const { return autorunAction; }
    QSettings *userSettings() const { return settings; }
    AutorunEntry *autorun() const { return autorunEntry; }

    static const QString version;

    // When the widget quits: starts the installer of a downloaded, checked
    // release (Windows); true when it started.
    bool installUpdateAtQuit();

    // False when the main scene could not be loaded (a damaged or incomplete
    // installation); the reasons are logged.
    bool mainSceneLoaded() const;

    // Placement tests against the available area of the window's screen;
    // true when the window must go back to its default place.
    static bool mainWindowOutside(const QPoint &topLeft, const QRect &available);
    static bool cardWindowOutside(const QPoint &topLeft, const QRect &available);
    static QPoint mainWindowDefaultPlace(const QRect &available);
    static QPoint cardWindowDefaultPlace(const QRect &available);

signals:
    void quit();
    void autorunChanged(QVariant value);

public slots:
    void trayActivated(QSystemTrayIcon::ActivationReason reason);
    void openAbout();
    void openCard();
    void closeCard();
    void hide();
    void closeIntent();
    void show();
    void dontAskBeforeQuit(bool value);
    void setAutorun(bool value);
    void increaseNumberOfOpenedMutuelles();
    void sendDataToServer();

private:
    void toggleMainView();
    void initSettings();
    void createTray();
    void createMainView();
    void connectMainScene();
    // The card window, made on first need.
    DraggableQuickView *ensureCardView();
    void finishStartUp();
    void reportFirstFrame();
    void increaseCounter(const QString &key);
    QString installationId() const;
    void sendReport(const QByteArray &body);

    DraggableQuickView *mainView = nullptr;
    DraggableQuickView *cardView = nullptr;
    QSystemTrayIcon *trayIcon = nullptr;
    QWidget *iconWidget = nullptr;
    bool firstShow = true;
    bool firstFrameShown = false;
    bool startUpFinished = false;
    QAction *autorunAction = nullptr;
    QMenu *trayMenu = nullptr;
    QSettings *settings = nullptr;
    AutorunEntry *autorunEntry = nullptr;
    QNetworkAccessManager *networkManager = nullptr;
    QTimer *trackingTimer = nullptr;
    WidgetUpdates *updates = nullptr;
    QMetaObject::Connection firstFrameConnection;
    QByteArray firstReport;
};
