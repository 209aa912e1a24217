// Helper program for the single-instance tests: runs the guard with the flags given on
// the command line and reports what happens on stdout, one line per event. It quits when
// its standard input is closed.
//
//   si_probe [--secondary] [--flags N] [--sleep-ms N] [--send TEXT]
//   si_probe --print-key [--flags N]
#include "singleinstance/SingleApplication.h"
#include "singleinstance/SingleApplicationPrivate.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <cstdio>
#include <cstring>
#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

void say(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
#ifdef Q_OS_WIN
    // Lines end in "\n" alone, as the tests read them.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    bool secondary = false;
    bool printKey = false;
    int flags = SingleApplication::PerUser;
    int sleepMs = -1;
    QByteArray send;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--secondary") == 0)
            secondary = true;
        else if (std::strcmp(argv[i], "--print-key") == 0)
            printKey = true;
        else if (std::strcmp(argv[i], "--flags") == 0 && hasValue)
            flags = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--sleep-ms") == 0 && hasValue)
            sleepMs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--send") == 0 && hasValue)
            send = argv[++i];
    }

    if (printKey) {
        QCoreApplication app(argc, argv);
        say(SingleApplicationPrivate::deriveBlockKey(flags).toLatin1());
        return 0;
    }

    if (sleepMs >= 0) {
        SingleApplication::setSleepFunction([sleepMs](int seconds) {
            say("sleep " + QByteArray::number(seconds));
            QThread::msleep(static_cast<unsigned long>(sleepMs));
        });
    }

    SingleApplication app(argc, argv, secondary, flags, 1000);
    say(QByteArray(app.runsAsPrimary() ? "role primary " : "role secondary ") +
        QByteArray::number(app.instanceId()));
    QObject::connect(&app, &SingleApplication::instanceStarted, [] { say("started"); });
    QObject::connect(&app, &SingleApplication::receivedMessage,
                     [](uint id, const QByteArray &message) {
                         say("message " + QByteArray::number(id) + ' ' + message);
                     });
    if (!send.isEmpty()) {
        for (int i = 0; i < 2; ++i)
            say("sent " + QByteArray::number(app.sendToPrimary(send, 1000)));
    }

#ifdef Q_OS_WIN
    // Windows has no notifier for a pipe: a thread waits for the end of input.
    QThread *input = QThread::create([] {
        char buffer[256];
        while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
        }
    });
    QObject::connect(input, &QThread::finished, &app, &QCoreApplication::quit);
    input->start();
    // The thread may still wait on the pipe when another event ends the loop: it is left
    // to the end of the process, never destroyed while it runs.
    return app.exec();
#else
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    return app.exec();
#endif
}
