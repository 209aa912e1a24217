/*
 * Registers the program to start at logon, removes that registration, and tells whether one is
 * present. commandLine() builds the quoted command, preferring the located Start-menu reference to
 * the program's own folder. On Windows the command goes straight into the registry; elsewhere
 * desktopEntry() escapes its parts first and wraps it in an entry file. The class keeps no flag of
 * its own: isEnabled() asks the registry or the disk at each call.
 */
#include "shell/AutorunEntry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

namespace {

const QString valueName = QStringLiteral("VormelPerlane");
const QString startMenuReference = QStringLiteral("Quorvex SAS/Vormel Perlane.appref-ms");

#ifndef Q_OS_WIN
// Escapes text that stands inside a double-quoted Exec argument of a desktop
// entry: `"`, `` ` ``, `$` and `\` get a backslash, and the entry's own string
// escaping then doubles every backslash.
QString escapeForExec(const QString &text)
{
    // A reader undoes the escaping in two steps, the entry's string escapes first and the quoting
    // second: a dollar sign is written as \\$, becomes \$ and ends as $. A backslash therefore
    // needs four, which shrink to two and then to one. Line breaks become spaces because a break
    // would end the Exec line.
    QString escaped;
    for (const QChar c : text) {
        if (c == QLatin1Char('\\'))
            escaped += QLatin1String("\\\\\\\\");
        else if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$'))
            escaped += QLatin1String("\\\\") + c;
        else if (c == QLatin1Char('%'))
            escaped += QLatin1String("%%"); // a lone % would start a field code
        else if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            escaped += QLatin1Char(' ');
        else
            escaped += c;
    }
    return escaped;
}
// Escapes text for a plain string value of a desktop entry.
QString escapeForString(const QString &text)
{
    // There is no quoting layer here, so one backslash becomes two, not four, and a percent sign
    // stays single because field codes belong to Exec.
    QString escaped;
    for (const QChar c : text) {
        if (c == QLatin1Char('\\'))
            escaped += QLatin1String("\\\\");
        else if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            escaped += QLatin1Char(' ');
        else
            escaped += c;
    }
    return escaped;
}
#endif

const QString programFileName = QStringLiteral("VormelPerlane");

} // namespace

AutorunEntry::AutorunEntry()
#ifdef Q_OS_WIN
    : registry(new QSettings(
          QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
          QSettings::NativeFormat))
#endif
{
}

AutorunEntry::~AutorunEntry()
{
#ifdef Q_OS_WIN
    delete registry;
#endif
}

QString AutorunEntry::commandLine(const QString &reference, const QString &programDir,
                                  const QString &programFile, PathForm form)
{
    QString target = reference;
    // The Windows form ignores programFile. With an empty reference, the folder C:/Apps/Perlane
    // gives "C:\Apps\Perlane\VormelPerlane.exe" startup. The quotes keep a path with spaces
    // together as one argument, and "startup" stays outside them as a separate one.
    if (form == PathForm::Windows) {
        if (target.isEmpty())
            target = QString(programDir).replace(QLatin1Char('/'), QLatin1Char('\\')) +
                     QStringLiteral("\\VormelPerlane.exe");
        target = QLatin1Char('"') + target + QLatin1Char('"');
        target.replace(QLatin1Char('/'), QLatin1Char('\\'));
    } else {
        if (target.isEmpty())
            target = programDir + QLatin1Char('/') + programFile;
        target = QLatin1Char('"') + target + QLatin1Char('"');
    }
    return target + QStringLiteral(" startup");
}

QString AutorunEntry::startMenuReferencePath()
{
    return QStandardPaths::locate(QStandardPaths::ApplicationsLocation, startMenuReference);
}

#ifndef Q_OS_WIN
QString AutorunEntry::desktopEntry(const QString &reference, const QString &programDir)
{
    // The program's fixed file name in its folder, as on Windows: the entry
    // names the installed program, not whatever file happens to run.
    const QString command = commandLine(escapeForExec(reference), escapeForExec(programDir),
                                        programFileName, PathForm::Unix);
    // TryExec lets the session skip the entry once the program is removed.
    const QString program = programDir + QLatin1Char('/') + programFileName;
    // The two-argument arg() fills both places in one pass, so a percent sign in a path, such as
    // the doubled one from escapeForExec(), is not taken for a placeholder. TryExec holds a bare
    // path without quotes, hence only the string escaping.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Vormel Perlane\n"
                          "TryExec=%1\n"
                          "Exec=%2\n"
                          "Icon=vormelperlane\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(escapeForString(program), command);
}
#endif

QString AutorunEntry::autostartFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/") + valueName + QStringLiteral(".desktop");
}

#ifdef Q_OS_WIN

bool AutorunEntry::isEnabled() const
{
    // Presence alone counts; the stored command is not compared with the current one.
    return registry->value(valueName, QVariant()).isValid();
}

void AutorunEntry::setEnabled(bool on)
{
    if (on)
        registry->setValue(valueName, commandLine(startMenuReferencePath(),
                                                  QCoreApplication::applicationDirPath(), QString(),
                                                  PathForm::Windows));
    else
        registry->remove(valueName);
}

#else

bool AutorunEntry::isEnabled() const
{
    return QFileInfo::exists(autostartFilePath());
}

void AutorunEntry::setEnabled(bool on)
{
    const QString path = autostartFilePath();
    if (!on) {
        QFile::remove(path);
        return;
    }
    // The autostart folder may not exist yet, and QSaveFile does not create it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes to a temporary file and replaces the entry only at commit(), so a failed
    // write leaves an earlier entry whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return;
    const QString entry =
        desktopEntry(startMenuReferencePath(), QCoreApplication::applicationDirPath());
    file.write(entry.toUtf8());
    file.commit();
}

#endif
