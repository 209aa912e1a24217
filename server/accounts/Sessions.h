#pragma once

#include "accounts/Accounts.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class Connection;

// Log-in sessions, kept in the database so that every server process behind
// nginx knows them. The cookie holds a random token; the database holds only
// its hash. Each session has its own anti-forgery token, which every
// state-changing request must echo in the X-CSRF-Token header.
namespace Sessions {

constexpr const char *cookieName = "perlane_session";
constexpr std::chrono::hours lifetime{12};

struct Created
{
    std::string token; // goes into the cookie, never stored
    std::string csrfToken;
};

struct Current
{
    Account account;
    std::string csrfToken;
};

Created create(Connection &db, const Account &account);
// The session's account, if the token names a live session of an enabled account.
std::optional<Current> find(Connection &db, const std::string &token);
void remove(Connection &db, const std::string &token);
// Removes expired sessions.
void purgeExpired(Connection &db);
// The Set-Cookie value for a new session, and for clearing it.
std::string cookie(const std::string &token);
std::string clearingCookie();
// Compares two secrets in constant time.
bool sameSecret(const std::string &a, const std::string &b);
// Random bytes in URL-safe base64.
std::string randomToken();

} // namespace Sessions
