#pragma once

#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>
#include <QtGlobal>

// Records the process's messages of one category while it lives, from any
// thread, and passes every message on to the handler before it (the test
// framework's), so that QTest::ignoreMessage and the output still work.
class LogLines
{
public:
    explicit LogLines(const char *category) : category(category)
    {
        QMutexLocker locker(&mutex());
        current() = this;
        previous() = qInstallMessageHandler(&LogLines::handle);
    }

    ~LogLines()
    {
        QMutexLocker locker(&mutex());
        qInstallMessageHandler(previous());
        current() = nullptr;
    }

    QStringList lines(QtMsgType type = QtWarningMsg) const
    {
        QMutexLocker locker(&mutex());
        return recorded.value(type);
    }

    // The lines of `type` recorded so far that match `pattern`.
    int count(const QString &pattern, QtMsgType type = QtWarningMsg) const
    {
        const QRegularExpression expression(pattern);
        int matching = 0;
        for (const QString &line : lines(type))
            matching += expression.match(line).hasMatch() ? 1 : 0;
        return matching;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        QtMessageHandler next = nullptr;
        {
            QMutexLocker locker(&mutex());
            LogLines *log = current();
            if (log && context.category && log->category == QLatin1String(context.category))
                log->recorded[type] << text;
            next = previous();
        }
        if (next)
            next(type, context, text);
    }

    static QMutex &mutex()
    {
        static QMutex lock;
        return lock;
    }
    static LogLines *&current()
    {
        static LogLines *log = nullptr;
        return log;
    }
    static QtMessageHandler &previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }

    const QString category;
    QMap<QtMsgType, QStringList> recorded;
};
