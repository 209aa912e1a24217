#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVariant>
#include <QVector>

// The vendor server's answer to a data refresh, read and checked before
// anything of it reaches the store: its data version, then, when that version
// is to be applied, its insurer rows. An answer that the store must not take
// has a problem() saying why, for the log.
class RefreshAnswer
{
public:
    // Limits of what a counter accepts; the vendor's list is far below them.
    static constexpr qint64 maxBodyBytes = 16 * 1024 * 1024;
    static constexpr int maxRows = 100000;
    static constexpr int maxNameLength = 300;
    // Data versions are whole numbers that a double holds exactly.
    static constexpr qint64 maxVersion = (qint64(1) << 53) - 1;

    struct Row
    {
        QString name;
        QVariant phone, logo, treatment; // a null QVariant is stored as NULL
    };

    explicit RefreshAnswer(const QByteArray &body);

    // Why the answer is refused; empty while it is usable.
    QString problem() const { return refusal; }
    // False when the answer names no version: there is nothing to apply.
    bool hasVersion() const { return versionGiven; }
    qint64 version() const { return dataVersion; }

    // The rows of the list, in their order. Empty, with problem() set, when
    // the list is not one the store can take whole.
    QVector<Row> rows();

    // A stored data version as the store module has always read it: the
    // whole number its text begins with, or NaN.
    static double storedVersion(const QString &text);

private:
    void readVersion(const QJsonValue &value);
    bool readRow(const QJsonValue &element, int position, Row *row);

    QJsonObject result;
    QString refusal;
    bool versionGiven = false;
    qint64 dataVersion = 0;
};
