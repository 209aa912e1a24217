// The update channel's rules without a server: versions, the manifest's
// checks, signatures with a key made for the test, byte ranges and the
// rollout's state machine.
#include "http/ByteRange.h"
#include "http/HttpError.h"
#include "updates/ReleaseManifest.h"
#include "updates/Releases.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

using nlohmann::json;

namespace {

// 2026-12-18T12:00:00Z
constexpr std::time_t now = 1797595200;

// A version is exactly four numbers of up to five digits joined by dots: 99999 passes and 100000
// does not. Signs, spaces and empty parts are refused, not trimmed or read as zero.
TEST(WidgetVersion, FormAndOrder)
{
    struct Case
    {
        const char *text;
        bool valid;
    };
    for (const Case &c :
         {Case{"2.1.0.1", true}, Case{"0.0.0.0", true}, Case{"99999.99999.99999.99999", true},
          Case{"2.1.0", false}, Case{"2.1.0.1.1", false}, Case{"2.1.0.100000", false},
          Case{"2..0.1", false}, Case{"+2.1.0.1", false}, Case{"2.1.0.1 ", false},
          Case{"a.b.c.d", false}, Case{"", false}, Case{"2.1.0.-1", false}})
        EXPECT_EQ(WidgetVersion::parse(c.text).has_value(), c.valid) << c.text;
    // Dereferences the parse result without a check, so it must be given valid versions.
    const auto v = [](const char *text) { return *WidgetVersion::parse(text); };
    EXPECT_LT(v("2.1.0.9"), v("2.1.0.10")); // numbers, not text
    EXPECT_LT(v("2.9.0.0"), v("10.0.0.0"));
    EXPECT_FALSE(v("2.1.0.1") < v("2.1.0.1"));
    // Leading zeros are lost in parsing, so two spellings of a version are equal and text() gives
    // the short one.
    EXPECT_EQ(v("02.1.0.1"), v("2.1.0.1"));
    EXPECT_EQ(v("02.01.0.1").text(), "2.1.0.1");
    EXPECT_LT(v("2.1.0.9").sortKey(), v("2.1.0.10").sortKey());
}

TEST(ReleaseChecks, UtcTimes)
{
    EXPECT_EQ(ReleaseChecks::parseUtc("2026-12-18T12:00:00Z"), now);
    // Each string breaks one rule: the T, the Z, a day that February lacks, month 13, hour 24, and
    // a year of two digits. None is rolled over to a neighbouring date.
    for (const char *bad : {"2026-12-18 12:00:00Z", "2026-12-18T12:00:00", "2026-02-30T00:00:00Z",
                            "2026-13-01T00:00:00Z", "2026-12-18T24:00:00Z", "26-12-18T12:00:00Z"})
        EXPECT_FALSE(ReleaseChecks::parseUtc(bad)) << bad;
}

// An accepted manifest from which each case departs. It is signed about fifty minutes before the
// test's fixed time and expires thirty days after the signature, so neither date is refused.
json goodManifest()
{
    return {{"channel", "stable"},
            {"expires", "2027-01-17T11:10:13Z"},
            {"installer", "VormelPerlane-2.1.0.1-setup.exe"},
            {"min_windows", "10.0"},
            {"note", "Correctif du démarrage"},
            {"product", "vormelperlane"},
            {"sha256", std::string(64, 'a')},
            {"signed_at", "2026-12-18T11:10:13Z"},
            {"size", 1000000},
            {"version", "2.1.0.1"}};
}

// The code of the refusal of a manifest, or "" when it is accepted.
std::string refusalOf(const json &manifest)
{
    try {
        // The time and the size limit are passed in: the result does not depend on the day the
        // test runs, and an installer may be up to 200 MiB here.
        ReleaseChecks::parseManifest(manifest.dump(), now, 200 * 1024 * 1024);
    } catch (const HttpError &refusal) {
        // Checked inside the handler, so each refused manifest must also carry a 400 and a
        // message, whatever its code.
        EXPECT_EQ(refusal.status(), 400);
        EXPECT_FALSE(std::string(refusal.what()).empty());
        return refusal.code();
    }
    return "";
}

TEST(ReleaseChecks, ManifestFields)
{
    struct Case
    {
        const char *name;
        const char *field;
        json value; // null: the field is left out
        const char *code;
    };
    // The dates lie close to the fixed noon of 18 December. An expiry one second earlier is past.
    // A signature may be up to a day ahead, to allow for clocks that differ: 12:00:01 the next day
    // is refused and 11:59:00 accepted.
    const Case cases[] = {
        {"as signed", "note", "Correctif du démarrage", ""},
        {"another product", "product", "autre", "wrong_product"},
        {"another channel", "channel", "beta", "wrong_channel"},
        {"no version", "version", nullptr, "bad_manifest"},
        {"version form", "version", "2.1", "bad_version"},
        {"version as a number", "version", 2, "bad_manifest"},
        {"installer in a folder", "installer", "bin/setup.exe", "bad_installer_name"},
        {"installer going up", "installer", "../setup.exe", "bad_installer_name"},
        {"installer hidden", "installer", ".setup.exe", "bad_installer_name"},
        {"installer not .exe", "installer", "setup.exe.bat", "bad_installer_name"},
        {"installer with a space", "installer", "my setup.exe", "bad_installer_name"},
        {"size zero", "size", 0, "bad_manifest"},
        {"size negative", "size", -5, "bad_manifest"},
        {"size as text", "size", "1000", "bad_manifest"},
        {"size of 10 GB", "size", 10000000000LL, "installer_too_large"},
        {"sha256 upper case", "sha256", std::string(64, 'A'), "bad_manifest"},
        {"sha256 short", "sha256", std::string(63, 'a'), "bad_manifest"},
        {"empty note", "note", "", "bad_manifest"},
        {"expired", "expires", "2026-12-18T11:59:59Z", "expired"},
        {"expiry not a date", "expires", "demain", "bad_manifest"},
        {"signed a day ahead", "signed_at", "2026-12-19T12:00:01Z", "signed_in_future"},
        {"signed within the day's clock error", "signed_at", "2026-12-19T11:59:00Z", ""},
        {"unknown field", "url", "http://example.org/x.exe", "bad_manifest"},
    };
    for (const Case &c : cases) {
        // A new copy for each case, so that a changed field does not carry over. The assignment
        // below also adds a field that is not there yet, which is how the unknown url gets in.
        json manifest = goodManifest();
        if (c.value.is_null())
            manifest.erase(c.field);
        else
            manifest[c.field] = c.value;
        EXPECT_EQ(refusalOf(manifest), c.code) << c.name;
    }
    // Valid JSON, but an array and not an object.
    EXPECT_EQ(refusalOf(json::array()), "bad_manifest");
    json backwards = goodManifest();
    // Both dates pass on their own, the signature being less than a day ahead and the expiry still
    // to come. Just their order is wrong, by one hour.
    backwards["signed_at"] = "2026-12-19T06:00:00Z";
    backwards["expires"] = "2026-12-19T05:00:00Z";
    EXPECT_EQ(refusalOf(backwards), "bad_manifest");
}

TEST(ReleaseChecks, ReleaseFile)
{
    // The manifest must be a string holding JSON, not a nested value, so that the signed bytes are
    // kept exactly. The last case is proper base64 but decodes to three bytes, where an Ed25519
    // signature has 64.
    for (const char *bad :
         {"", "[]", R"({"manifest": "{}"})", R"({"manifest": 1, "signature": "AAAA"})",
          R"({"manifest": "{}", "signature": "not base64!"})",
          R"({"manifest": "{}", "signature": "AAAA"})"}) {
        EXPECT_THROW(ReleaseChecks::parseRelease(bad), HttpError) << bad;
    }
    EXPECT_THROW(ReleaseChecks::parseRelease(std::string(9000, ' ')), HttpError);
}

// Lets a unique_ptr release a key through OpenSSL, which must free what it allocated.
struct KeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key newKey()
{
    // Null on purpose: EVP_PKEY_keygen allocates a key when it is given a null pointer, and the
    // returned Key then owns it.
    EVP_PKEY *key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(context.get());
    EVP_PKEY_keygen(context.get(), &key);
    return Key(key);
}

std::string publicPem(EVP_PKEY *key)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key);
    char *data = nullptr;
    // The data still belongs to the BIO, so it is copied into the string before the BIO is freed
    // on return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string sign(EVP_PKEY *key, const std::string &message)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    // The digest is null because Ed25519 does its own hashing, and OpenSSL refuses one named here.
    // For the same reason the message is signed in a single call, not fed in pieces.
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key);
    std::string signature(64, '\0');
    // Passed in as the room available and set to the size written, 64 bytes for Ed25519.
    std::size_t length = signature.size();
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                   reinterpret_cast<const unsigned char *>(message.data()), message.size());
    return signature;
}

TEST(UpdateKeys, OneOrTwoEd25519Keys)
{
    const Key first = newKey();
    const Key second = newKey();
    const Key stranger = newKey();
    // Two PEM blocks, one after the other in a single text, are read as two keys; a signature by
    // either is accepted.
    const UpdateKeys keys = UpdateKeys::fromPem(publicPem(first.get()) + publicPem(second.get()));
    EXPECT_EQ(keys.count(), 2u);
    const std::string manifest = goodManifest().dump();
    EXPECT_TRUE(keys.verify(manifest, sign(first.get(), manifest)));
    EXPECT_TRUE(keys.verify(manifest, sign(second.get(), manifest))); // a roll-over
    EXPECT_FALSE(keys.verify(manifest, sign(stranger.get(), manifest)));
    std::string changed = manifest;
    // Flips one bit of one byte, enough to make the signature fail.
    changed[10] ^= 1;
    EXPECT_FALSE(keys.verify(changed, sign(first.get(), manifest)));
    EXPECT_FALSE(keys.verify(manifest, sign(first.get(), manifest).substr(0, 63)));

    // Through the release file, as an upload comes.
    json release = {{"manifest", manifest}, {"signature", ""}};
    const std::string raw = sign(first.get(), manifest);
    // A base64 filter placed in front of a memory buffer. BIO_free_all releases the whole chain,
    // so the memory BIO needs no owner of its own.
    std::unique_ptr<BIO, decltype(&BIO_free_all)> b64(BIO_new(BIO_f_base64()), BIO_free_all);
    BIO *memory = BIO_new(BIO_s_mem());
    BIO_push(b64.get(), memory);
    // Without this flag OpenSSL breaks the base64 into lines, and the signature would contain
    // newlines.
    BIO_set_flags(b64.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_write(b64.get(), raw.data(), static_cast<int>(raw.size()));
    (void)BIO_flush(b64.get());
    char *data = nullptr;
    // Read after the flush: 64 is not a multiple of 3, so the last group and its padding are
    // written just then.
    const long length = BIO_get_mem_data(memory, &data);
    release["signature"] = std::string(data, static_cast<std::size_t>(length));
    const auto parsed = ReleaseChecks::parseRelease(release.dump());
    // 1 << 30 allows installers up to 1 GiB, well above the manifest's 1,000,000 bytes, so the
    // signature and the dates decide.
    EXPECT_EQ(ReleaseChecks::verify(parsed, keys, now, 1 << 30).version.text(), "2.1.0.1");
    EXPECT_THROW(
        ReleaseChecks::verify(parsed, UpdateKeys::fromPem(publicPem(stranger.get())), now, 1 << 30),
        HttpError);
    // With no key at all, the release is refused and not let through unverified.
    EXPECT_THROW(ReleaseChecks::verify(parsed, UpdateKeys(), now, 1 << 30), HttpError);
}

TEST(UpdateKeys, RefusedKeyFiles)
{
    const Key one = newKey();
    const std::string pem = publicPem(one.get());
    // X25519 exchanges secrets and cannot sign. Its PEM is well formed, so this refusal must come
    // from looking at the type of the key.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY *exchange = nullptr;
    EVP_PKEY_keygen_init(context.get());
    EVP_PKEY_keygen(context.get(), &exchange);
    const Key x25519(exchange);
    // Nothing, text that is no PEM, three keys where two are the most, a block with its end cut
    // off, and the X25519 key.
    for (const std::string &bad : {std::string(), std::string("not a key"), pem + pem + pem,
                                   pem.substr(0, pem.size() - 10), publicPem(x25519.get())})
        EXPECT_THROW(UpdateKeys::fromPem(bad), std::runtime_error) << bad;
}

TEST(ByteRange, Forms)
{
    using Kind = ByteRange::Kind;
    struct Case
    {
        const char *field;
        Kind kind;
        std::uint64_t first;
        std::uint64_t length;
    };
    const std::uint64_t size = 1000;
    // The last position is included, so 0-499 is 500 bytes. An end past the file is cut to it:
    // 990-5000 leaves 10 bytes. A field that is malformed, or asks for several ranges, is ignored
    // and the whole file served. Unsatisfiable is kept for a well-formed range that holds no byte,
    // such as one starting at 1000 in a file of 1000.
    for (const Case &c : {
             Case{"", Kind::Whole, 0, size},
             Case{"bytes=0-0", Kind::Part, 0, 1},
             Case{"bytes=0-499", Kind::Part, 0, 500},
             Case{"bytes=500-", Kind::Part, 500, 500},
             Case{"bytes=-1", Kind::Part, 999, 1},
             Case{"bytes=-5000", Kind::Part, 0, size},
             Case{"bytes=990-5000", Kind::Part, 990, 10},
             Case{" Bytes = 3-4 ", Kind::Whole, 0, size}, // the unit is one token
             Case{"bytes= 3-4", Kind::Part, 3, 2},
             Case{"bytes=1000-", Kind::Unsatisfiable, 0, 0},
             Case{"bytes=-0", Kind::Unsatisfiable, 0, 0},
             Case{"bytes=5-4", Kind::Whole, 0, size},
             Case{"bytes=0-1,3-4", Kind::Whole, 0, size},
             Case{"bytes=a-b", Kind::Whole, 0, size},
             Case{"bytes=-", Kind::Whole, 0, size},
             Case{"bytes=99999999999999999999-", Kind::Whole, 0, size},
             Case{"lines=1-2", Kind::Whole, 0, size},
         }) {
        const ByteRange range = ByteRange::parse(c.field, size);
        EXPECT_EQ(range.kind, c.kind) << c.field;
        // The zeros in the table's unsatisfiable cases are fillers, not expected values, so they
        // are not compared.
        if (range.kind != Kind::Unsatisfiable) {
            EXPECT_EQ(range.first, c.first) << c.field;
            EXPECT_EQ(range.length, c.length) << c.field;
        }
    }
    // An empty file has no byte 0, so even the range that asks for everything cannot be met.
    EXPECT_EQ(ByteRange::parse("bytes=0-", 0).kind, Kind::Unsatisfiable);
}

// Each release is uploaded by edith, whose name decides the cases about the uploader, and expires
// so far ahead that the date plays no part unless a case changes it.
Releases::Release releaseIn(const std::string &state, int percent)
{
    Releases::Release r;
    r.version = "2.1.0.1";
    r.uploadedBy = "edith";
    r.state = state;
    r.percent = percent;
    r.expires = "2099-01-01T00:00:00Z";
    return r;
}

TEST(Rollout, WhoMayDoWhat)
{
    using Releases::Action;
    const auto newer = WidgetVersion::parse("2.2.0.1");
    const auto older = WidgetVersion::parse("2.0.0.1");
    struct Case
    {
        const char *name;
        Releases::Release release;
        Action action;
        const char *actor;
        Role role;
        // The version that the release is measured against when it starts; empty when there is
        // none.
        std::optional<WidgetVersion> newest;
        bool allowed;
    };
    // Starting takes an uploaded release and someone above editor who did not upload it; even an
    // admin may not start their own. The uploader rule does not reach further: edith resumes her
    // own release. Pausing and withdrawing stop a rollout and are open to editors, while advancing
    // and resuming are not.
    const Case cases[] = {
        {"a reviewer starts", releaseIn("uploaded", 0), Action::Start, "remi", Role::Reviewer,
         older, true},
        {"the uploader may not start", releaseIn("uploaded", 0), Action::Start, "edith",
         Role::Admin, std::nullopt, false},
        {"an editor may not start", releaseIn("uploaded", 0), Action::Start, "eric", Role::Editor,
         std::nullopt, false},
        {"not over a newer release", releaseIn("uploaded", 0), Action::Start, "remi",
         Role::Reviewer, newer, false},
        {"started once", releaseIn("rolling", 1), Action::Start, "remi", Role::Reviewer,
         std::nullopt, false},
        {"expired",
         [] {
             // Built in a lambda called on the spot, so that one field can be changed inside the
             // table.
             auto r = releaseIn("uploaded", 0);
             r.expires = "2020-01-01T00:00:00Z";
             return r;
         }(),
         Action::Start, "remi", Role::Reviewer, std::nullopt, false},
        {"advance", releaseIn("rolling", 10), Action::Advance, "remi", Role::Reviewer, std::nullopt,
         true},
        {"advance past 100", releaseIn("rolling", 100), Action::Advance, "remi", Role::Reviewer,
         std::nullopt, false},
        {"advance when paused", releaseIn("paused", 10), Action::Advance, "remi", Role::Reviewer,
         std::nullopt, false},
        {"advance not started", releaseIn("uploaded", 0), Action::Advance, "remi", Role::Reviewer,
         std::nullopt, false},
        {"an editor does not advance", releaseIn("rolling", 10), Action::Advance, "eric",
         Role::Editor, std::nullopt, false},
        {"anyone pauses", releaseIn("rolling", 10), Action::Pause, "eric", Role::Editor,
         std::nullopt, true},
        {"pause twice", releaseIn("paused", 10), Action::Pause, "eric", Role::Editor, std::nullopt,
         false},
        {"a reviewer resumes", releaseIn("paused", 10), Action::Resume, "edith", Role::Reviewer,
         std::nullopt, true},
        {"an editor does not resume", releaseIn("paused", 10), Action::Resume, "eric", Role::Editor,
         std::nullopt, false},
        {"anyone withdraws", releaseIn("uploaded", 0), Action::Withdraw, "eric", Role::Editor,
         std::nullopt, true},
        {"withdrawn is the end", releaseIn("withdrawn", 10), Action::Resume, "remi", Role::Admin,
         std::nullopt, false},
        {"withdrawn once", releaseIn("withdrawn", 10), Action::Withdraw, "remi", Role::Admin,
         std::nullopt, false},
    };
    for (const Case &c : cases) {
        // Gives the reason for a refusal, or no value when the action is allowed; the reason is
        // printed if a case fails.
        const auto refused = Releases::refusal(c.release, c.action, c.actor, c.role, c.newest);
        EXPECT_EQ(!refused, c.allowed) << c.name << ": " << refused.value_or("");
    }
}

TEST(Rollout, AutomaticPauseThreshold)
{
    // Attempts first, then failures. It takes at least 20 attempts and a share strictly above 2 %:
    // 1 of 20 is 5 %, 1 of 50 is exactly 2 % and passes, 2 of 51 is nearly 4 %. With 1000 attempts
    // the line runs between 20 failures and 21.
    EXPECT_FALSE(Releases::failingTooOften(19, 19)); // too few attempts to judge
    EXPECT_TRUE(Releases::failingTooOften(20, 1));
    EXPECT_FALSE(Releases::failingTooOften(50, 1)); // 2 %: not past it
    EXPECT_TRUE(Releases::failingTooOften(51, 2));
    EXPECT_FALSE(Releases::failingTooOften(1000, 20));
    EXPECT_TRUE(Releases::failingTooOften(1000, 21));
}

} // namespace
