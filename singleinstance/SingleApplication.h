#pragma once

#include <QApplication>

// Placeholder until the single-instance guard lands: a plain application object
// with the guard's constructor signature.
class SingleApplication : public QApplication
{
    Q_OBJECT
public:
    SingleApplication(int &argc, char **argv, bool secondaryAllowed, int guardFlags, int timeoutMs);

    bool runsAsPrimary() const { return true; }
    bool runsAsSecondary() const { return false; }

signals:
    void instanceStarted();
};
