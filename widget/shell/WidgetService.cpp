#include "shell/WidgetService.h"

#include "logos/LogoImageProvider.h"
#include "net/BoundedDownload.h"
#include "search/SuggestionModel.h"
#include "shell/ApiServer.h"
#include "shell/AutorunEntry.h"
#include "shell/BuildVersion.h"
#include "shell/DraggableQuickView.h"
#include "shell/ProxyPolicy.h"
#include "shell/StoreRecovery.h"
#include "shell/UsageReport.h"
#include "shell/WidgetUpdates.h"
#include "store/DataRefresh.h"

#include <QAction>
#include <QCheckBox>
#include <QIcon>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QScreen>
#include <QSettings>
#include <QSysInfo>
#include <QTimer>
#include <QUuid>
#include <QWidget>

Q_LOGGING_CATEGORY(lcShell, "perlane.shell")
Q_LOGGING_CATEGORY(lcStartup, "perlane.startup", QtWarningMsg)

namespace {

const QString trayPicture = QStringLiteral(":/images/tray.png");
const QString mainScene = QStringLiteral("qrc:///qml/main.qml");
const QString cardScene = QStringLiteral("qrc:///qml/CardPopup.qml");
const int trackingIntervalMs = 24 * 60 * 60 * 1000;
const int confirmationIconSize = 64;

// Window extents used by the placement tests: the right-most column and the
// row below the header that must stay on the available area.
const int mainWindowLastColumn = 274;
const int mainWindowHeaderRow = 49;
const int mainWindowRightGap = 285;
const int cardWindowLastColumn = 676;
const int cardWindowLastRow = 644;
const int cardWindowRightGap = 972;
const int windowTopGap = 10;

bool outside(const QPoint &topLeft, const QRect &available, int lastColumn, int lastRow)
{
    return topLeft.x() < available.left() || topLeft.x() + lastColumn > available.right() ||
           topLeft.y() < available.top() || topLeft.y() + lastRow > available.bottom();
}

// Moves a window's top-left corner so that the window stays on the available
// area (a scaled or narrow screen); one larger than the area keeps its top-left
// corner on it.
QPoint keptInside(QPoint topLeft, const QRect &available, int lastColumn, int lastRow)
{
    topLeft.setX(qMax(available.left(), qMin(topLeft.x(), available.right() - lastColumn)));
    topLeft.setY(qMax(available.top(), qMin(topLeft.y(), available.bottom() - lastRow)));
    return topLeft;
}

// The available area of the screen the window is on, origin included, so that
// a widget moved to another screen is placed there and not sent back.
QRect availableArea(const QWindow *window)
{
    const QScreen *screen = window->screen();
    return screen ? screen->availableGeometry() : QRect();
}

void loadScene(DraggableQuickView *view, const QString &source)
{
    // The scenes' requests (the data refresh) go through managers that note a
    // proxy asking for credentials; the factory outlives every engine.
    static ProxyPolicy networkPolicy;
    view->engine()->setNetworkAccessManagerFactory(&networkPolicy);
    view->rootContext()->setContextProperty(QStringLiteral("point_factor"), QVariant(int(1)));
    view->rootContext()->setContextProperty(QStringLiteral("api_base_url"),
                                            ApiServer::baseUrl().toString(QUrl::FullyEncoded));
    view->setSource(QUrl(source, QUrl::TolerantMode));
    if (view->status() == QQuickView::Error) {
        QStringList reasons;
        const QList<QQmlError> errors = view->errors();
        for (const QQmlError &error : errors)
            reasons << error.toString();
        qCCritical(lcShell).noquote()
            << "Scene failed to load:" << source << "-" << reasons.join(QStringLiteral("; "));
    }
    view->setColor(Qt::transparent);
}

#ifdef Q_OS_WIN
bool registryKeyHasChild(const QString &key, const QString &child)
{
    return QSettings(key, QSettings::NativeFormat)
        .childGroups()
        .contains(child, Qt::CaseInsensitive);
}
#endif

// The sibling product's installation identifier, if it has one. On Windows,
// opening settings creates their registry key: a sibling that is not there is
// not opened, so that nothing is written to its branch.
QVariant readSiblingUuid()
{
#ifdef Q_OS_WIN
    if (!registryKeyHasChild(QStringLiteral("HKEY_CURRENT_USER\\Software"),
                             QStringLiteral("Vormel Celadis")) ||
        !registryKeyHasChild(QStringLiteral("HKEY_CURRENT_USER\\Software\\Vormel Celadis"),
                             QStringLiteral("Quorvex")))
        return QVariant();
#endif
    const QSettings sibling(QSettings::NativeFormat, QSettings::UserScope,
                            QStringLiteral("Vormel Celadis"), QStringLiteral("Quorvex"));
    return sibling.value(QStringLiteral("Uuid"));
}

} // namespace

// The build's version and the revision that the About box has always named.
const QString WidgetService::version =
    QLatin1String(BuildVersion::number) + QStringLiteral(".48ae6ed");

WidgetService::WidgetService(QObject *parent) : QObject(parent)
{
    networkManager = new QNetworkAccessManager(this);
    ProxyPolicy::watch(networkManager);
    autorunEntry = new AutorunEntry;
    initSettings();
    createTray();
    createMainView();
    // Without its scene the widget has nothing to show: the program tells the
    // user and ends (mainSceneLoaded()).
    if (!mainSceneLoaded())
        return;
    connectMainScene();

    updates = new WidgetUpdates(networkManager, installationId(), this);
    trackingTimer = new QTimer;
    trackingTimer->setInterval(trackingIntervalMs);
    connect(trackingTimer, &QTimer::timeout, this, &WidgetService::sendDataToServer);
    trackingTimer->start();
    // The first usage report holds the counters as they are once the
    // controller is made, before the widget is first shown; it is only sent
    // later. The card window and that report are not needed to draw the
    // widget: they follow its first frame, or come at once when it starts hidden.
    firstReport = UsageReport::body(*settings);
    QTimer::singleShot(0, this, [this] {
        if (!mainView->isVisible() || firstFrameShown)
            finishStartUp();
    });
}

bool WidgetService::mainSceneLoaded() const
{
    return mainView->status() == QQuickView::Ready && mainView->rootObject();
}

void WidgetService::finishStartUp()
{
    if (startUpFinished)
        return;
    startUpFinished = true;
    ensureCardView();
    sendReport(firstReport);
    firstReport.clear();
    updates->startChecks();
}

bool WidgetService::installUpdateAtQuit()
{
    return updates && updates->installAtQuit();
}

// The installation identifier as the usage report writes it.
QString WidgetService::installationId() const
{
    const QVariant uuid = settings->value(QStringLiteral("Uuid"));
    return uuid.userType() == qMetaTypeId<QUuid>() ? uuid.value<QUuid>().toString()
                                                   : uuid.toString();
}

WidgetService::~WidgetService()
{
    trayIcon->hide();
    delete settings;
    delete autorunEntry;
    // Transfers still running end before their manager.
    delete updates;
    qDeleteAll(findChildren<BoundedDownload *>(QString(), Qt::FindDirectChildrenOnly));
    delete networkManager;
    delete trackingTimer;
    delete trayIcon;
    delete trayMenu;
    delete iconWidget;
    delete cardView;
    delete mainView;
}

void WidgetService::initSettings()
{
    settings = new QSettings(QSettings::NativeFormat, QSettings::UserScope,
                             QStringLiteral("Vormel Perlane"), QStringLiteral("Quorvex"));
    if (!settings->value(QStringLiteral("Uuid")).isValid()) {
        const QVariant siblingUuid = readSiblingUuid();
        if (siblingUuid.isValid())
            settings->setValue(QStringLiteral("Uuid"), siblingUuid);
        else
            settings->setValue(QStringLiteral("Uuid"), QVariant::fromValue(QUuid::createUuid()));
        autorunEntry->setEnabled(true);
    }
    settings->setValue(QStringLiteral("OSType"), QSysInfo::productType());
    settings->setValue(QStringLiteral("OSVersion"), QSysInfo::productVersion());
    settings->setValue(QStringLiteral("OSVersionReadable"), QSysInfo::prettyProductName());
    increaseCounter(QStringLiteral("LaunchCounter"));
}

void WidgetService::createTray()
{
    trayIcon = new QSystemTrayIcon(QIcon(trayPicture));
    iconWidget = new QWidget;
    iconWidget->setWindowIcon(QIcon(trayPicture));

    trayMenu = new QMenu;
    autorunAction = trayMenu->addAction(tr("Lancer au démarrage"));
    QAction *aboutAction = trayMenu->addAction(tr("A propos"));
    QAction *quitAction = trayMenu->addAction(tr("Quitter"));
    autorunAction->setCheckable(true);
    autorunAction->setChecked(autorunEntry->isEnabled());
    connect(autorunAction, &QAction::toggled, this, &WidgetService::setAutorun);
    connect(aboutAction, &QAction::triggered, this, &WidgetService::openAbout);
    connect(quitAction, &QAction::triggered, this, &WidgetService::closeIntent);

    trayIcon->setContextMenu(trayMenu);
    trayIcon->show();
    connect(trayIcon, &QSystemTrayIcon::activated, this, &WidgetService::trayActivated);
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        qCWarning(lcShell) << "No system tray available: the widget shows itself at every"
                              " start, at logon too.";
}

void WidgetService::createMainView()
{
    // Both windows need a surface with an alpha channel, so this must come
    // before the first view exists.
    QQuickWindow::setDefaultAlphaBuffer(true);

    SuggestionModel::registerQmlType();
    DataRefresh::registerQmlType();
    mainView = new DraggableQuickView(true);
    mainView->engine()->addImageProvider(QStringLiteral("logos"), new LogoImageProvider);
    StoreRecovery::setAsideIfDamaged(
        mainView->engine()->offlineStorageDatabaseFilePath(QStringLiteral("Mutuelles")));
    loadScene(mainView, mainScene);
    reportFirstFrame();
    connect(mainView->engine(), &QQmlEngine::quit, this, &WidgetService::quit);
}

DraggableQuickView *WidgetService::ensureCardView()
{
    if (cardView)
        return cardView;
    cardView = new DraggableQuickView(false);
    loadScene(cardView, cardScene);
    if (QObject *cardRoot = cardView->rootObject()) {
        connect(cardRoot, SIGNAL(closeCard()), this, SLOT(closeCard()));
        connect(cardRoot, SIGNAL(enableDragging()), cardView, SLOT(enableDragging()));
    }
    return cardView;
}

// Says when the widget is first on screen, for start-up measurements
// (QT_LOGGING_RULES="perlane.startup.debug=true").
void WidgetService::reportFirstFrame()
{
    // Frames may be swapped on the render thread: several of them can be
    // queued before the first is handled here.
    firstFrameConnection = connect(
        mainView, &QQuickWindow::frameSwapped, this,
        [this] {
            if (!firstFrameConnection)
                return;
            disconnect(firstFrameConnection);
            firstFrameConnection = QMetaObject::Connection();
            firstFrameShown = true;
            qCDebug(lcStartup) << "First frame shown";
            finishStartUp();
        },
        Qt::QueuedConnection);
}

void WidgetService::connectMainScene()
{
    QObject *mainRoot = mainView->rootObject();
    if (!mainRoot)
        return;
    connect(mainRoot, SIGNAL(hide()), this, SLOT(hide()));
    connect(mainRoot, SIGNAL(close()), this, SLOT(closeIntent()));
    connect(mainRoot, SIGNAL(openAbout()), this, SLOT(openAbout()));
    connect(mainRoot, SIGNAL(openCard()), this, SLOT(openCard()));
    connect(mainRoot, SIGNAL(enableDragging()), mainView, SLOT(enableDragging()));
    connect(mainRoot, SIGNAL(autorun(bool)), this, SLOT(setAutorun(bool)));
    connect(this, SIGNAL(autorunChanged(QVariant)), mainRoot, SLOT(setAutorun(QVariant)));
    emit autorunChanged(QVariant(autorunEntry->isEnabled()));
    connect(mainRoot, SIGNAL(mutuelleOpened()), this, SLOT(increaseNumberOfOpenedMutuelles()));
}

bool WidgetService::mainWindowOutside(const QPoint &topLeft, const QRect &available)
{
    return outside(topLeft, available, mainWindowLastColumn, mainWindowHeaderRow);
}

bool WidgetService::cardWindowOutside(const QPoint &topLeft, const QRect &available)
{
    return outside(topLeft, available, cardWindowLastColumn, cardWindowLastRow);
}

QPoint WidgetService::mainWindowDefaultPlace(const QRect &available)
{
    return keptInside(available.topLeft() +
                          QPoint(available.width() - mainWindowRightGap, windowTopGap),
                      available, mainWindowLastColumn, mainWindowHeaderRow);
}

QPoint WidgetService::cardWindowDefaultPlace(const QRect &available)
{
    return keptInside(available.topLeft() +
                          QPoint(available.width() - cardWindowRightGap, windowTopGap),
                      available, cardWindowLastColumn, cardWindowLastRow);
}

void WidgetService::show()
{
    increaseCounter(QStringLiteral("ShowMainViewCounter"));
    const QRect available = availableArea(mainView);
    if (firstShow || mainWindowOutside(mainView->geometry().topLeft(), available)) {
        mainView->setPosition(mainWindowDefaultPlace(available));
        firstShow = false;
    }
    mainView->showAndActivate();
    // Shown by the user's own action (start, tray click, a later start): the
    // user types at once, into the search field.
    if (QQuickItem *root = mainView->rootObject()) {
        if (auto *field = root->findChild<QQuickItem *>(QStringLiteral("textSearch")))
            field->forceActiveFocus();
    }
}

void WidgetService::hide()
{
    mainView->hide();
}

void WidgetService::openCard()
{
    ensureCardView();
    const QRect available = availableArea(cardView);
    if (cardWindowOutside(cardView->geometry().topLeft(), available))
        cardView->setPosition(cardWindowDefaultPlace(available));
    cardView->showAndActivate();
    increaseCounter(QStringLiteral("ShowCardViewCounter"));
}

void WidgetService::closeCard()
{
    if (cardView)
        cardView->hide();
}

void WidgetService::toggleMainView()
{
    if (mainView->isVisible())
        mainView->hide();
    else
        show();
}

void WidgetService::trayActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick)
        return;
    closeCard();
    toggleMainView();
}

void WidgetService::setAutorun(bool value)
{
    if (autorunEntry->isEnabled() == value)
        return;
    autorunEntry->setEnabled(value);
    autorunAction->setChecked(value);
    emit autorunChanged(QVariant(value));
}

void WidgetService::openAbout()
{
    QString shortId = settings->value(QStringLiteral("Uuid")).toString();
    shortId.remove(QLatin1Char('{')).remove(QLatin1Char('}'));
    shortId = shortId.split(QLatin1Char('-')).first();
    const QString text = tr("<h3>Vormel Perlane</h3><p>Version %1 - <em>%2</em></p>"
                            "<p>Copyright © 2026 Quorvex SAS. Tous droits réservés.</p>")
                             .arg(version, shortId);
    QMessageBox::about(iconWidget, tr("Vormel Perlane"), text);
}

void WidgetService::closeIntent()
{
    const QVariant dontAsk = settings->value(QStringLiteral("DontAskBeforeQuit"));
    if (dontAsk.isValid() && dontAsk.toBool()) {
        emit quit();
        return;
    }
    QMessageBox box;
    box.setIconPixmap(QIcon(trayPicture).pixmap(confirmationIconSize, confirmationIconSize));
    box.setText(tr("Fermeture de Perlane"));
    box.setInformativeText(tr("Etes-vous sur de vouloir fermer le widget Perlane ?"));
    auto *checkBox = new QCheckBox(tr("Ne plus me demander"));
    connect(checkBox, &QCheckBox::toggled, this, &WidgetService::dontAskBeforeQuit);
    box.setCheckBox(checkBox);
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Cancel);
    if (box.exec() == QMessageBox::Ok)
        emit quit();
}

void WidgetService::dontAskBeforeQuit(bool value)
{
    settings->setValue(QStringLiteral("DontAskBeforeQuit"), value);
}

void WidgetService::increaseNumberOfOpenedMutuelles()
{
    increaseCounter(QStringLiteral("MutuelleFileOpenedCounter"));
}

void WidgetService::increaseCounter(const QString &key)
{
    const QVariant value = settings->value(key);
    settings->setValue(key, value.isValid() ? value.toInt() + 1 : 1);
}

void WidgetService::sendDataToServer()
{
    sendReport(UsageReport::body(*settings));
}

void WidgetService::sendReport(const QByteArray &body)
{
    qDebug().noquote() << QString::fromUtf8(body);
    // The server's answer changes nothing: it is read within small bounds and dropped.
    auto *transfer = new BoundedDownload(UsageReport::answerLimits(), this);
    transfer->setSink(nullptr);
    connect(transfer, &BoundedDownload::finished, this, [transfer] {
        if (transfer->outcome() == BoundedDownload::Outcome::CutOff)
            qCWarning(lcShell).noquote() << "Usage report answer cut off:" << transfer->problem();
        transfer->deleteLater();
    });
    transfer->post(*networkManager, UsageReport::request(body), body);
}
