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

private:
    QVector<Row> rows;
    QHash<qint64, int> positions;
};
