#pragma once

#include <QApplication>
#include <QByteArray>
#include <QString>

#include <functional>

class SingleApplicationPrivate;

// Application object that keeps one primary instance per key. Constructing it runs the
// election; a refused later start tells the primary and ends inside the constructor.
class SingleApplication : public QApplication
{
    Q_OBJECT
public:
    enum GuardFlag
    {
        PerUser = 1,
        AnnounceSecondary = 4,
        KeyWithoutVersion = 8,
        KeyWithoutPath = 16,
    };

    // Receives the whole seconds to wait between two checks of an inconsistent block.
    using SleepFunction = std::function<void(int seconds)>;

    SingleApplication(int &argc, char **argv, bool secondaryAllowed, int guardFlags, int timeoutMs);
    ~SingleApplication() override;

    bool runsAsPrimary() const;
    bool runsAsSecondary() const;
    quint32 instanceId() const;
    qint64 primaryProcessId() const;
    QString primaryUserName() const;
    static QString currentUserName();

    bool sendToPrimary(const QByteArray &message, int timeoutMs);

    // Test seam: replaces the real sleep of the election loop; an empty function restores it.
    // Must be set before construction.
    static void setSleepFunction(SleepFunction sleep);

signals:
    void instanceStarted();
    void receivedMessage(uint instanceId, QByteArray message);

private:
    SingleApplicationPrivate *d;
};
