/*
 * Loads the insurers into memory in name order, each with a folded copy of its name, and maps each
 * id to its position in that list. The list and the map are filled and cleared together, so a
 * position stays valid until the next load.
 */
#include "search/InsurerIndex.h"

#include "search/TextFolding.h"

#include <QSqlDatabase>
#include <QSqlQuery>

bool InsurerIndex::load(const QSqlDatabase &db)
{
    // Clearing comes first, so a failed query leaves the index empty rather than stale.
    clear();
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT `id`, `name`, `phone`, `logo`, `treatment` "
                                   "FROM `Mutuelles` ORDER BY name")))
        return false;
    while (query.next()) {
        Row row;
        row.id = query.value(0).toLongLong();
        row.name = query.value(1);
        row.phone = query.value(2);
        row.logo = query.value(3);
        row.treatment = query.value(4);
        row.foldedName = TextFolding::fold(row.name.toString());
        positions.insert(row.id, rows.size());
        rows.append(row);
    }
    return true;
}

void InsurerIndex::clear()
{
    rows.clear();
    positions.clear();
}
