/*
 * Answers a typed text with a list of positions in an in-memory index of the insurer rows, and
 * serves those rows to QML through the model's roles. A search first brings the index up to date
 * with the store, then matches the text by SQL and by folded names, and swaps the result in with
 * one model reset. Positions have a meaning only for the index they were computed from, so a
 * search or a path change empties the list before replacing that index.
 */
#include "search/SuggestionModel.h"

#include "search/IndexHandOver.h"
#include "search/TextFolding.h"
#include "store/StoreFile.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QQmlEngine>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThreadPool>
#include <QtQml>
#include <utility>

Q_LOGGING_CATEGORY(lcSearch, "perlane.search")

namespace {

// The store module's two statements, whose rows come first, in their order.
// They select the identifiers alone: the fields come from the index, which
// holds the table as of the same data version, and reading every column of
// a long answer through the SQL module costs a third of a keystroke.
const char startsWithStatement[] = "SELECT `id` FROM `Mutuelles` WHERE `name` LIKE ? ORDER BY name";
// The NOT LIKE leaves out the rows that the first statement already gave.
const char containsStatement[] =
    "SELECT `id` FROM `Mutuelles` WHERE `name` LIKE ? AND `name` NOT LIKE ? ORDER BY name";
// Changes whenever another connection has committed to the file.
const char versionStatement[] = "PRAGMA data_version";

// Freeing a long index takes milliseconds: a pool thread does it.
void releaseElsewhere(std::shared_ptr<const InsurerIndex> index)
{
    // The pool thread drops this reference; the rows are freed there only if no one else holds the
    // index. An empty one is cheap and goes right here.
    if (index && index->size() > 0)
        QThreadPool::globalInstance()->start(
            [index = std::move(index)]() mutable { index.reset(); });
}

} // namespace

// The object's address in the connection name keeps models that live at the same time on separate
// connections.
SuggestionModel::SuggestionModel(QObject *parent)
    : QAbstractListModel(parent),
      connectionName(QStringLiteral("perlane-search-%1").arg(quintptr(this), 0, 16)),
      insurers(std::make_shared<InsurerIndex>())
{
    retireTimer.setSingleShot(true);
    retireTimer.setInterval(retireDelayMs);
    connect(&retireTimer, &QTimer::timeout, this, [this] { releaseElsewhere(std::move(retired)); });
}

SuggestionModel::~SuggestionModel()
{
    // Closing moves the current index into `retired`, so the release has to come after it.
    closeStore();
    releaseElsewhere(std::move(retired));
}

void SuggestionModel::registerQmlType()
{
    qmlRegisterType<SuggestionModel>("VormelPerlane.Search", 1, 0, "SuggestionModel");
}

int SuggestionModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : suggestions.size();
}

QVariant SuggestionModel::data(const QModelIndex &modelIndex, int role) const
{
    if (!modelIndex.isValid() || modelIndex.row() >= suggestions.size())
        return QVariant();
    // No check against the index size here: it relies on the list being emptied before `insurers`
    // changes.
    const InsurerIndex::Row &row = insurers->at(suggestions.at(modelIndex.row()));
    switch (role) {
    case IdRole:
        return row.id;
    case NameRole:
        return row.name;
    case PhoneRole:
        return row.phone;
    case LogoRole:
        return row.logo;
    case TreatmentRole:
        return row.treatment;
    default:
        return QVariant();
    }
}

QHash<int, QByteArray> SuggestionModel::roleNames() const
{
    return {{IdRole, "id"},
            {NameRole, "name"},
            {PhoneRole, "phone"},
            {LogoRole, "logo"},
            {TreatmentRole, "treatment"}};
}

void SuggestionModel::setStorePath(const QString &storePath)
{
    if (storePath == path)
        return;
    // Listed rows point into the index of the old store.
    resetSuggestions();
    closeStore();
    path = storePath;
    emit storePathChanged();
}

void SuggestionModel::search(const QString &text)
{
    // Only a pending release is put off, by the full delay again; replaceIndex() is what starts
    // the timer.
    if (retireTimer.isActive())
        retireTimer.start(); // typing goes on
    // Without this, the pattern would be a bare "%" and list the whole table.
    if (text.isEmpty()) {
        setSuggestions({});
        return;
    }
    // Must precede matches(), which works on the index this leaves in place. With a busy store the
    // statements are skipped, as they could wait for the same lock again.
    const IndexState state = refreshIndex();
    if (state == IndexState::Unavailable)
        resetSuggestions();
    else
        setSuggestions(matches(text, state == IndexState::Fresh));
}

void SuggestionModel::clear()
{
    setSuggestions({});
}

QVariantMap SuggestionModel::get(int row) const
{
    QVariantMap out;
    if (row < 0 || row >= suggestions.size())
        return out;
    const QHash<int, QByteArray> roles = roleNames();
    for (auto role = roles.cbegin(); role != roles.cend(); ++role)
        out.insert(QString::fromLatin1(role.value()), data(this->index(row), role.key()));
    return out;
}

SuggestionModel::IndexState SuggestionModel::refreshIndex()
{
    // A non-null versionQuery doubles as the sign that the store is open: openStore() creates it
    // and closeStore() drops it.
    if (!versionQuery && !openStore())
        return IndexState::Unavailable;
    if (!versionQuery->exec() || !versionQuery->next()) {
        // Copied first, because finish() clears the error of an active query and storeBusy() may
        // destroy the query itself.
        const QSqlError error = versionQuery->lastError();
        versionQuery->finish();
        return storeBusy(error);
    }
    const qint64 version = versionQuery->value(0).toLongLong();
    versionQuery->finish();
    // The number is comparable only within one connection, which is why closeStore() sets
    // indexedVersion back to -1 and so forces a new index after reopening.
    if (version != indexedVersion) {
        // Positions of listed rows are about to change meaning.
        resetSuggestions();
        const QSqlDatabase db = QSqlDatabase::database(connectionName, false);
        // Taking removes the offer, so one whose stamp does not match is dropped for good and the
        // table is read instead.
        std::shared_ptr<const InsurerIndex> offered = IndexHandOver::take(path);
        const QString stamp = offered ? InsurerIndex::readStamp(db) : QString();
        if (offered && !stamp.isEmpty() && offered->stamp() == stamp) {
            replaceIndex(std::move(offered));
        } else {
            releaseElsewhere(std::move(offered));
            auto fresh = std::make_shared<InsurerIndex>();
            QSqlError error;
            if (!fresh->load(db, &error))
                return storeBusy(error);
            ++loads;
            replaceIndex(std::move(fresh));
        }
        // Noted only on success, so a failed load is tried again at the next search. The version
        // was read before the rows: a commit in between shows as a newer number next time and
        // renews the index once more.
        indexedVersion = version;
    }
    // Lets the next busy spell be logged again, once.
    busyReported = false;
    return IndexState::Fresh;
}

void SuggestionModel::replaceIndex(std::shared_ptr<const InsurerIndex> index)
{
    std::shared_ptr<const InsurerIndex> replaced = std::exchange(insurers, std::move(index));
    if (!replaced || replaced->size() == 0)
        return;
    // Only one replaced index is kept back. If B replaces A, A is retired; if C then replaces B
    // before the timer fires, B is retired and A goes to the pool at once.
    releaseElsewhere(std::exchange(retired, std::move(replaced)));
    retireTimer.start();
}

// A store that another program holds locked (a backup, a scanner) is waited
// for briefly; the names already in memory answer meanwhile. Any other error
// closes the store, to be opened anew at the next search.
SuggestionModel::IndexState SuggestionModel::storeBusy(const QSqlError &error)
{
    if (!StoreFile::isBusy(error)) {
        qCWarning(lcSearch) << "Cannot read the insurer store:" << error.text();
        // Before closeStore(), which puts an empty index in place of the one that the listed
        // positions refer to.
        resetSuggestions();
        closeStore();
        return IndexState::Unavailable;
    }
    if (!busyReported) {
        qCWarning(lcSearch) << "Insurer store is busy; suggestions come from the"
                            << insurers->size() << "names already read";
        busyReported = true;
    }
    return insurers->size() > 0 ? IndexState::MemoryOnly : IndexState::Unavailable;
}

bool SuggestionModel::openStore()
{
    if (path.isEmpty())
        path = StoreFile::moduleFile(qmlEngine(this));
    // Opened read-only: the store module alone writes, and a missing file
    // (a store that could not be created) is not made here.
    if (path.isEmpty() || !QFileInfo::exists(path))
        return false;
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    db.setDatabaseName(path);
    // The timeout applies to a blocked statement, after which SQLite reports the store as busy and
    // storeBusy() takes over.
    db.setConnectOptions(
        QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=%1").arg(busyWaitMs));
    if (!db.open()) {
        qCWarning(lcSearch) << "Cannot open the insurer store" << path << db.lastError().text();
        // The local handle has to let go first: removeDatabase() expects no handle or query to be
        // using the connection.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connectionName);
        return false;
    }
    startsWithQuery = std::make_unique<QSqlQuery>(db);
    containsQuery = std::make_unique<QSqlQuery>(db);
    versionQuery = std::make_unique<QSqlQuery>(db);
    for (QSqlQuery *query : {startsWithQuery.get(), containsQuery.get(), versionQuery.get()})
        query->setForwardOnly(true);
    if (!startsWithQuery->prepare(QLatin1String(startsWithStatement)) ||
        !containsQuery->prepare(QLatin1String(containsStatement)) ||
        !versionQuery->prepare(QLatin1String(versionStatement))) {
        qCWarning(lcSearch) << "Cannot prepare the search:" << startsWithQuery->lastError().text();
        closeStore();
        return false;
    }
    return true;
}

void SuggestionModel::closeStore()
{
    // The queries go before the connection they use.
    startsWithQuery.reset();
    containsQuery.reset();
    versionQuery.reset();
    // An empty index rather than null, so `insurers` can be used without a check.
    replaceIndex(std::make_shared<InsurerIndex>());
    indexedVersion = -1;
    // Also reached when nothing was opened, from the destructor or a path change. The `false`
    // keeps database() from opening a connection just to close it.
    if (QSqlDatabase::contains(connectionName)) {
        QSqlDatabase::database(connectionName, false).close();
        QSqlDatabase::removeDatabase(connectionName);
    }
}

QVector<int> SuggestionModel::matches(const QString &text, bool withStatements)
{
    QVector<int> positions;
    // One flag per index position, shared by both statements and the folded pass, so that a row is
    // listed once.
    QVector<bool> taken(insurers->size(), false);
    const QString prefixPattern = text + QLatin1Char('%');
    if (withStatements) {
        appendStoreMatches(*startsWithQuery, {prefixPattern}, positions, taken);
        // Bound in the order of the placeholders: for "ma", LIKE '%ma%' and NOT LIKE 'ma%'.
        appendStoreMatches(*containsQuery, {QLatin1Char('%') + prefixPattern, prefixPattern},
                           positions, taken);
    }

    const QString folded = TextFolding::fold(text);
    // Any name starts with an empty string, so a text that folds to nothing would otherwise list
    // every remaining row.
    if (folded.isEmpty())
        return positions;
    // Held apart so that a single pass in name order can still put the names beginning with the
    // text first.
    QVector<int> inside;
    for (int position = 0; position < insurers->size(); ++position) {
        if (taken.at(position))
            continue;
        const QString &name = insurers->at(position).foldedName;
        if (name.startsWith(folded))
            positions.append(position);
        else if (name.contains(folded))
            inside.append(position);
    }
    return positions + inside;
}

// Runs one of the store's statements and appends the rows it gives, in its
// order, that are not listed yet.
void SuggestionModel::appendStoreMatches(QSqlQuery &query, const QStringList &patterns,
                                         QVector<int> &positions, QVector<bool> &taken)
{
    for (int i = 0; i < patterns.size(); ++i)
        query.bindValue(i, patterns.at(i));
    // A failure costs only this statement's rows; the folded pass in matches() still runs.
    if (!query.exec()) {
        qCWarning(lcSearch) << "Search statement failed:" << query.lastError().text();
        return;
    }
    while (query.next()) {
        // Gives -1 for a row committed after the index was read; it is skipped, since there are no
        // fields to show for it.
        const int position = insurers->positionOf(query.value(0).toLongLong());
        if (position >= 0 && !taken.at(position)) {
            taken[position] = true;
            positions.append(position);
        }
    }
    // Ends the read, so that the store module can write again.
    query.finish();
}

void SuggestionModel::resetSuggestions()
{
    setSuggestions({});
}

void SuggestionModel::setSuggestions(const QVector<int> &positions)
{
    if (positions.isEmpty() && suggestions.isEmpty())
        return;
    const int before = suggestions.size();
    beginResetModel();
    suggestions = positions;
    endResetModel();
    // The reset happens even when the size stays the same, since the rows may differ;
    // countChanged() is only for a new size.
    if (suggestions.size() != before)
        emit countChanged();
}
