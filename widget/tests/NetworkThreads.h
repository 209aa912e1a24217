#pragma once

#include <QDir>
#include <QFile>

// The threads of this process's network managers, found by the name Qt gives
// them in Linux's list of a process's threads (there is no such list under
// Wine). A manager's thread that goes on reading an answer the widget has cut
// off outlives its manager.
inline int networkThreadCount()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    int count = 0;
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks.filePath(task + QStringLiteral("/comm")));
        if (name.open(QIODevice::ReadOnly) && name.readAll().startsWith("QNetworkAccessM"))
            ++count;
    }
    return count;
}
