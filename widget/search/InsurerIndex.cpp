/*
 * Reads the insurer table into a vector in name order, with a hash from identifier to position,
 * and condenses the store's state into a short stamp. Equal stamps let an index read over one
 * connection serve a reader on another. Loading leaves the stamp alone: it is noted separately,
 * through setStamp().
 */
#include "search/InsurerIndex.h"

#include "search/TextFolding.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

bool InsurerIndex::load(const QSqlDatabase &db, QSqlError *error)
{
    // Filled aside and moved in at the end, so a failure halfway leaves the members untouched.
    QVector<Row> rows;
    QHash<qint64, int> positions;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    const bool read = query.exec(QStringLiteral("SELECT `id`, `name`, `phone`, `logo`, `treatment` "
                                                "FROM `Mutuelles` ORDER BY name"));
    while (read && query.next()) {
        Row row;
        row.id = query.value(0).toLongLong();
        row.name = query.value(1);
        row.phone = query.value(2);
        row.logo = query.value(3);
        row.treatment = query.value(4);
        row.foldedName = TextFolding::fold(row.name.toString());
        // Taken before the append, so size() is the new row's position, 0 for the first.
        positions.insert(row.id, rows.size());
        rows.append(row);
    }
    // A step that fails (a lock taken meanwhile) ends the loop like the last row.
    if (!read || query.lastError().isValid()) {
        if (error)
            *error = query.lastError();
        return false;
    }
    this->rows = std::move(rows);
    this->positions = std::move(positions);
    return true;
}

void InsurerIndex::clear()
{
    rows.clear();
    positions.clear();
    storeStamp.clear();
}

QString InsurerIndex::readStamp(const QSqlDatabase &db)
{
    // Each part is read from a b-tree's edge, not by a scan: a keystroke
    // pays next to nothing for it.
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral(
            "SELECT (SELECT `seq` FROM `sqlite_sequence` WHERE `name` = 'Mutuelles'), "
            "(SELECT MIN(`id`) FROM `Mutuelles`), (SELECT MAX(`id`) FROM `Mutuelles`), "
            "(SELECT `value` FROM `MutuellesSettings` WHERE `key` = 'data_version' LIMIT 1)")) ||
        !query.next())
        return QString();
    QStringList parts;
    // A NULL part becomes an empty string but keeps its slash: sequence 120, no rows and version 7
    // give "120///7".
    for (int i = 0; i < 4; ++i)
        parts << query.value(i).toString();
    query.finish();
    return parts.join(QLatin1Char('/'));
}
