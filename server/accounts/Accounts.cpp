/*
 * Stores accounts and their password hashes in the database and checks log-ins against them. A
 * log-in takes two steps: `credentials` reads the row through a connection, then checkPassword
 * does the slow hashing without one, so the two can run on different threads. `create` and
 * `update` check and hash before they open their transaction, then look the account up again
 * inside it and write the change and its audit line together.
 */
#include "accounts/Accounts.h"

#include "http/HttpError.h"
#include "http/Log.h"
#include "publish/TextRules.h"
#include "publish/Workflow.h"
#include "store/Connection.h"

#include <sodium.h>

namespace {

// accountOf reads these columns by index, so their order must match it. The trailing space lets
// callers append their WHERE or ORDER BY directly.
const char *accountColumns = "SELECT id, name, role, disabled, created_at FROM accounts ";

Account accountOf(const Row &row)
{
    // A role text the program does not know falls back to Editor, the role with the fewest rights.
    return Account{row.integer(0), row.text(1), roleFromName(row.text(2)).value_or(Role::Editor),
                   row.integer(3) != 0, row.text(4)};
}

void requireSodium()
{
    // sodium_init returns 1 when the library is already started, so calling it before each use is
    // harmless; only a negative result is a failure.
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
    // The text written to `out` carries its own salt and cost settings, which is why `verify`
    // needs nothing but that text and the password. It is zero-terminated, so it converts to a
    // string as it stands.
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
    // The lower limit is on characters, the upper one on bytes: a count of 10 passes and 9 does
    // not, 1024 bytes pass and 1025 do not.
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

Account create(Connection &db, const std::string &name, Role role, const std::string &password,
               const std::string &by)
{
    if (!validName(name))
        throw HttpError(400, "bad_name",
                        "Le nom de compte doit compter 1 à 64 lettres, chiffres ou « . - _ @ ».");
    if (const auto reason = Passwords::weakness(password))
        throw HttpError(400, "weak_password", *reason);
    // Hashing takes tens of milliseconds, so it is finished before the transaction opens.
    const std::string hashed = Passwords::hash(password);
    Transaction transaction(db, true);
    // The name is looked up inside the transaction that inserts it, so the check and the insert
    // belong together.
    if (find(db, name))
        throw HttpError(409, "name_taken", "Ce nom de compte existe déjà.");
    const std::string now = isoTimeNow();
    const auto rows = db.query("INSERT INTO accounts (name, role, password_hash, disabled, "
                               "created_at) VALUES (?, ?, ?, 0, ?) RETURNING id",
                               {name, roleName(role), hashed, now});
    Workflow::audit(db, by, "add-account", name + " as " + roleName(role));
    transaction.commit();
    return Account{rows.at(0).integer(0), name, role, false, now};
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
    // Index 5 is `password_hash`, placed after the five columns accountOf reads.
    return Credentials{accountOf(rows.front()), rows.front().text(5)};
}

std::optional<Account> checkPassword(const std::optional<Credentials> &credentials,
                                     const std::string &password)
{
    // A dummy hash keeps the time of an unknown name close to a wrong password's.
    static const std::string dummy = Passwords::hash("perlane-no-such-account");
    if (!credentials) {
        // The result is dropped on purpose; the call is there for the time it takes.
        Passwords::verify(dummy, password);
        return std::nullopt;
    }
    // The password is verified before `disabled` is looked at, so a disabled account costs the
    // same work as an enabled one and gives the same empty result.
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

void update(Connection &db, const std::string &name, const Change &change, const std::string &by)
{
    if (change.password)
        if (const auto reason = Passwords::weakness(*change.password))
            throw HttpError(400, "weak_password", *reason);
    const std::optional<std::string> hashed =
        change.password ? std::optional<std::string>(Passwords::hash(*change.password))
                        : std::nullopt;
    Transaction transaction(db, true);
    const auto account = find(db, name);
    if (!account)
        throw HttpError(404, "no_account", "Ce compte n'existe pas.");
    // True only when an enabled admin is demoted or disabled. Demoting an admin who is already
    // disabled takes nobody from the active ones, so it skips the count below.
    const bool leavesAdmins =
        account->role == Role::Admin && !account->disabled &&
        ((change.role && *change.role != Role::Admin) || change.disabled.value_or(false));
    // Counts the other enabled admins. With one enabled admin the count is 0 and the change is
    // refused; with two it is 1 and goes on.
    if (leavesAdmins && db.query("SELECT COUNT(*) FROM accounts WHERE role = 'admin' AND "
                                 "disabled = 0 AND id <> ?",
                                 {account->id})
                                .at(0)
                                .integer(0) == 0)
        throw HttpError(409, "last_admin",
                        "C'est le dernier administrateur actif : nommez-en un autre avant de le "
                        "désactiver ou de changer son rôle.");
    bool endSessions = false;
    // A value equal to the stored one is no change: nothing is written and no audit line appears.
    // A new role alone leaves the sessions open.
    if (change.role && *change.role != account->role) {
        db.execute("UPDATE accounts SET role = ? WHERE id = ?",
                   {roleName(*change.role), account->id});
        Workflow::audit(db, by, "change-account",
                        name + ": role " + roleName(account->role) + " -> " +
                            roleName(*change.role));
    }
    if (change.disabled && *change.disabled != account->disabled) {
        db.execute("UPDATE accounts SET disabled = ? WHERE id = ?",
                   {std::int64_t{*change.disabled ? 1 : 0}, account->id});
        Workflow::audit(db, by, "change-account",
                        name + (*change.disabled ? ": disabled" : ": enabled"));
        // Disabling ends the sessions; enabling does not.
        endSessions = *change.disabled;
    }
    if (hashed) {
        db.execute("UPDATE accounts SET password_hash = ? WHERE id = ?", {*hashed, account->id});
        Workflow::audit(db, by, "change-account", name + ": new password");
        endSessions = true;
    }
    // The sessions go in the same transaction as the change that ends them.
    if (endSessions)
        db.execute("DELETE FROM sessions WHERE account_id = ?", {account->id});
    transaction.commit();
}

} // namespace Accounts
