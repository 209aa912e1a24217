#pragma once

#include <QString>

class QSettings;

// The logon autorun registration: on Windows the value "VormelPerlane" under
// the per-user Run key; elsewhere the freedesktop autostart entry
// VormelPerlane.desktop in $XDG_CONFIG_HOME/autostart. Both start the program
// with the argument "startup".
class AutorunEntry
{
public:
    enum class PathForm
    {
        Windows,
        Unix
    };

    AutorunEntry();
    ~AutorunEntry();
    AutorunEntry(const AutorunEntry &) = delete;
    AutorunEntry &operator=(const AutorunEntry &) = delete;

    bool isEnabled() const;
    void setEnabled(bool on);

    // The command line stored in the entry. `reference` is the located
    // Start-menu application reference, empty when there is none.
    static QString commandLine(const QString &reference, const QString &programDir,
                               const QString &programFile, PathForm form);

    static QString autostartFilePath();

#ifndef Q_OS_WIN
    // The autostart entry for a program in `programDir`, with the command
    // line escaped for a desktop entry.
    static QString desktopEntry(const QString &reference, const QString &programDir);
#endif

private:
    // The Start-menu application reference, empty when there is none.
    static QString startMenuReferencePath();

#ifdef Q_OS_WIN
    QSettings *registry;
#endif
};
