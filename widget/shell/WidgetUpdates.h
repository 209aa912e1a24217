#pragma once

#include <QObject>
#include <QTimer>

class QNetworkAccessManager;
class UpdateChannel;

// The update channel in the running widget. On Windows, with trusted keys
// compiled in: a check once the widget's first frame is shown and every 24
// hours after, and a downloaded, checked release installed when the widget
// quits or starts at logon. Elsewhere it is off (on Linux the package
// manager updates the widget), and a build without keys has it off too; both
// say so once in the log.
class WidgetUpdates : public QObject
{
    Q_OBJECT
public:
    WidgetUpdates(QNetworkAccessManager *manager, const QString &installationId,
                  QObject *parent = nullptr);
    ~WidgetUpdates() override;

    // After the first frame: the first check, then one every 24 hours.
    void startChecks();
    // When the widget quits: starts a checked installer; true when it started.
    bool installAtQuit();
    // At a start at logon, before anything is shown: starts a checked
    // installer that starts the new widget afterwards; true when it started
    // and this widget must end at once.
    static bool installAtLogon();

private:
    UpdateChannel *channel = nullptr;
    QTimer checks;
};
