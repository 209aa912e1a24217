// The autorun entry on Windows: the value "VormelPerlane" under the per-user
// Run key, read back through the registry.
#include "shell/AutorunEntry.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

namespace {

const QString runKey =
    QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");

// A fresh QSettings object per call reads what is stored at that moment; an absent value comes
// back as an invalid QVariant, which the tests take as disabled.
QVariant runValue()
{
    return QSettings(runKey, QSettings::NativeFormat).value("VormelPerlane");
}

// The path is quoted because it may hold spaces: a program in C:/My Apps gives "C:\My
// Apps\VormelPerlane.exe" startup.
QString programCommandLine()
{
    return '"' + QDir::toNativeSeparators(QCoreApplication::applicationDirPath()) +
           "\\VormelPerlane.exe\" startup";
}

QString referencePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation) +
           "/Quorvex SAS/Vormel Perlane.appref-ms";
}

} // namespace

class TestAutorunEntryWindows : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this after each test function and each data row, also after a failure, so no
    // value or reference file reaches the next one. It works on the real Run key of the account
    // that runs the tests.
    void cleanup()
    {
        QSettings(runKey, QSettings::NativeFormat).remove("VormelPerlane");
        QFile::remove(referencePath());
    }

    void enableWritesTheRunValueAndDisableRemovesIt()
    {
        AutorunEntry entry;
        QVERIFY(!entry.isEnabled());
        entry.setEnabled(true);
        QVERIFY(entry.isEnabled());
        // Read through a second object: the value is in the registry, not only cached.
        QCOMPARE(runValue().toString(), programCommandLine());

        entry.setEnabled(false);
        QVERIFY(!entry.isEnabled());
        QVERIFY(!runValue().isValid());
        entry.setEnabled(false); // removing an absent value is harmless
        QVERIFY(!runValue().isValid());
    }

    // The rows differ in content and type, since isEnabled() has to go by the presence of the
    // value and not by what it says.
    void foreignValueCountsAsEnabled_data()
    {
        QTest::addColumn<QVariant>("foreign");
        QTest::newRow("empty text") << QVariant(QString());
        QTest::newRow("other program") << QVariant(QStringLiteral("C:\\elsewhere.exe"));
        QTest::newRow("number") << QVariant(7);
    }

    void foreignValueCountsAsEnabled()
    {
        QFETCH(QVariant, foreign);
        // The temporary QSettings writes its change out when it is destroyed at the end of this
        // statement, before the entry looks.
        QSettings(runKey, QSettings::NativeFormat).setValue("VormelPerlane", foreign);
        AutorunEntry entry;
        QVERIFY(entry.isEnabled());
        entry.setEnabled(true); // overwritten with this program
        QCOMPARE(runValue().toString(), programCommandLine());
    }

    // An empty file is enough here: its existence alone turns the command line from the program to
    // the reference.
    void startMenuReferenceIsTheTarget()
    {
        QVERIFY(QDir().mkpath(QFileInfo(referencePath()).absolutePath()));
        QFile reference(referencePath());
        QVERIFY(reference.open(QIODevice::WriteOnly));
        reference.close();
        AutorunEntry().setEnabled(true);
        const QString expected = '"' + QDir::toNativeSeparators(referencePath()) + "\" startup";
        QCOMPARE(runValue().toString(), expected);
        QVERIFY(expected.contains("\\Start Menu\\Programs\\Quorvex SAS\\Vormel Perlane.appref-ms"));
        QVERIFY(!expected.contains('/'));
    }
};

// The guiless main still creates a QCoreApplication, which applicationDirPath() in
// programCommandLine() needs.
QTEST_GUILESS_MAIN(TestAutorunEntryWindows)
#include "tst_autorunentry_windows.moc"
