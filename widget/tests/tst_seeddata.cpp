/*
 * Checks the two INSERT statements held by the resource js/SeedData.js, without a database.
 * initTestCase evaluates the script, keeps both statements as text and splits them into tuples;
 * the other slots only read those fields, so they depend on its having passed. parseTuples walks a
 * statement from left to right and gives up at the first departure from the expected form, naming
 * the place in its error text.
 */
#include <QFile>
#include <QJSEngine>
#include <QTest>

namespace {

// One row of a statement. strings holds name, phone and logo in that order, with doubled
// apostrophes undone; treatment stays text, so a value such as "01" is not mistaken for "1".
struct Tuple
{
    QString text; // as written, from "(" to ")"
    QStringList strings;
    QString treatment;
};

// Reads the tuples of one seed statement, checking the tuple form on the way:
// quoted strings with doubled apostrophes, a bare integer, "," between
// tuples and ";" after the last. Returns an empty list on any deviation.
QList<Tuple> parseTuples(const QString &statement, QString *error)
{
    const QString prefix = "INSERT INTO `Mutuelles` (`name`, `phone`, `logo`, `treatment`) VALUES ";
    if (!statement.startsWith(prefix)) {
        *error = "statement prefix";
        return {};
    }
    QList<Tuple> tuples;
    // at is the index of the next unread character; a check that reads with at++ has already
    // consumed what it tested.
    int at = prefix.size();
    while (at < statement.size()) {
        Tuple tuple;
        const int start = at;
        if (statement.at(at++) != '(') {
            *error = QString("tuple %1: no opening parenthesis").arg(tuples.size() + 1);
            return {};
        }
        for (int field = 0; field < 3; ++field) {
            if (statement.at(at++) != '\'') {
                *error = QString("tuple %1: field %2 not quoted").arg(tuples.size() + 1).arg(field);
                return {};
            }
            QString value;
            while (true) {
                const QChar c = statement.at(at++);
                if (c != '\'') {
                    // After an apostrophe the next character decides: a second apostrophe stands
                    // for a literal one and is skipped, anything else closes the string. So 'd''A'
                    // is read as d'A.
                    value += c;
                } else if (statement.at(at) == '\'') {
                    value += c;
                    ++at;
                } else {
                    break;
                }
            }
            tuple.strings << value;
            if (statement.mid(at, 2) != ", ") {
                *error =
                    QString("tuple %1: separator after field %2").arg(tuples.size() + 1).arg(field);
                return {};
            }
            at += 2;
        }
        while (statement.at(at).isDigit())
            tuple.treatment += statement.at(at++);
        if (tuple.treatment.isEmpty() || statement.at(at++) != ')') {
            *error = QString("tuple %1: treatment").arg(tuples.size() + 1);
            return {};
        }
        // at already stands behind the closing parenthesis, so text leaves out the "," or ";" that
        // follows.
        tuple.text = statement.mid(start, at - start);
        tuples << tuple;
        const QChar end = statement.at(at++);
        if (end == ';')
            break;
        // The tuple is in the list by now, so size() is its number counted from 1; the earlier
        // messages have to add 1.
        if (end != ',') {
            *error = QString("tuple %1: followed by %2").arg(tuples.size()).arg(end);
            return {};
        }
    }
    if (at != statement.size())
        *error = "text after the last tuple";
    return tuples;
}

} // namespace

class TestSeedData : public QObject
{
    Q_OBJECT

private:
    QList<Tuple> first;
    QList<Tuple> second;
    QString firstText;
    QString secondText;

private slots:
    void initTestCase()
    {
        QFile file(":/js/SeedData.js");
        QVERIFY(file.open(QIODevice::ReadOnly));
        QString source = QString::fromUtf8(file.readAll());
        QVERIFY(source.startsWith(".pragma library\n"));
        source.remove(0, source.indexOf('\n') + 1);
        QJSEngine engine;
        const QJSValue result = engine.evaluate(source);
        QVERIFY2(!result.isError(), qPrintable(result.toString()));
        // Both names must be properties of the global object, as top-level var declarations are. A
        // missing one reads as "undefined" and then fails the prefix check.
        firstText = engine.globalObject().property("FIRST_INSERT").toString();
        secondText = engine.globalObject().property("SECOND_INSERT").toString();
        QString error;
        first = parseTuples(firstText, &error);
        QVERIFY2(error.isEmpty(), qPrintable("first statement: " + error));
        second = parseTuples(secondText, &error);
        QVERIFY2(error.isEmpty(), qPrintable("second statement: " + error));
    }

    void counts()
    {
        QCOMPARE(first.size(), 462);
        QCOMPARE(second.size(), 220);
    }

    void tellingTuplesStandAsWritten()
    {
        // text ends at ")", so the comma is added to compare with the row as it stands in the
        // statement.
        QCOMPARE(first.first().text + ",", QString("('MCF', '08 25 07 60 76', 'nothing.jpg', 0),"));
        QCOMPARE(second.first().text + ",",
                 QString("('Mutuelle Complémentaire d''Alsace', '', 'nothing.jpg', 1),"));
        QVERIFY(secondText.endsWith("('AAMCF', '08 25 07 60 76', 'nothing.jpg', 0);"));
        for (const char *tuple :
             {"('ABELA', '', 'nothing.jpg', 0),",
              "('ACORIS MUTUELLES (MUCIM STANISLAS)', '03 83 39 37 37', 'acoris.png', 1),",
              "('ADREA Mutuelle Pays de l''Ain', '04 74 32 37 71', 'Adrea mutuelles.jpg', 1),",
              "('MUTUELLE INTEGRANCE', '', 'nothing.jpg', 2),"})
            QVERIFY2((firstText + secondText).contains(QString::fromUtf8(tuple)), tuple);
    }

    void namesAndLogos()
    {
        // The three flags gather over both statements: at least one name has to show each trait,
        // not each name.
        bool apostrophe = false;
        bool accent = false;
        bool hundredPercent = false;
        for (const Tuple &tuple : first + second) {
            const QString name = tuple.strings.at(0);
            const QString logo = tuple.strings.at(2);
            QVERIFY2(!name.trimmed().isEmpty(), qPrintable(tuple.text));
            // The logo must be a bare file name: no separator of either kind and neither of the
            // two folder names.
            QVERIFY2(!logo.isEmpty() && !logo.contains('/') && !logo.contains('\\') &&
                         logo != "." && logo != "..",
                     qPrintable(tuple.text));
            QVERIFY2(tuple.treatment == "0" || tuple.treatment == "1" || tuple.treatment == "2",
                     qPrintable(tuple.text));
            apostrophe |= name.contains('\'');
            accent |= name.contains(QString::fromUtf8("é"));
            hundredPercent |= name.contains("100 %");
        }
        QVERIFY(apostrophe); // parsed back from a doubled apostrophe
        QVERIFY(accent);
        QVERIFY(hundredPercent);
    }
};

QTEST_GUILESS_MAIN(TestSeedData)
#include "tst_seeddata.moc"
