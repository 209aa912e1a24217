#include "shell/AutorunEntry.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

class TestAutorunEntry : public QObject
{
    Q_OBJECT

private:
    static QByteArray readEntry()
    {
        QFile file(AutorunEntry::autostartFilePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static QByteArray execLine()
    {
        for (const QByteArray &line : readEntry().split('\n'))
            if (line.startsWith("Exec="))
                return line.mid(5);
        return QByteArray();
    }

    // The program's fixed name in this program's folder, whatever file runs.
    static QByteArray installedCommand()
    {
        return ('"' + QCoreApplication::applicationDirPath() + "/VormelPerlane\" startup").toUtf8();
    }

    static void placeReference(const QString &dataHome)
    {
        const QString folder = dataHome + QStringLiteral("/applications/Quorvex SAS");
        QVERIFY(QDir().mkpath(folder));
        QFile reference(folder + QStringLiteral("/Vormel Perlane.appref-ms"));
        QVERIFY(reference.open(QIODevice::WriteOnly));
    }

private slots:
    void cleanup()
    {
        QFile::remove(AutorunEntry::autostartFilePath());
        qputenv("XDG_DATA_HOME", qgetenv("PERLANE_TEST_ROOT") + "/data");
    }

    void commandLine_data()
    {
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QString>("programDir");
        QTest::addColumn<QString>("programFile");
        QTest::addColumn<int>("form");
        QTest::addColumn<QString>("expected");

        const int windows = int(AutorunEntry::PathForm::Windows);
        const int unixForm = int(AutorunEntry::PathForm::Unix);
        QTest::newRow("windows, no reference: fixed executable name")
            << QString() << "C:/Program Files/Quorvex/Perlane"
            << "renamed.exe" << windows
            << "\"C:\\Program Files\\Quorvex\\Perlane\\VormelPerlane.exe\" startup";
        QTest::newRow("windows, reference: backslashed reference path")
            << "C:/Users/Ana/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/"
               "Quorvex SAS/Vormel Perlane.appref-ms"
            << "C:/ignored"
            << "VormelPerlane.exe" << windows
            << "\"C:\\Users\\Ana\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\"
               "Quorvex SAS\\Vormel Perlane.appref-ms\" startup";
        QTest::newRow("unix, no reference: the real executable")
            << QString() << "/opt/vormel perlane/bin"
            << "VormelPerlane" << unixForm << "\"/opt/vormel perlane/bin/VormelPerlane\" startup";
        QTest::newRow("unix, reference: slashes kept")
            << "/home/ana/.local/share/applications/Quorvex SAS/Vormel Perlane.appref-ms"
            << "/usr/bin"
            << "VormelPerlane" << unixForm
            << "\"/home/ana/.local/share/applications/Quorvex SAS/Vormel Perlane.appref-ms\" "
               "startup";
    }

    void commandLine()
    {
        QFETCH(QString, reference);
        QFETCH(QString, programDir);
        QFETCH(QString, programFile);
        QFETCH(int, form);
        QFETCH(QString, expected);
        QCOMPARE(AutorunEntry::commandLine(reference, programDir, programFile,
                                           AutorunEntry::PathForm(form)),
                 expected);
    }

    void desktopEntry_data()
    {
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QString>("programDir");
        QTest::addColumn<QString>("tryExec");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain folder") << QString() << "/usr/bin"
                                      << "/usr/bin/VormelPerlane"
                                      << "\"/usr/bin/VormelPerlane\" startup";
        QTest::newRow("percent sign") << QString() << "/opt/50% off"
                                      << "/opt/50% off/VormelPerlane"
                                      << "\"/opt/50%% off/VormelPerlane\" startup";
        QTest::newRow("backslash, dollar and quote")
            << QString() << "/opt/a\\b $c \"d\""
            << "/opt/a\\\\b $c \"d\"/VormelPerlane"
            << "\"/opt/a\\\\\\\\b \\\\$c \\\\\"d\\\\\"/VormelPerlane\" startup";
        QTest::newRow("reference: started through it, still tried as the program")
            << "/home/ana/.local/share/applications/Quorvex SAS/Vormel Perlane.appref-ms"
            << "/usr/bin"
            << "/usr/bin/VormelPerlane"
            << "\"/home/ana/.local/share/applications/Quorvex SAS/Vormel Perlane.appref-ms\" "
               "startup";
    }

    void desktopEntry()
    {
        QFETCH(QString, reference);
        QFETCH(QString, programDir);
        QFETCH(QString, tryExec);
        QFETCH(QString, exec);
        const QStringList lines = AutorunEntry::desktopEntry(reference, programDir).split('\n');
        QCOMPARE(lines.first(), QStringLiteral("[Desktop Entry]"));
        QCOMPARE(lines.filter(QRegularExpression("^TryExec=")), QStringList("TryExec=" + tryExec));
        QCOMPARE(lines.filter(QRegularExpression("^Exec=")), QStringList("Exec=" + exec));
    }

    void enableWritesAnEntryThatStartsThisProgramHidden()
    {
        AutorunEntry entry;
        QVERIFY(!entry.isEnabled());
        entry.setEnabled(true);
        QVERIFY(entry.isEnabled());
        QVERIFY(AutorunEntry::autostartFilePath().startsWith(
            qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/"));
        QVERIFY(readEntry().startsWith("[Desktop Entry]\n"));
        QCOMPARE(execLine(), installedCommand());

        entry.setEnabled(false);
        QVERIFY(!entry.isEnabled());
        QVERIFY(!QFile::exists(AutorunEntry::autostartFilePath()));
        entry.setEnabled(false); // removing an absent entry is harmless
        QVERIFY(!entry.isEnabled());
    }

    void foreignEntryCountsAsEnabled()
    {
        QVERIFY(QDir().mkpath(QFileInfo(AutorunEntry::autostartFilePath()).absolutePath()));
        QFile foreign(AutorunEntry::autostartFilePath());
        QVERIFY(foreign.open(QIODevice::WriteOnly)); // empty content
        foreign.close();
        QVERIFY(AutorunEntry().isEnabled());
    }

    void referenceInApplicationsFolderIsTheTarget()
    {
        // A data folder with characters that a desktop entry must escape.
        const QString dataHome = qEnvironmentVariable("PERLANE_TEST_ROOT") + "/da$ta \"x\"";
        qputenv("XDG_DATA_HOME", dataHome.toUtf8());
        placeReference(dataHome);
        AutorunEntry().setEnabled(true);
        const QByteArray escapedHome =
            QByteArray(qgetenv("PERLANE_TEST_ROOT")) + "/da\\\\$ta \\\\\"x\\\\\"";
        QCOMPARE(execLine(), "\"" + escapedHome +
                                 "/applications/Quorvex SAS/Vormel Perlane.appref-ms\" startup");
    }

    void enableOverwritesAnEarlierEntry()
    {
        QVERIFY(QDir().mkpath(QFileInfo(AutorunEntry::autostartFilePath()).absolutePath()));
        QFile foreign(AutorunEntry::autostartFilePath());
        QVERIFY(foreign.open(QIODevice::WriteOnly));
        foreign.write("[Desktop Entry]\nExec=/somewhere/else\n");
        foreign.close();
        AutorunEntry().setEnabled(true);
        QCOMPARE(execLine(), installedCommand());
    }
};

QTEST_GUILESS_MAIN(TestAutorunEntry)
#include "tst_autorunentry.moc"
