#pragma once

#include "store/RefreshValidators.h"

#include <QObject>
#include <QString>

class QSqlDatabase;

// Applies a refresh answer to the store file on a worker thread, with a
// connection of its own, so that neither reading a long answer nor writing
// its rows holds the window: the rows are replaced in one transaction, the
// same statements the store module has always used, and a reader sees either
// all the old rows or all the new ones. It also keeps, and reads back for the
// next request, what the answer's validators say of the list.
class RefreshWriter : public QObject
{
    Q_OBJECT
public:
    enum Outcome
    {
        Applied,   // the rows and the data version are the answer's
        Unchanged, // the answer is not newer than the store
        Refused,   // the answer or the store could not be used; nothing changed
    };
    Q_ENUM(Outcome)

    // How long a store that another program keeps locked is waited for.
    static constexpr int defaultBusyWaitMs = 10 * 60 * 1000;

    explicit RefreshWriter(const QString &connectionName);
    ~RefreshWriter() override;

    static void setBusyWait(int milliseconds);

public slots:
    // The validators kept for the list of `source` with the store's data
    // version, for the next request of that list; a row kept for another
    // address or another version is dropped. Emits validatorsRead() once,
    // with none when the store cannot be read at once.
    void readValidators(const QString &storeFile, const QString &source);
    // Reads `body`, the list of `source`, compares its data version with the
    // store's and replaces the rows when it is newer; keeps the answer's
    // `validators` with the version they describe and drops those kept
    // before. Emits done() once, whatever happens.
    void apply(const QString &storeFile, const QByteArray &body, const QString &source,
               const RefreshValidators &validators);

signals:
    void validatorsRead(const RefreshValidators &validators);
    void done(RefreshWriter::Outcome outcome, const QString &problem);

private:
    bool open(const QString &storeFile, QSqlDatabase *db, QString *problem);
    Outcome read(const QString &storeFile, const QByteArray &body, const QString &source,
                 const RefreshValidators &validators, QString *problem);
    Outcome write(QSqlDatabase &db, class RefreshAnswer &answer, const QString &source,
                  const RefreshValidators &validators, QString *problem);
    bool execWhenFree(QSqlDatabase &db, const QString &statement, QString *problem);

    const QString connectionName;
};
