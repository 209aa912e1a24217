// libFuzzer target for the logo decoder path: the bytes of a PNG or JPEG
// upload as the management API decodes and encodes them again. A refusal is
// an HttpError of 400, 413 or 415 whose message is valid UTF-8 (it reaches a
// JSON answer); an accepted picture stays within the limits and decodes
// again to the same size. scripts/server-test.sh gives each input a time
// limit, so that a picture whose decoding work has no bound shows.
#include "http/HttpError.h"
#include "publish/LogoCodec.h"
#include "publish/TextRules.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    try {
        const Picture picture = reencodeLogo(bytes);
        if (picture.width < 1 || picture.height < 1 || picture.width > maxLogoSide ||
            picture.height > maxLogoSide || picture.bytes.size() > maxLogoBytes)
            std::abort();
        const Picture again = reencodeLogo(picture.bytes);
        if (again.contentType != picture.contentType || again.width != picture.width ||
            again.height != picture.height)
            std::abort();
    } catch (const HttpError &refusal) {
        if ((refusal.status() != 400 && refusal.status() != 413 && refusal.status() != 415) ||
            !TextRules::isValidUtf8(refusal.what()))
            std::abort();
    }
    return 0;
}
