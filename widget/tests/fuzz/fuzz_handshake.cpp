// libFuzzer target: feeds arbitrary bytes to the handshake reader as one connection's
// input, and once more as a bare body.
#include "singleinstance/InstanceHandshake.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Same 44-character shape as a real key; the seed corpus is built with it.
const QString fuzzKey = QStringLiteral("q+6Kpo3hQ_Y1Zr0b9dWm4xLc7NvT2sJfHgE8aUiRkB5=");

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkParsed(const QByteArray &body)
{
    const InstanceHandshake::Parsed parsed = InstanceHandshake::parseBody(body, fuzzKey);
    if (parsed.status == InstanceHandshake::Status::Accepted) {
        // An accepted body carries at least the key, kind, number and CRC.
        check(body.size() >= 4 + fuzzKey.size() + 7);
        const QByteArray again =
            InstanceHandshake::encodeBody(fuzzKey, parsed.kind, parsed.instanceId);
        check(InstanceHandshake::parseBody(again, fuzzKey).status ==
              InstanceHandshake::Status::Accepted);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<int>(size));
    checkParsed(input);

    if (input.size() < InstanceHandshake::prefixSize)
        return 0;
    const qint64 length =
        InstanceHandshake::decodePrefix(input.left(InstanceHandshake::prefixSize));
    if (InstanceHandshake::lengthTooLarge(length))
        return 0;
    const QByteArray rest = input.mid(InstanceHandshake::prefixSize);
    if (rest.size() < length)
        return 0;
    checkParsed(length > 0 ? rest.left(static_cast<int>(length)) : QByteArray());
    return 0;
}
