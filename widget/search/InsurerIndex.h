#pragma once

#include <QHash>
#include <QString>
#include <QVariant>
#include <QVector>

class QSqlDatabase;
class QSqlError;

// The insurer rows of the store held in memory, in the order of the store's
// "ORDER BY name", each with its folded name (TextFolding). Built when the
// store is opened and again whenever its rows changed.
//
// Reading and folding a long table takes a third of a second: the data
// refresh builds the index of the rows it writes on its own worker thread and
// hands it over (IndexHandOver); the suggestion model takes it in place of
// reading the table itself, once the store shows the same rows (stamp()).
class InsurerIndex
{
public:
    struct Row
    {
        qint64 id = 0;
        QVariant name, phone, logo, treatment;
        QString foldedName;
    };

    // Reads every row of `Mutuelles`; false, with the index as it was, when
    // the statement fails (no table, damaged file, a store locked by another
    // program), and `error` says why.
    bool load(const QSqlDatabase &db, QSqlError *error = nullptr);
    void clear();

    int size() const { return rows.size(); }
    const Row &at(int position) const { return rows.at(position); }
    // The position of the row with this identifier, or -1.
    int positionOf(qint64 id) const { return positions.value(id, -1); }

    // What tells one content of the store from another, as the widget writes
    // it (the refresh replaces every row, a rebuild drops the table): the last
    // row identifier given, the first and last identifiers present and the
    // data version. Empty when it cannot be read.
    static QString readStamp(const QSqlDatabase &db);
    // The stamp of the store this index was read from, when it was noted.
    QString stamp() const { return storeStamp; }
    void setStamp(const QString &stamp) { storeStamp = stamp; }

private:
    QVector<Row> rows;
    QHash<qint64, int> positions;
    QString storeStamp;
};
