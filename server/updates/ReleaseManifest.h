#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A widget version: four numbers of 0 to 99999, compared part by part.
struct WidgetVersion
{
    std::array<std::uint32_t, 4> parts{};

    // "2.1.0.1"; nothing for any other form (signs, spaces, leading "+", a fifth part ...).
    static std::optional<WidgetVersion> parse(const std::string &text);
    std::string text() const;
    // Zero-padded ("00002.00001.00000.00001"): text order is version order,
    // for the database.
    std::string sortKey() const;
    bool operator<(const WidgetVersion &other) const { return parts < other.parts; }
    bool operator==(const WidgetVersion &other) const { return parts == other.parts; }
};

// The signed manifest of a release, as the signing script writes it.
struct ReleaseManifest
{
    std::string text; // the exact bytes that were signed
    std::string product;
    std::string channel;
    WidgetVersion version;
    std::string installer;
    std::uint64_t size = 0;
    std::string sha256; // 64 lower-case hex digits
    std::string minWindows;
    std::string note;
    std::string signedAt; // "YYYY-MM-DDTHH:MM:SSZ"
    std::string expires;
    std::time_t signedAtTime = 0;
    std::time_t expiresTime = 0;
};

// A `.release` file: the manifest's text and its signature.
struct SignedRelease
{
    std::string manifest;
    std::string signature; // raw Ed25519 signature, 64 bytes
    // What the widgets get, {"manifest":…,"signature":…} (base64 as signed).
    std::string signatureBase64;
};

// The public keys the server trusts (one, or two during a key roll-over).
class UpdateKeys
{
public:
    UpdateKeys();
    ~UpdateKeys();
    UpdateKeys(UpdateKeys &&) noexcept;
    UpdateKeys &operator=(UpdateKeys &&) noexcept;

    // Ed25519 public keys in PEM, one after the other. Throws
    // std::runtime_error (English, for the log) on anything else, on none or
    // on more than two.
    static UpdateKeys fromPem(const std::string &pem);
    static UpdateKeys fromFile(const std::string &path);

    std::size_t count() const;
    // Whether one of the keys signed `message` with `signature`.
    bool verify(const std::string &message, const std::string &signature) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The checks of an upload, each refusal an HttpError(400) with a French
// message naming what is wrong.
namespace ReleaseChecks {

constexpr const char *product = "vormelperlane";
constexpr const char *channel = "stable";
// A `.release` file is small: a manifest and a signature.
constexpr std::size_t maxReleaseBytes = 5 * 1024; // base64 in a header of 8 KiB at most

// The `.release` file's JSON.
SignedRelease parseRelease(const std::string &text);
// The signature against `keys`, then the manifest's fields at `now`; the
// installer's size at most `maxInstallerBytes`.
ReleaseManifest verify(const SignedRelease &release, const UpdateKeys &keys, std::time_t now,
                       std::uint64_t maxInstallerBytes);
// The manifest's fields alone (no signature), at `now`.
ReleaseManifest parseManifest(const std::string &text, std::time_t now,
                              std::uint64_t maxInstallerBytes);
bool isInstallerName(const std::string &name);
// "YYYY-MM-DDTHH:MM:SSZ" as a time, or nothing.
std::optional<std::time_t> parseUtc(const std::string &text);

} // namespace ReleaseChecks
