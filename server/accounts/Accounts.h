#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Connection;

// Each role can do what the one before it can: an editor changes the draft
// and asks for review; a reviewer also approves or sends back; an admin also
// manages accounts.
enum class Role
{
    Editor,
    Reviewer,
    Admin
};

std::optional<Role> roleFromName(const std::string &name);
std::string roleName(Role role);

struct Account
{
    std::int64_t id = 0;
    std::string name;
    Role role = Role::Editor;
    bool disabled = false;
    std::string createdAt;
};

// Passwords are stored only as Argon2id hashes (libsodium's interactive cost).
namespace Passwords {
constexpr std::size_t maxBytes = 1024;
std::string hash(const std::string &password);
bool verify(const std::string &hash, const std::string &password);
// French reason why a new password is refused, or nothing.
std::optional<std::string> weakness(const std::string &password);
} // namespace Passwords

namespace Accounts {
// Creates the account and its audit line (by `by`) in one transaction.
// Throws HttpError 400/409 for a bad name or password, or a taken name.
Account create(Connection &db, const std::string &name, Role role, const std::string &password,
               const std::string &by);
std::optional<Account> find(Connection &db, const std::string &name);
std::optional<Account> findById(Connection &db, std::int64_t id);
// What a log-in checks: the account of that name and its password hash.
struct Credentials
{
    Account account;
    std::string passwordHash;
};
// Read on a storage worker; nothing for an unknown name.
std::optional<Credentials> credentials(Connection &db, const std::string &name);
// The password check (Argon2id: tens of milliseconds, run on the password
// workers): the account when `credentials` name an enabled account whose
// password is `password`. An unknown name takes as long as a wrong password.
std::optional<Account> checkPassword(const std::optional<Credentials> &credentials,
                                     const std::string &password);
std::vector<Account> list(Connection &db);
// What an admin changes of an account; what is not set stays.
struct Change
{
    std::optional<Role> role;
    std::optional<bool> disabled;
    std::optional<std::string> password;
};
// Checks the whole change first (a weak password: 400; no such account:
// 404; the last enabled admin disabled or demoted: 409), hashes a new
// password before the write lock is taken, then writes it and one audit
// line per change (by `by`) in one transaction. A disabled account or a new
// password ends the account's sessions.
void update(Connection &db, const std::string &name, const Change &change, const std::string &by);
bool validName(const std::string &name);
} // namespace Accounts
