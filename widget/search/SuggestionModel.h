#pragma once

#include "search/InsurerIndex.h"

#include <QAbstractListModel>
#include <QString>
#include <QTimer>
#include <QVector>
#include <memory>

class QSqlError;
class QSqlQuery;

// The search box's suggestions, read from the insurer store file that the
// store module writes. For a typed text it lists first the rows of the
// store's two statements (names that begin with the text, then names that
// contain it, as the store module answers them), then the rows that only the
// forgiving match finds (TextFolding), those whose folded name begins with
// the folded text before the others. Each row appears once.
//
// The store is opened read-only on the first search; the folded names are
// renewed whenever another connection has committed a change to the file
// since the last search: taken from the data refresh, which builds them on
// its worker thread for the rows it writes, or else read here. While another
// program holds the store locked, the suggestions come from the names held in
// memory after a short wait, so that a keystroke never waits for that lock.
class SuggestionModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The store's SQLite file. Left empty, it is the "Mutuelles" database
    // under the QML engine's offline storage path.
    Q_PROPERTY(QString storePath READ storePath WRITE setStorePath NOTIFY storePathChanged)

public:
    enum Role
    {
        IdRole = Qt::UserRole + 1,
        NameRole,
        PhoneRole,
        LogoRole,
        TreatmentRole
    };

    // How long a search waits for a store locked by another program.
    static constexpr int busyWaitMs = 100;
    // How long typing must pause before a replaced index is freed.
    static constexpr int retireDelayMs = 1000;

    explicit SuggestionModel(QObject *parent = nullptr);
    ~SuggestionModel() override;

    // Makes the type available to scenes as VormelPerlane.Search 1.0.
    static void registerQmlType();

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return suggestions.size(); }
    QString storePath() const { return path; }
    void setStorePath(const QString &storePath);

    // Refills the suggestions for `text`; an empty text only empties them.
    Q_INVOKABLE void search(const QString &text);
    Q_INVOKABLE void clear();
    // The row at `row` as an object with the five roles, or an empty one.
    Q_INVOKABLE QVariantMap get(int row) const;

    // How many times this model read the whole table itself, for tests and
    // benchmarks.
    int indexLoads() const { return loads; }

signals:
    void countChanged();
    void storePathChanged();

private:
    enum class IndexState
    {
        Fresh,      // the index holds the store's rows as of now
        MemoryOnly, // the store is busy: the index holds the rows last read
        Unavailable,
    };

    IndexState refreshIndex();
    void replaceIndex(std::shared_ptr<const InsurerIndex> index);
    IndexState storeBusy(const QSqlError &error);
    bool openStore();
    void closeStore();
    // The rows for `text`; without the store's statements when it is busy.
    QVector<int> matches(const QString &text, bool withStatements);
    void appendStoreMatches(QSqlQuery &query, const QStringList &patterns, QVector<int> &positions,
                            QVector<bool> &taken);
    void setSuggestions(const QVector<int> &positions);
    void resetSuggestions();

    QString path;
    const QString connectionName;
    std::unique_ptr<QSqlQuery> startsWithQuery, containsQuery, versionQuery;
    qint64 indexedVersion = -1;
    bool busyReported = false;
    std::shared_ptr<const InsurerIndex> insurers;
    // The index replaced last, freed on another thread once typing pauses:
    // freeing a long one takes a core for a while, which a keystroke would feel.
    std::shared_ptr<const InsurerIndex> retired;
    QTimer retireTimer;
    int loads = 0;
    QVector<int> suggestions; // positions in `insurers`
};
