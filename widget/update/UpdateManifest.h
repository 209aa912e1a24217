#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

class SignatureCheck;

// A release of the widget as the update channel announces it: the signed
// manifest (product, channel, version, installer name, size, SHA-256,
// minimum Windows version, a note, when it was signed and until when it
// holds) and the share of counters that take part in the rollout now.
struct UpdateManifest
{
    QString product;
    QString channel;
    QString version;
    QString installer;
    qint64 size = 0;
    QByteArray sha256; // 64 lower-case hexadecimal digits
    QString minWindows;
    QString note;
    QDateTime signedAt;
    QDateTime expires;
    int rollout = 0; // from the server, outside the signature

    // What a counter accepts.
    struct Expectation
    {
        QString product = QStringLiteral("vormelperlane");
        QString channel = QStringLiteral("stable");
        QString ownVersion;
        // "major.minor" of the running Windows; empty where not checked.
        QString windowsVersion;
        QDateTime now;
    };

    // The largest installer that the widget downloads.
    static constexpr qint64 maxInstallerBytes = 256 * 1024 * 1024;
    // How far the counter's clock may be wrong.
    static constexpr int clockErrorSeconds = 24 * 60 * 60;

    // Reads the channel's answer ({"manifest", "signature", "rollout"}),
    // checks the signature against `keys` before reading the manifest, then
    // every field against `expected`. Returns why it is refused, or an empty
    // string when `out` holds an acceptable release.
    static QString read(const QByteArray &answer, const SignatureCheck &keys,
                        const Expectation &expected, UpdateManifest *out);

    // Versions are four numbers (each 0-99999), compared part by part.
    static bool isVersion(const QString &text);
    // Negative, zero or positive as `a` is older than, equal to or newer than `b`.
    static int compareVersions(const QString &a, const QString &b);
    // The counter's bucket (0-99) for a version: the first four bytes
    // (big-endian) of SHA-256("<installation id>:<version>"), modulo 100. A
    // counter takes part when its bucket is below the rollout percentage.
    static int rolloutBucket(const QString &installationId, const QString &version);
    static bool isInstallerName(const QString &name);
};
