/*
 * Turns the text of an uploaded `.release` file into a checked ReleaseManifest, or refuses it with
 * an HttpError. parseRelease unpacks the JSON envelope into the manifest's text and a raw
 * signature; verify tests that signature with UpdateKeys, then hands the text to parseManifest for
 * the fields. The manifest travels as a string, not as nested JSON, because the signature covers
 * its exact bytes. Loading the keys throws std::runtime_error instead, as it concerns the server's
 * setup and not a request. WidgetVersion supplies the order in which releases are compared.
 */
#include "updates/ReleaseManifest.h"

#include "http/HttpError.h"
#include "publish/TextRules.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

using nlohmann::json;

std::optional<WidgetVersion> WidgetVersion::parse(const std::string &text)
{
    WidgetVersion version;
    std::size_t at = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        std::size_t digits = 0;
        std::uint32_t value = 0;
        // Up to six digits are read, one more than allowed, so that the test below can tell a
        // number that is too long. The cap also keeps `value` at 999999 at most, far from
        // overflowing 32 bits.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 6) {
            value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 5)
            return std::nullopt;
        version.parts[part] = value;
        if (part < 3) {
            if (at >= text.size() || text[at] != '.')
                return std::nullopt;
            ++at;
        }
    }
    if (at != text.size())
        return std::nullopt;
    return version;
}

std::string WidgetVersion::text() const
{
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
           std::to_string(parts[2]) + "." + std::to_string(parts[3]);
}

std::string WidgetVersion::sortKey() const
{
    char key[32];
    // Parts up to 99999 give 4 * 5 digits and 3 dots: 23 characters plus the terminator. The
    // padding makes 9 sort before 10, as "00009" and "00010"; as plain text "10" would come first.
    std::snprintf(key, sizeof key, "%05u.%05u.%05u.%05u", parts[0], parts[1], parts[2], parts[3]);
    return key;
}

namespace {

struct KeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

} // namespace

// Keeps the OpenSSL handles out of the header; KeyPtr frees each key when the vector goes.
struct UpdateKeys::Impl
{
    std::vector<KeyPtr> keys;
};

UpdateKeys::UpdateKeys() : impl_(std::make_unique<Impl>()) {}
// The destructor and the moves are defined here, where Impl is complete, because unique_ptr needs
// that to delete it. A moved-from UpdateKeys has a null impl_, which count() and verify() allow
// for.
UpdateKeys::~UpdateKeys() = default;
UpdateKeys::UpdateKeys(UpdateKeys &&) noexcept = default;
UpdateKeys &UpdateKeys::operator=(UpdateKeys &&) noexcept = default;

// Walks the text from one BEGIN marker to the next and skips what stands outside the blocks. One
// unreadable or non-Ed25519 key gives up the whole set: the caller gets all the keys or an
// exception.
UpdateKeys UpdateKeys::fromPem(const std::string &pem)
{
    UpdateKeys result;
    const std::string begin = "-----BEGIN PUBLIC KEY-----";
    const std::string end = "-----END PUBLIC KEY-----";
    std::size_t at = 0;
    for (auto start = pem.find(begin); start != std::string::npos; start = pem.find(begin, at)) {
        const auto stop = pem.find(end, start);
        if (stop == std::string::npos)
            throw std::runtime_error("a public key block is not closed");
        // The next search starts after this end marker, so each round moves forward and the loop
        // ends.
        at = stop + end.size();
        const std::string block = pem.substr(start, at - start) + "\n";
        // The BIO reads from `block` without copying it, so `block` has to outlive `bio`; declared
        // first, it is destroyed last.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), BIO_free);
        KeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!key)
            throw std::runtime_error("a public key block cannot be read");
        if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
            throw std::runtime_error("a public key is not an Ed25519 key");
        result.impl_->keys.push_back(std::move(key));
    }
    if (result.impl_->keys.empty())
        throw std::runtime_error("no public key (-----BEGIN PUBLIC KEY-----) found");
    if (result.impl_->keys.size() > 2)
        throw std::runtime_error("more than two public keys: one, or two during a roll-over");
    return result;
}

UpdateKeys UpdateKeys::fromFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read the update keys " + path);
    std::stringstream text;
    text << file.rdbuf();
    // The same exception type is thrown again with the path in front, so that the log tells which
    // file is concerned.
    try {
        return fromPem(text.str());
    } catch (const std::runtime_error &error) {
        throw std::runtime_error("the update keys " + path + ": " + error.what());
    }
}

std::size_t UpdateKeys::count() const
{
    return impl_ ? impl_->keys.size() : 0;
}

// Tries the keys in turn and stops at the first match, so during a roll-over a signature by either
// key passes. A wrong length, an empty set or an OpenSSL failure ends in false, not in an
// exception.
bool UpdateKeys::verify(const std::string &message, const std::string &signature) const
{
    if (!impl_ || signature.size() != 64)
        return false;
    for (const KeyPtr &key : impl_->keys) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
        // Ed25519 does its own hashing, so the digest argument is null and the message is given in
        // a single call. Each key gets a new context, as a context is bound to the key it was
        // initialised with.
        if (!context ||
            EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
            continue;
        // The call can return a negative value on an error as well as 0 on a mismatch, so the
        // result is compared with 1 and not used as a truth value.
        if (EVP_DigestVerify(
                context.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                signature.size(), reinterpret_cast<const unsigned char *>(message.data()),
                message.size()) == 1)
            return true;
    }
    return false;
}

namespace ReleaseChecks {

namespace {

// Callers rely on this not returning: right after a failed test they go on to use iterators and
// optionals without an else.
[[noreturn]] void refuse(const std::string &code, const std::string &message)
{
    throw HttpError(400, code, message);
}

// An empty string passes here; callers that need content test for it themselves.
std::string manifestText(const json &manifest, const char *key)
{
    const auto found = manifest.find(key);
    if (found == manifest.end() || !found->is_string())
        refuse("bad_manifest",
               std::string("Le manifeste n'a pas de champ « ") + key + " » (texte) valide.");
    return found->get<std::string>();
}

// True for an empty text too, so the caller tests the length as well.
bool isLowerHex(const std::string &text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

// Matches the text against a 20-character shape first, where 'd' stands for a digit and other
// characters for themselves. The stoi calls further down then see digits only and cannot throw.
std::optional<std::time_t> parseUtc(const std::string &text)
{
    // 2026-12-18T11:10:13Z
    static const char *const shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != 20)
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i])
            return std::nullopt;
    }
    std::tm parts{};
    parts.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    parts.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    parts.tm_mday = std::stoi(text.substr(8, 2));
    parts.tm_hour = std::stoi(text.substr(11, 2));
    parts.tm_min = std::stoi(text.substr(14, 2));
    parts.tm_sec = std::stoi(text.substr(17, 2));
    if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
        parts.tm_min > 59 || parts.tm_sec > 59)
        return std::nullopt;
    // timegm normalises `parts` in place, so the day is saved before the call: 2026-02-30 comes
    // back as 2 March, and 2 differs from 30.
    const int day = parts.tm_mday;
    // A 31st of a 30-day month comes out in the next month: not a date.
    const std::time_t time = timegm(&parts);
    if (parts.tm_mday != day)
        return std::nullopt;
    return time;
}

// A slash is not among the accepted characters, so the name stays one path component when Releases
// appends it to a folder. The length is tested first because `size() - 4` would wrap round on a
// shorter name; five characters allow the shortest stem, as in "a.exe".
bool isInstallerName(const std::string &name)
{
    if (name.size() < 5 || name.size() > 100 || name[0] == '.' ||
        name.compare(name.size() - 4, 4, ".exe") != 0)
        return false;
    for (const char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

SignedRelease parseRelease(const std::string &text)
{
    if (text.size() > maxReleaseBytes)
        refuse("bad_release", "Le fichier .release est trop grand (" +
                                  std::to_string(maxReleaseBytes / 1024) + " Kio au plus).");
    // With exceptions turned off, bad JSON gives a discarded value. The order of the tests below
    // counts: operator[] on a const object needs the key to exist, hence contains() first.
    const json release = json::parse(text, nullptr, false);
    if (release.is_discarded() || !release.is_object() || !release.contains("manifest") ||
        !release["manifest"].is_string() || !release.contains("signature") ||
        !release["signature"].is_string())
        refuse("bad_release", "Le fichier .release n'est pas valide : il faut un objet JSON "
                              "avec « manifest » et « signature ».");
    SignedRelease result;
    result.manifest = release["manifest"].get<std::string>();
    result.signatureBase64 = release["signature"].get<std::string>();
    unsigned char raw[64];
    std::size_t length = 0;
    // Decoding fails on stray characters, missing padding or more than 64 bytes; the length test
    // catches fewer. A full signature takes 88 base64 characters, the final "==" included.
    if (sodium_base642bin(raw, sizeof raw, result.signatureBase64.data(),
                          result.signatureBase64.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != sizeof raw)
        refuse("bad_signature", "La signature du fichier .release n'est pas une signature "
                                "Ed25519 en base64 (64 octets).");
    result.signature.assign(reinterpret_cast<const char *>(raw), length);
    return result;
}

// A server without keys gets its own error code instead of a misleading signature error, and the
// fields are read only once the signature has matched.
ReleaseManifest verify(const SignedRelease &release, const UpdateKeys &keys, std::time_t now,
                       std::uint64_t maxInstallerBytes)
{
    if (keys.count() == 0)
        refuse("no_update_keys", "Le serveur n'a pas de clé de mise à jour (--update-keys) : "
                                 "aucune version ne peut être déposée.");
    if (!keys.verify(release.manifest, release.signature))
        refuse("bad_signature", "La signature du manifeste ne correspond à aucune clé de "
                                "confiance du serveur (clé inconnue, ou manifeste modifié "
                                "après signature).");
    return parseManifest(release.manifest, now, maxInstallerBytes);
}

// Checks the fields one after the other and stops at the first refusal, so the caller gets one
// error code at a time.
ReleaseManifest parseManifest(const std::string &text, std::time_t now,
                              std::uint64_t maxInstallerBytes)
{
    const json manifest = json::parse(text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object())
        refuse("bad_manifest", "Le manifeste n'est pas un objet JSON.");
    static const std::set<std::string> known = {"channel",   "expires", "installer", "min_windows",
                                                "note",      "product", "sha256",    "size",
                                                "signed_at", "version"};
    // Unknown fields are refused, not ignored, so a misspelt name does not go unnoticed. A new
    // manifest field has to be added to `known` before such manifests are accepted.
    for (const auto &field : manifest.items())
        if (!known.count(field.key()))
            refuse("bad_manifest", "Le manifeste a un champ inconnu : « " +
                                       TextRules::repairedUtf8(field.key(), 40) + " ».");
    ReleaseManifest result;
    // Kept byte for byte: Releases stores this text beside the signature, and JSON written out
    // again could differ from what was signed.
    result.text = text;
    result.product = manifestText(manifest, "product");
    if (result.product != product)
        refuse("wrong_product", "Ce manifeste est celui d'un autre produit (« " +
                                    TextRules::repairedUtf8(result.product, 40) +
                                    " ») : seul « vormelperlane » est accepté.");
    result.channel = manifestText(manifest, "channel");
    if (result.channel != channel)
        refuse("wrong_channel", "Ce manifeste est celui du canal « " +
                                    TextRules::repairedUtf8(result.channel, 40) +
                                    " » : le serveur ne distribue que le canal « stable ».");
    const std::string version = manifestText(manifest, "version");
    const auto parsed = WidgetVersion::parse(version);
    if (!parsed)
        refuse("bad_version", "La version « " + TextRules::repairedUtf8(version, 40) +
                                  " » n'a pas la forme de quatre nombres (par exemple 2.1.0.1).");
    result.version = *parsed;
    result.installer = manifestText(manifest, "installer");
    if (!isInstallerName(result.installer))
        refuse("bad_installer_name",
               "Le nom d'installateur « " + TextRules::repairedUtf8(result.installer, 60) +
                   " » n'est pas accepté : lettres, chiffres, « . », « _ » et « - », "
                   "finissant par .exe.");
    const auto size = manifest.find("size");
    // is_number_unsigned turns down negative numbers, fractions and strings before the value is
    // read, so nothing is converted from another type.
    if (size == manifest.end() || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0)
        refuse("bad_manifest", "Le manifeste n'a pas de taille (« size ») valide.");
    result.size = size->get<std::uint64_t>();
    if (result.size > maxInstallerBytes)
        refuse("installer_too_large", "L'installateur annoncé fait " + std::to_string(result.size) +
                                          " octets : le serveur en accepte " +
                                          std::to_string(maxInstallerBytes) + " au plus.");
    result.sha256 = manifestText(manifest, "sha256");
    if (result.sha256.size() != 64 || !isLowerHex(result.sha256))
        refuse("bad_manifest", "Le SHA-256 du manifeste n'est pas 64 chiffres hexadécimaux "
                               "en minuscules.");
    result.minWindows = manifestText(manifest, "min_windows");
    if (result.minWindows.empty() || result.minWindows.size() > 16 ||
        result.minWindows.find_first_not_of("0123456789.") != std::string::npos)
        refuse("bad_manifest", "La version minimale de Windows du manifeste n'est pas valide.");
    result.note = manifestText(manifest, "note");
    // The limit of 2000 counts bytes, not letters: an "é" in UTF-8 uses up two.
    if (result.note.empty() || result.note.size() > 2000 || !TextRules::isValidUtf8(result.note))
        refuse("bad_manifest", "La note du manifeste est vide, trop longue ou mal encodée.");
    result.signedAt = manifestText(manifest, "signed_at");
    result.expires = manifestText(manifest, "expires");
    const auto signedAt = parseUtc(result.signedAt);
    const auto expires = parseUtc(result.expires);
    if (!signedAt || !expires)
        refuse("bad_manifest", "Les dates du manifeste (« signed_at », « expires ») n'ont pas "
                               "la forme AAAA-MM-JJTHH:MM:SSZ.");
    result.signedAtTime = *signedAt;
    result.expiresTime = *expires;
    // The expiry second itself is already too late: `expires` equal to `now` is refused.
    if (*expires <= now)
        refuse("expired",
               "Ce manifeste a expiré le " + result.expires + " : signez la version à nouveau.");
    if (*signedAt > now + 24 * 3600)
        refuse("signed_in_future", "Ce manifeste est daté du " + result.signedAt +
                                       ", plus d'un jour dans le futur : vérifiez l'horloge de "
                                       "la machine de signature.");
    // The two tests above do not imply this one: at 12:00, a manifest signed at 15:00 and expiring
    // at 13:00 passes both.
    if (*expires <= *signedAt)
        refuse("bad_manifest", "Ce manifeste expire avant d'avoir été signé.");
    return result;
}

} // namespace ReleaseChecks
