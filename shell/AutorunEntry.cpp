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
    QString escaped;
    for (const QChar c : text) {
        if (c == QLatin1Char('\\'))
            escaped += QLatin1String("\\\\\\\\");
        else if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$'))
            escaped += QLatin1String("\\\\") + c;
        else if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            escaped += QLatin1Char(' ');
        else
            escaped += c;
    }
    return escaped;
}
#endif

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

// With no reference, the Windows form turns C:/Apps into "C:\Apps\VormelPerlane.exe" startup, the
// quotes included. That form ignores programFile, which is why setEnabled() passes an empty one.
QString AutorunEntry::commandLine(const QString &reference, const QString &programDir,
                                  const QString &programFile, PathForm form)
{
    QString target = reference;
    if (form == PathForm::Windows) {
        if (target.isEmpty())
            target = QString(programDir).replace(QLatin1Char('/'), QLatin1Char('\\')) +
                     QStringLiteral("\\VormelPerlane.exe");
        // The quotes keep a path with spaces together as one argument; "startup" is added outside
        // them.
        target = QLatin1Char('"') + target + QLatin1Char('"');
        // Qt returns paths with forward slashes, so a located reference needs converting too.
        target.replace(QLatin1Char('/'), QLatin1Char('\\'));
    } else {
        if (target.isEmpty())
            target = programDir + QLatin1Char('/') + programFile;
        target = QLatin1Char('"') + target + QLatin1Char('"');
    }
    return target + QStringLiteral(" startup");
}

QString AutorunEntry::currentCommandLine()
{
    const QString reference =
        QStandardPaths::locate(QStandardPaths::ApplicationsLocation, startMenuReference);
#ifdef Q_OS_WIN
    return commandLine(reference, QCoreApplication::applicationDirPath(), QString(),
                       PathForm::Windows);
#else
    const QFileInfo program(QCoreApplication::applicationFilePath());
    return commandLine(escapeForExec(reference), escapeForExec(program.absolutePath()),
                       escapeForExec(program.fileName()), PathForm::Unix);
#endif
}

QString AutorunEntry::autostartFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/") + valueName + QStringLiteral(".desktop");
}

#ifdef Q_OS_WIN

bool AutorunEntry::isEnabled() const
{
    // Any stored value counts as enabled, even one that names another path; a missing one yields
    // the invalid default.
    return registry->value(valueName, QVariant()).isValid();
}

void AutorunEntry::setEnabled(bool on)
{
    if (on)
        registry->setValue(valueName, currentCommandLine());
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
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return;
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Vormel Perlane\n"
                                         "Exec=%1\n"
                                         "Icon=vormelperlane\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(currentCommandLine());
    file.write(entry.toUtf8());
    file.commit();
}

#endif
