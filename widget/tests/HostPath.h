#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QThread>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

// The tests start Linux helper programs (python3, openssl). Built for Windows
// they run under Wine, which starts a Linux program given by its full path
// but cannot translate the Windows paths handed to it: Wine's own
// kernel32 extension does.
namespace HostPath {

inline QString program(const QString &name)
{
#ifdef Q_OS_WIN
    return QStringLiteral("/usr/bin/") + name;
#else
    return name;
#endif
}

inline QString of(const QString &path)
{
#ifdef Q_OS_WIN
    using ToUnix = char *(CDECL *)(const wchar_t *);
    static const auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!toUnix)
        return path;
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    char *unixPath = toUnix(native.c_str());
    if (!unixPath)
        return path;
    const QString result = QString::fromLocal8Bit(unixPath);
    HeapFree(GetProcessHeap(), 0, unixPath);
    return result;
#else
    return path;
#endif
}

// Wine gives a Linux child no standard handles when it is started without a
// console window (as QProcess does from a program without a console), and
// never a Windows pipe: such a child writes to files, and its exit status is
// not reported. Elsewhere this changes nothing.
inline void prepare(QProcess &process)
{
#ifdef Q_OS_WIN
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments *arguments) { arguments->flags &= ~CREATE_NO_WINDOW; });
#else
    Q_UNUSED(process)
#endif
}

// A Linux helper program started for a test. Under Wine its end is never
// reported, so QProcess would wait 30 s for it on destruction, every time:
// the tests end such a child by its own means (its process id, the end of
// its parent), and this one only lets go of it.
class Process : public QProcess
{
public:
    Process() { prepare(*this); }
    ~Process() override
    {
#ifdef Q_OS_WIN
        setProcessState(QProcess::NotRunning);
#endif
    }
};

// Waits at most `timeoutMs` until `path` holds a whole line that starts with
// `prefix`; returns the rest of that line, empty when none came.
inline QByteArray awaitLine(const QString &path, const QByteArray &prefix, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            QList<QByteArray> lines = file.readAll().split('\n');
            lines.removeLast(); // not yet ended by a line feed
            for (const QByteArray &line : lines)
                if (line.startsWith(prefix))
                    return line.mid(prefix.size()).trimmed();
        }
        if (clock.elapsed() >= timeoutMs)
            return QByteArray();
        QThread::msleep(50);
    }
}

#ifdef Q_OS_WIN
// Waits at most `timeoutMs` until the Linux process `pid` has ended (gone,
// or a zombie that its parent has not reaped yet), seen through Wine's Z:.
inline void awaitGone(const QByteArray &pid, int timeoutMs)
{
    const QString stat = QStringLiteral("Z:/proc/%1/stat").arg(QString::fromLatin1(pid));
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QFile file(stat);
        if (!file.open(QIODevice::ReadOnly))
            return;
        const QByteArray line = file.readAll();
        const int end = line.lastIndexOf(')'); // the state follows the program's name
        if (end < 0 || line.mid(end + 2, 1) == "Z" || clock.elapsed() >= timeoutMs)
            return;
        QThread::msleep(50);
    }
}
#endif

} // namespace HostPath
