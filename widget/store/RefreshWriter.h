#pragma once

#include <QObject>
#include <QString>

class QSqlDatabase;

// Applies a refresh answer to the store file on a worker thread, with a
// connection of its own, so that neither reading a long answer nor writing
// its rows holds the window: the rows are replaced in one transaction, the
// same statements the store module has always used, and a reader sees either
// all the old rows or all the new ones.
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
    // Reads `body`, compares its data version with the store's and replaces
    // the rows when it is newer. Emits done() once, whatever happens.
    void apply(const QString &storeFile, const QByteArray &body);

signals:
    void done(RefreshWriter::Outcome outcome, const QString &problem);

private:
    Outcome read(const QString &storeFile, const QByteArray &body, QString *problem);
    Outcome write(QSqlDatabase &db, class RefreshAnswer &answer, QString *problem);
    bool execWhenFree(QSqlDatabase &db, const QString &statement, QString *problem);

    const QString connectionName;
};
