#include "accounts/Accounts.h"

#include "http/HttpError.h"
#include "http/Log.h"
#include "publish/TextRules.h"
#include "store/Connection.h"
#include "store/StoreError.h"

#include <sodium.h>

namespace {

const char *accountColumns = "SELECT id, name, role, disabled, created_at FROM accounts ";

Account accountOf(const Row &row)
{
    return Account{row.integer(0), row.text(1), roleFromName(row.text(2)).value_or(Role::Editor),
                   row.integer(3) != 0, row.text(4)};
}

void requireSodium()
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot start");
}

} // namespace

std::optional<Role> roleFromName(const std::string &name)
{
    if (name == "editor")
        return Role::Editor;
    if (name == "reviewer")
        return Role::Reviewer;
    if (name == "admin")
        return Role::Admin;
    return std::nullopt;
}

std::string roleName(Role role)
{
    switch (role) {
    case Role::Editor:
        return "editor";
    case Role::Reviewer:
        return "reviewer";
    case Role::Admin:
        return "admin";
    }
    return "editor";
}

namespace Passwords {

std::string hash(const std::string &password)
{
    requireSodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(
            out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("password hashing ran out of memory");
    return out;
}

bool verify(const std::string &hash, const std::string &password)
{
    requireSodium();
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::optional<std::string> weakness(const std::string &password)
{
    if (TextRules::characterCount(password) < 10)
        return "Le mot de passe doit compter au moins 10 caractères.";
    if (password.size() > maxBytes || !TextRules::isValidUtf8(password))
        return "Le mot de passe est trop long ou mal encodé.";
    return std::nullopt;
}

} // namespace Passwords

namespace Accounts {

bool validName(const std::string &name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' &&
            c != '@')
            return false;
    return true;
}

Account create(Connection &db, const std::string &name, Role role, const std::string &password)
{
    if (!validName(name))
        throw HttpError(400, "bad_name",
                        "Le nom de compte doit compter 1 à 64 lettres, chiffres ou « . - _ @ ».");
    if (const auto reason = Passwords::weakness(password))
        throw HttpError(400, "weak_password", *reason);
    const std::string hashed = Passwords::hash(password);
    try {
        const auto rows = db.query("INSERT INTO accounts (name, role, password_hash, disabled, "
                                   "created_at) VALUES (?, ?, ?, 0, ?) RETURNING id",
                                   {name, roleName(role), hashed, isoTimeNow()});
        return Account{rows.at(0).integer(0), name, role, false, isoTimeNow()};
    } catch (const StoreError &error) {
        if (error.kind() == StoreError::Kind::Conflict)
            throw HttpError(409, "name_taken", "Ce nom de compte existe déjà.");
        throw;
    }
}

std::optional<Account> find(Connection &db, const std::string &name)
{
    const auto rows = db.query(std::string(accountColumns) + "WHERE name = ?", {name});
    if (rows.empty())
        return std::nullopt;
    return accountOf(rows.front());
}

std::optional<Account> findById(Connection &db, std::int64_t id)
{
    const auto rows = db.query(std::string(accountColumns) + "WHERE id = ?", {id});
    if (rows.empty())
        return std::nullopt;
    return accountOf(rows.front());
}

std::optional<Credentials> credentials(Connection &db, const std::string &name)
{
    const auto rows =
        db.query("SELECT id, name, role, disabled, created_at, password_hash FROM accounts "
                 "WHERE name = ?",
                 {name});
    if (rows.empty())
        return std::nullopt;
    return Credentials{accountOf(rows.front()), rows.front().text(5)};
}

std::optional<Account> checkPassword(const std::optional<Credentials> &credentials,
                                     const std::string &password)
{
    // A dummy hash keeps the time of an unknown name close to a wrong password's.
    static const std::string dummy = Passwords::hash("perlane-no-such-account");
    if (!credentials) {
        Passwords::verify(dummy, password);
        return std::nullopt;
    }
    if (!Passwords::verify(credentials->passwordHash, password) || credentials->account.disabled)
        return std::nullopt;
    return credentials->account;
}

std::vector<Account> list(Connection &db)
{
    std::vector<Account> accounts;
    for (const Row &row : db.query(std::string(accountColumns) + "ORDER BY name"))
        accounts.push_back(accountOf(row));
    return accounts;
}

void update(Connection &db, const std::string &name, std::optional<Role> role,
            std::optional<bool> disabled, const std::optional<std::string> &password)
{
    if (!find(db, name))
        throw HttpError(404, "no_account", "Ce compte n'existe pas.");
    if (role)
        db.execute("UPDATE accounts SET role = ? WHERE name = ?", {roleName(*role), name});
    if (disabled) {
        db.execute("UPDATE accounts SET disabled = ? WHERE name = ?",
                   {std::int64_t{*disabled ? 1 : 0}, name});
        if (*disabled)
            db.execute("DELETE FROM sessions WHERE account_id IN "
                       "(SELECT id FROM accounts WHERE name = ?)",
                       {name});
    }
    if (password) {
        if (const auto reason = Passwords::weakness(*password))
            throw HttpError(400, "weak_password", *reason);
        db.execute("UPDATE accounts SET password_hash = ? WHERE name = ?",
                   {Passwords::hash(*password), name});
        db.execute("DELETE FROM sessions WHERE account_id IN "
                   "(SELECT id FROM accounts WHERE name = ?)",
                   {name});
    }
}

} // namespace Accounts
