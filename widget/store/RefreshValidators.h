#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

class QNetworkRequest;

// What the list answer's ETag and Last-Modified say of the list. They are kept
// in the store's settings, in one row, beside the data version they came with
// and the address they came from, and are sent back as If-None-Match and
// If-Modified-Since at the next refresh of that address: a list that has not
// changed then costs a 304 of a few hundred bytes rather than the whole list.
// They count only while the store's data version is the one kept with them,
// so a store rebuilt or reseeded, by this program or an older one, drops them.
class RefreshValidators
{
public:
    // The key of their row in `MutuellesSettings`.
    static inline const QString storeKey = QStringLiteral("refresh_validators");
    static constexpr int maxTagBytes = 256;
    static constexpr int maxDateBytes = 64;

    // An answer's ETag and Last-Modified (empty when absent). One that is
    // refused is left out, and `refusal` says why in a few words.
    static RefreshValidators fromAnswer(const QByteArray &etag, const QByteArray &lastModified,
                                        QString *refusal);
    // The value of their store row; empty when it cannot be read.
    static RefreshValidators fromStored(const QString &value);
    // The value of their store row, for the list of `source` at `dataVersion`.
    QString stored(const QString &source, qint64 dataVersion) const;

    bool isEmpty() const { return etag.isEmpty() && lastModified.isEmpty(); }
    // Makes `request` ask for the list only if it changed since.
    void addTo(QNetworkRequest &request) const;

    QByteArray etag;
    QByteArray lastModified;
    // Of a stored row: the address of the list and the data version it held.
    QString source;
    QString dataVersion;
};

Q_DECLARE_METATYPE(RefreshValidators)
