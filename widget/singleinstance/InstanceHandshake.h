#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QString>
#include <QtGlobal>

// Wire form of the handshake that a later start sends to the primary's local server:
// an 8-byte length prefix, then a body of key bytes, kind, instance number and CRC,
// all written by QDataStream (version Qt_5_6, big-endian). Pure functions only, so the
// parser can be driven by a fuzzer without sockets.
namespace InstanceHandshake {

constexpr int streamVersion = QDataStream::Qt_5_6;
constexpr int prefixSize = 8;
// A genuine body is 55 bytes; anything announcing more than this is refused at once, so a
// peer cannot make the primary buffer an arbitrary amount before the check.
constexpr qint64 maxBodyLength = 4096;

// Why a peer connects; one signed byte of the body.
enum ConnectionKind : qint8
{
    // A later start that may not run beside the primary, just before it exits.
    DuplicateStart = 1,
    // A secondary that runs on and announces itself.
    SecondaryStart = 2,
    // A connection that carries messages.
    MessageDelivery = 3,
};

enum class Status
{
    Accepted,
    Malformed,
    WrongKey,
    WrongCrc,
};

struct Parsed
{
    Status status = Status::Malformed;
    qint8 kind = 0;
    quint32 instanceId = 0;
};

inline quint16 crc(const QByteArray &bytes)
{
    return qChecksum(bytes.constData(), static_cast<uint>(bytes.size()), Qt::ChecksumIso3309);
}

inline QByteArray encodeBody(const QString &key, qint8 kind, quint32 instanceId)
{
    QByteArray body;
    QDataStream out(&body, QIODevice::WriteOnly);
    out.setVersion(streamVersion);
    out << key.toLatin1() << kind << static_cast<qint32>(instanceId);
    out << crc(body);
    return body;
}

inline QByteArray encodePrefix(qint64 bodyLength)
{
    QByteArray prefix;
    QDataStream out(&prefix, QIODevice::WriteOnly);
    out.setVersion(streamVersion);
    out << bodyLength;
    return prefix;
}

// Reads the signed 64-bit length from the first eight bytes; the caller provides them.
inline qint64 decodePrefix(const QByteArray &prefix)
{
    QDataStream in(prefix);
    in.setVersion(streamVersion);
    qint64 length = 0;
    in >> length;
    return in.status() == QDataStream::Ok ? length : -1;
}

// Zero or negative lengths are kept: their empty body fails the stream check and closes.
inline bool lengthTooLarge(qint64 bodyLength)
{
    return bodyLength > maxBodyLength;
}

inline Parsed parseBody(const QByteArray &body, const QString &key)
{
    Parsed result;
    QDataStream in(body);
    in.setVersion(streamVersion);
    QByteArray keyBytes;
    qint32 instanceId = 0;
    quint16 receivedCrc = 0;
    in >> keyBytes >> result.kind >> instanceId >> receivedCrc;
    if (in.status() != QDataStream::Ok)
        return result;
    result.instanceId = static_cast<quint32>(instanceId);

    const int nul = keyBytes.indexOf('\0');
    if (nul >= 0)
        keyBytes.truncate(nul);
    if (QString::fromLatin1(keyBytes) != key)
        result.status = Status::WrongKey;
    else if (crc(body.left(body.size() - 2)) != receivedCrc)
        result.status = Status::WrongCrc;
    else
        result.status = Status::Accepted;
    return result;
}

} // namespace InstanceHandshake
