/*
 * Opens, looks up and ends log-in sessions, and builds the cookie that carries their token. The
 * client holds the token itself while the table holds only its hash, so a lookup hashes what the
 * client sent and compares hashes. The CSRF token is stored as it is, because find has to hand it
 * back.
 */
#include "accounts/Sessions.h"

#include "http/Log.h"
#include "store/Connection.h"

#include <sodium.h>
#include <stdexcept>

namespace {

std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An unkeyed hash without salt gives the same text for the same token, which lets the table be
// searched by it. The buffer holds two hex digits per byte and the closing zero.
std::string tokenHash(const std::string &token)
{
    unsigned char digest[crypto_generichash_BYTES];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char *>(token.data()),
                       token.size(), nullptr, 0);
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

} // namespace

namespace Sessions {

std::string randomToken()
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot start");
    // 32 random bytes become 43 URL-safe characters without padding, which need no quoting in a
    // cookie.
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char text[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(text, sizeof text, bytes, sizeof bytes,
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return text;
}

Created create(Connection &db, const Account &account)
{
    Created created{randomToken(), randomToken()};
    const std::int64_t expires =
        nowSeconds() + std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
    db.execute("INSERT INTO sessions (token_hash, account_id, csrf_token, created_at, expires_at) "
               "VALUES (?, ?, ?, ?, ?)",
               {tokenHash(created.token), account.id, created.csrfToken, isoTimeNow(), expires});
    return created;
}

std::optional<Current> find(Connection &db, const std::string &token)
{
    // Tokens made here have 43 characters, so longer input is turned away before any hashing or
    // query.
    if (token.empty() || token.size() > 100)
        return std::nullopt;
    const auto rows = db.query("SELECT a.id, a.name, a.role, a.disabled, a.created_at, "
                               "s.csrf_token FROM sessions s JOIN accounts a ON a.id = "
                               "s.account_id WHERE s.token_hash = ? AND s.expires_at > ?",
                               {tokenHash(token), nowSeconds()});
    // A session of a disabled account counts as none, even while its row is still there.
    if (rows.empty() || rows.front().integer(3) != 0)
        return std::nullopt;
    const Row &row = rows.front();
    Account account{row.integer(0), row.text(1), roleFromName(row.text(2)).value_or(Role::Editor),
                    false, row.text(4)};
    return Current{account, row.text(5)};
}

void remove(Connection &db, const std::string &token)
{
    db.execute("DELETE FROM sessions WHERE token_hash = ?", {tokenHash(token)});
}

void purgeExpired(Connection &db)
{
    // The exact complement of the test in find: a session expiring at this very second is already
    // refused there and deleted here.
    db.execute("DELETE FROM sessions WHERE expires_at <= ?", {nowSeconds()});
}

std::string cookie(const std::string &token)
{
    return std::string(cookieName) + "=" + token +
           "; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=" +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count());
}

std::string clearingCookie()
{
    // A browser replaces a cookie only when name and path match, so these must stay the same as in
    // cookie.
    return std::string(cookieName) + "=; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=0";
}

bool sameSecret(const std::string &a, const std::string &b)
{
    // sodium_memcmp takes a time that does not depend on where the bytes differ. It reads the same
    // length from both, so the sizes must be compared first.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace Sessions
