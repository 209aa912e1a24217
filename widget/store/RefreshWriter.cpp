#include "store/RefreshWriter.h"

#include "search/IndexHandOver.h"
#include "search/InsurerIndex.h"
#include "store/RefreshAnswer.h"
#include "store/StoreFile.h"

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <atomic>
#include <memory>

namespace {

std::atomic<int> busyWaitMs{RefreshWriter::defaultBusyWaitMs};

// Each attempt to take the store waits this long inside SQLite, so that a
// program that quits meanwhile is heard between two attempts.
const int busyAttemptMs = 500;
// Rows per INSERT statement: 400 bound values, far below SQLite's limit, and
// a fraction of the time that one statement per row costs.
const int insertBatchRows = 100;

QString insertStatement(int rows)
{
    QString statement =
        QStringLiteral("INSERT INTO `Mutuelles` (`name`, `phone`, `logo`, `treatment`) VALUES ");
    for (int i = 0; i < rows; ++i) {
        // The name is known to be present: IFNULL keeps an empty name empty.
        statement += i == 0 ? QStringLiteral("(IFNULL(?, ''), ?, ?, ?)")
                            : QStringLiteral(", (IFNULL(?, ''), ?, ?, ?)");
    }
    return statement;
}

bool insertRows(QSqlDatabase &db, const QVector<RefreshAnswer::Row> &rows, QString *problem)
{
    QSqlQuery full(db);
    full.prepare(insertStatement(insertBatchRows));
    for (int first = 0; first < rows.size(); first += insertBatchRows) {
        const int count = qMin(insertBatchRows, rows.size() - first);
        QSqlQuery partial(db);
        QSqlQuery &query = count == insertBatchRows ? full : partial;
        if (count != insertBatchRows)
            partial.prepare(insertStatement(count));
        for (int i = 0; i < count; ++i) {
            const RefreshAnswer::Row &row = rows.at(first + i);
            query.bindValue(i * 4, row.name);
            query.bindValue(i * 4 + 1, row.phone);
            query.bindValue(i * 4 + 2, row.logo);
            query.bindValue(i * 4 + 3, row.treatment);
        }
        if (!query.exec()) {
            *problem = query.lastError().text();
            return false;
        }
    }
    return true;
}

// The store's data version as the store module has always read it: the
// first "data_version" row's, or the seed's when there is none. `read` is
// false when the statement fails.
double storedDataVersion(QSqlDatabase &db, bool *read, QString *problem = nullptr)
{
    QSqlQuery version(db);
    *read = version.exec(
        QStringLiteral("SELECT `value` FROM `MutuellesSettings` WHERE `key` = \"data_version\""));
    if (!*read) {
        if (problem)
            *problem = version.lastError().text();
        return 0;
    }
    return version.next() ? RefreshAnswer::storedVersion(version.value(0).toString())
                          : double(StoreFile::seedDataVersion);
}

// The value of the validators' row, null when there is none.
QString storedValidators(QSqlDatabase &db)
{
    QSqlQuery row(db);
    row.prepare(QStringLiteral("SELECT `value` FROM `MutuellesSettings` WHERE `key` = ?"));
    row.addBindValue(RefreshValidators::storeKey);
    return row.exec() && row.next() ? row.value(0).toString() : QString();
}

// Replaces the validators' row by one of `value`, or by none when empty.
bool replaceValidators(QSqlDatabase &db, const QString &value, QString *problem)
{
    QSqlQuery remove(db);
    remove.prepare(QStringLiteral("DELETE FROM `MutuellesSettings` WHERE `key` = ?"));
    remove.addBindValue(RefreshValidators::storeKey);
    if (!remove.exec()) {
        *problem = remove.lastError().text();
        return false;
    }
    if (value.isEmpty())
        return true;
    QSqlQuery insert(db);
    insert.prepare(
        QStringLiteral("INSERT INTO `MutuellesSettings` (`key`, `value`) VALUES (?, ?)"));
    insert.addBindValue(RefreshValidators::storeKey);
    insert.addBindValue(value);
    if (!insert.exec()) {
        *problem = insert.lastError().text();
        return false;
    }
    return true;
}

} // namespace

RefreshWriter::RefreshWriter(const QString &connectionName) : connectionName(connectionName) {}

RefreshWriter::~RefreshWriter()
{
    if (QSqlDatabase::contains(connectionName)) {
        QSqlDatabase::database(connectionName, false).close();
        QSqlDatabase::removeDatabase(connectionName);
    }
}

void RefreshWriter::setBusyWait(int milliseconds)
{
    busyWaitMs = milliseconds;
}

void RefreshWriter::readValidators(const QString &storeFile, const QString &source)
{
    RefreshValidators kept;
    QSqlDatabase db;
    QString problem;
    // One attempt each: a store that another program holds is not waited
    // for, the list is asked for without validators.
    if (open(storeFile, &db, &problem)) {
        QSqlQuery row(db);
        row.prepare(QStringLiteral("SELECT `value` FROM `MutuellesSettings` WHERE `key` = ?"));
        row.addBindValue(RefreshValidators::storeKey);
        bool versionRead = false;
        const double version = storedDataVersion(db, &versionRead);
        if (row.exec() && row.next() && versionRead) {
            kept = RefreshValidators::fromStored(row.value(0).toString());
            row.finish();
            if (kept.source != source ||
                !(RefreshAnswer::storedVersion(kept.dataVersion) == version)) {
                kept = RefreshValidators();
                QSqlQuery drop(db);
                drop.prepare(QStringLiteral("DELETE FROM `MutuellesSettings` WHERE `key` = ?"));
                drop.addBindValue(RefreshValidators::storeKey);
                drop.exec();
            }
        }
    }
    emit validatorsRead(kept);
}

void RefreshWriter::apply(const QString &storeFile, const QByteArray &body, const QString &source,
                          const RefreshValidators &validators)
{
    QString problem;
    // The answer's memory is given back before anyone hears the outcome.
    const Outcome outcome = read(storeFile, body, source, validators, &problem);
    emit done(outcome, problem);
}

bool RefreshWriter::open(const QString &storeFile, QSqlDatabase *db, QString *problem)
{
    *db = QSqlDatabase::contains(connectionName)
              ? QSqlDatabase::database(connectionName, false)
              : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    if (db->databaseName() != storeFile) {
        db->close();
        db->setDatabaseName(storeFile);
    }
    db->setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyAttemptMs));
    if (!db->isOpen() && !db->open()) {
        *problem = QStringLiteral("the store cannot be opened: ") + db->lastError().text();
        return false;
    }
    return true;
}

RefreshWriter::Outcome RefreshWriter::read(const QString &storeFile, const QByteArray &body,
                                           const QString &source,
                                           const RefreshValidators &validators, QString *problem)
{
    RefreshAnswer answer(body);
    if (!answer.problem().isEmpty()) {
        *problem = answer.problem();
        return Refused;
    }
    QSqlDatabase db;
    if (!open(storeFile, &db, problem))
        return Refused;
    return write(db, answer, source, validators, problem);
}

// Runs `statement`, waiting while another connection or program holds the
// store, up to the busy wait.
bool RefreshWriter::execWhenFree(QSqlDatabase &db, const QString &statement, QString *problem)
{
    QElapsedTimer waited;
    waited.start();
    bool announced = false;
    for (;;) {
        QSqlQuery query(db);
        if (query.exec(statement))
            return true;
        if (!StoreFile::isBusy(query.lastError()) || waited.elapsed() > busyWaitMs ||
            QThread::currentThread()->isInterruptionRequested()) {
            *problem = query.lastError().text();
            return false;
        }
        if (!announced) {
            qCInfo(lcStore) << "Insurer store is busy; the data refresh waits for its turn";
            announced = true;
        }
    }
}

RefreshWriter::Outcome RefreshWriter::write(QSqlDatabase &db, RefreshAnswer &answer,
                                            const QString &source,
                                            const RefreshValidators &validators, QString *problem)
{
    // Taken for writing at once, so that the version read below is still the
    // store's when the rows are replaced.
    if (!execWhenFree(db, QStringLiteral("BEGIN IMMEDIATE"), problem)) {
        *problem = QStringLiteral("the store stayed busy: ") + *problem;
        return Refused;
    }
    const auto rollBack = [&db] { QSqlQuery(db).exec(QStringLiteral("ROLLBACK")); };

    bool versionRead = false;
    const double localVersion = storedDataVersion(db, &versionRead, problem);
    if (!versionRead) {
        rollBack();
        return Refused;
    }
    // NaN, a stored version that is no number, compares greater with nothing.
    if (!answer.hasVersion() || !(double(answer.version()) > localVersion)) {
        // The answer's validators describe the rows kept only when it
        // brings their very version; those of another version are dropped.
        const bool same = answer.hasVersion() && double(answer.version()) == localVersion;
        const QString kept = same ? validators.stored(source, answer.version()) : QString();
        QString unkept;
        // Written only when they differ: an unchanged list leaves the file as it was.
        if (kept == storedValidators(db))
            rollBack();
        else if (!replaceValidators(db, kept, &unkept) ||
                 !execWhenFree(db, QStringLiteral("COMMIT"), &unkept)) {
            rollBack();
            qCWarning(lcStore).noquote()
                << "Data refresh: the list's validators could not be written:" << unkept;
        }
        return Unchanged;
    }

    const QVector<RefreshAnswer::Row> rows = answer.rows();
    if (!answer.problem().isEmpty()) {
        *problem = answer.problem();
        rollBack();
        return Refused;
    }
    QSqlQuery remove(db);
    QSqlQuery update(db);
    update.prepare(QStringLiteral(
        "UPDATE `MutuellesSettings` SET `value` = ? WHERE `key` = \"data_version\""));
    update.addBindValue(QString::number(answer.version()));
    const bool written =
        remove.exec(QStringLiteral("DELETE FROM `Mutuelles`")) && insertRows(db, rows, problem) &&
        update.exec() &&
        replaceValidators(db, validators.stored(source, answer.version()), problem);
    if (!written) {
        if (problem->isEmpty())
            *problem = (remove.lastError().isValid() ? remove : update).lastError().text();
        rollBack();
        return Refused;
    }
    // The search's index of the new rows, read back inside the transaction
    // and so exactly what the commit makes visible: built here rather than
    // at the next keystroke, on the window's thread.
    auto index = std::make_shared<InsurerIndex>();
    const bool indexed = index->load(db);
    if (indexed)
        index->setStamp(InsurerIndex::readStamp(db));
    if (!execWhenFree(db, QStringLiteral("COMMIT"), problem)) {
        rollBack();
        return Refused;
    }
    if (indexed && !index->stamp().isEmpty())
        IndexHandOver::offer(db.databaseName(), std::move(index));
    return Applied;
}
