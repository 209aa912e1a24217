#pragma once

#include <QDateTime>
#include <QString>

// What the update channel remembers between starts, in a small JSON file of
// its own folder ("state.json"), apart from the settings that the usage
// report sends: the version last tried, how many of its installs failed,
// when it was last tried, and the outcome of an install still to be told to
// the server in the next check.
struct UpdateState
{
    QString tried;
    int failures = 0;
    QDateTime lastTry;
    // An install outcome for the next check (tried=, result=); empty when none.
    QString reportTried;
    int reportResult = 0;

    static UpdateState load(const QString &folder);
    bool save(const QString &folder) const;

    // Reads and removes "install-result.txt", which the installer's update
    // mode writes (its exit code as text), and counts the outcome for the
    // version tried. `ownVersion` is the running widget's. Returns a line
    // for the log, empty when there was nothing to read.
    QString takeInstallResult(const QString &folder, const QString &ownVersion);
};
