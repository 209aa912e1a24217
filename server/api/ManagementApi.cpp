/*
 * Serves the management API: log-in, the draft and its review, published versions, logos,
 * accounts, usage figures and health. `install` ties each path to a handler. Most handlers are
 * built by `session`, sessionWithRequest or wholeList, which all lead to withSession: the origin
 * is checked first, then a storage worker checks session, token and role and runs the handler's
 * own work. Log-in and logo upload instead pass from a storage worker to a password or picture
 * worker and back. Input that does not fit is thrown as HttpError by the small helpers.
 */
#include "accounts/Sessions.h"
#include "api/Services.h"
#include "http/HttpError.h"
#include "http/JsonText.h"
#include "http/Log.h"
#include "http/Metrics.h"
#include "http/PercentDecoding.h"
#include "http/WorkerPool.h"
#include "publish/PublishedCache.h"
#include "publish/Tsv.h"
#include "publish/Workflow.h"
#include "reports/ReportStore.h"
#include "reports/UsageSeries.h"
#include "store/Connection.h"
#include "web/StaticFiles.h"

#include <cstdint>
#include <malloc.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

using Current = Sessions::Current;
using SessionWork = std::function<Response(Connection &, const Current &)>;

Response jsonAnswer(const json &body, int status = 200)
{
    return Response::json(status, jsonText(body));
}

json parseBody(const Request &request)
{
    // With exceptions switched off, a syntax error gives a discarded value instead of throwing.
    // Valid JSON that is not an object, such as a list, is refused as well, since the field
    // helpers look values up by key.
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        throw HttpError(400, "bad_json", "Le corps de la requête doit être un objet JSON.");
    return body;
}

std::string textField(const json &body, const char *key, bool required = true)
{
    const auto found = body.find(key);
    // An explicit null counts as an absent field. A field that is there with another type is
    // refused even when it is optional: a phone given as the number 12 is a 400, not an empty
    // phone.
    if (found == body.end() || found->is_null()) {
        if (required)
            throw HttpError(400, "missing_field", std::string("Champ manquant : ") + key + ".");
        return std::string();
    }
    if (!found->is_string())
        throw HttpError(400, "bad_field", std::string("Le champ ") + key + " doit être un texte.");
    return found->get<std::string>();
}

// A field that must be true or false when it is there.
std::optional<bool> booleanField(const json &body, const char *key)
{
    const auto found = body.find(key);
    // Absent and null both give nothing, which lets a caller tell "leave it" from an explicit
    // false.
    if (found == body.end() || found->is_null())
        return std::nullopt;
    if (!found->is_boolean())
        throw HttpError(400, "bad_field",
                        std::string("Le champ ") + key + " doit valoir true ou false.");
    return found->get<bool>();
}

std::int64_t integerField(const json &body, const char *key)
{
    const auto found = body.find(key);
    if (found == body.end() || found->is_null())
        throw HttpError(400, "missing_field", std::string("Champ manquant : ") + key + ".");
    // A number written 2.0 is a floating-point value to the parser and is refused; 2 is accepted.
    if (!found->is_number_integer())
        throw HttpError(400, "bad_field",
                        std::string("Le champ ") + key + " doit être un nombre entier.");
    return found->get<std::int64_t>();
}

InsurerRow rowFrom(const json &body)
{
    // Only the phone may be left out, and it then becomes an empty string. Braces evaluate from
    // left to right, so when several fields are wrong the name is reported first.
    return InsurerRow{textField(body, "name"), textField(body, "phone", false),
                      textField(body, "logo"), integerField(body, "treatment")};
}

json rowJson(const InsurerRow &row)
{
    return {
        {"name", row.name}, {"phone", row.phone}, {"logo", row.logo}, {"treatment", row.treatment}};
}

json checksJson(const CheckReport &report)
{
    json issues = json::array();
    for (const CheckIssue &found : report.issues)
        issues.push_back({{"row", found.row},
                          {"blocking", found.blocking},
                          {"code", found.code},
                          {"message", found.message},
                          {"inherited", found.inherited}});
    return {{"blocked", report.blocked()},
            {"needs_drop_confirmation", report.needsDropConfirmation},
            {"issues", issues}};
}

Workflow::Actor actorOf(const Current &session)
{
    return Workflow::Actor{session.account.name, session.account.role};
}

// Segment `index` of a path split at "/" ("/api/draft/rows/12" -> 3 is "12").
std::string segment(const std::string &path, std::size_t index)
{
    // Counting starts with the empty text before the leading slash: in
    // "/api/draft/rows/12/delete", 1 is "api", 4 is "12" and 5 is "delete". An index past the end
    // gives an empty string, which callers use to refuse an extra segment.
    std::size_t start = 0;
    for (std::size_t i = 0; i <= index; ++i) {
        const auto slash = path.find('/', start);
        if (i == index)
            return path.substr(start,
                               slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos)
            return std::string();
        start = slash + 1;
    }
    return std::string();
}

std::int64_t numberSegment(const std::string &path, std::size_t index)
{
    const std::string text = segment(path, index);
    // Fifteen digits at most keep stoll from overflowing: 999999999999999 is far below the 64-bit
    // limit. Signs and spaces are refused too, so the result is never negative. The answer is 404
    // because such a path names nothing.
    if (text.empty() || text.size() > 15 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        throw HttpError(404, "not_found", "Introuvable.");
    return std::stoll(text);
}

// The rows of a list answer come a page at a time.
constexpr std::size_t rowsPerPage = 5000;

// A whole number query parameter from 0 to `maximum`, or `fallback`.
std::int64_t numberParameter(const Request &request, const std::string &name, std::int64_t fallback,
                             std::int64_t maximum)
{
    const std::string text = request.queryParameter(name);
    if (text.empty())
        return fallback;
    // The length is tested before stoll runs, so a long run of digits cannot overflow it. A value
    // above `maximum` is refused rather than lowered: a `limit` of 5001 gives a 400. A minus sign
    // is not a digit, which keeps the lower bound at 0.
    if (text.size() > 15 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoll(text) > maximum)
        throw HttpError(400, "bad_parameter",
                        "Le paramètre " + name + " doit être un entier de 0 à " +
                            std::to_string(maximum) + ".");
    return std::stoll(text);
}

std::size_t pageLimit(const Request &request)
{
    const auto limit = numberParameter(request, "limit", rowsPerPage, rowsPerPage);
    // A limit of 0 passes the parameter check and is raised to 1 here.
    return static_cast<std::size_t>(std::max<std::int64_t>(1, limit));
}

json nextAfter(std::int64_t position)
{
    // Position 0 stands for "no further page" and becomes null. It is also the default of `after`,
    // so it could not serve as a place to continue from.
    return position ? json(position) : json(nullptr);
}

int daysParameter(const Request &request, int fallback)
{
    const std::string text = request.queryParameter("days");
    if (text.empty())
        return fallback;
    // Four digits at most, so stoi cannot overflow. 0 and 10000 are refused; values from 3661 to
    // 9999 are accepted and cut to 3660 below.
    if (text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) < 1)
        throw HttpError(400, "bad_days", "Le paramètre days doit être un entier de 1 à 3660.");
    return std::min(std::stoi(text), 3660);
}

std::string today()
{
    // Both usage routes take their last day from here, so they name days the way the report store
    // does.
    return ReportStore::dayOf(std::chrono::system_clock::now());
}

// The token a state-changing request carries: the X-CSRF-Token header (the
// API's clients), or the csrf_token field of a posted HTML form.
std::string antiForgeryToken(const Request &request)
{
    const std::string &header = request.header("x-csrf-token");
    // The header wins when it is there; the body is looked at only without it.
    if (!header.empty())
        return header;
    // Only the start of the content type is compared, so one followed by "; charset=UTF-8" still
    // counts as a form.
    if (request.header("content-type").rfind("application/x-www-form-urlencoded", 0) != 0)
        return std::string();
    // A posted form is written like a query string, so a scratch request with the body as its
    // query reuses the same parsing: "comment=ok&csrf_token=abc" gives "abc".
    Request form;
    form.target = "?" + request.body;
    return form.queryParameter("csrf_token");
}

} // namespace

// A browser names the page a request comes from; another site's is refused
// before anything else (the token would refuse it too).
bool foreignOrigin(const Request &request)
{
    const std::string &origin = request.header("origin");
    // A request that names no origin passes this check.
    if (origin.empty())
        return false;
    const auto scheme = origin.find("://");
    return scheme == std::string::npos || origin.substr(scheme + 3) != request.header("host");
}

namespace {

// Gives the allocator's free pages back to the system when it goes.
struct ReturnFreeMemory
{
    // Declaring the deleted copy constructor takes the implicit default one away, so it is asked
    // for here.
    ReturnFreeMemory() = default;
    ReturnFreeMemory(const ReturnFreeMemory &) = delete;
    ReturnFreeMemory &operator=(const ReturnFreeMemory &) = delete;
    ~ReturnFreeMemory() { malloc_trim(0); }
};

// Holds nothing but a reference to the services, so it can serve many requests at once. Its
// handlers capture a plain `this`: the object must live as long as the router keeps them.
class Api
{
public:
    explicit Api(Services &services) : services_(services) {}

    // The session of a request on a storage worker; a POST must also carry
    // the session's anti-forgery token; `minimum` is the role needed.
    static Current requireSession(Connection &db, const Request &request, Role minimum)
    {
        // The checks go from the session to the token to the role: no session is a 401, the other
        // two are a 403.
        const auto session = Sessions::find(db, request.cookie(Sessions::cookieName));
        if (!session)
            throw HttpError(401, "not_logged_in", "Connectez-vous.");
        // Only a POST is checked for the token, so a route registered with `get` must not change
        // anything on the session's behalf.
        if (request.method == "POST" &&
            !Sessions::sameSecret(antiForgeryToken(request), session->csrfToken))
            throw HttpError(403, "csrf", "Jeton anti-falsification absent ou invalide.");
        // The comparison rests on the order in which Role lists its values: a reviewer (1) passes
        // where an editor (0) is needed and fails where an admin (2) is.
        if (static_cast<int>(session->account.role) < static_cast<int>(minimum))
            throw HttpError(403, "forbidden", "Votre rôle ne permet pas cette action.");
        return *session;
    }

    // A request of a logged-in account, run on a storage worker.
    void withSession(const RequestPtr &request, const Reply &reply, const std::string &route,
                     Role minimum, SessionWork work)
    {
        if (request->method == "POST" && foreignOrigin(*request))
            return reply(jsonError(403, "foreign_origin", "Requête d'un autre site refusée."));
        // The session is looked up again for each request, with the same connection the work then
        // uses.
        runStored(services_, reply, route, [request, minimum, work](Connection &db) {
            return work(db, requireSession(db, *request, minimum));
        });
    }

    static Response badCredentials()
    {
        // The same answer serves an impossible name, an unknown one, a wrong password and a
        // disabled account, so the client cannot tell them apart.
        return jsonError(401, "bad_credentials", "Nom de compte ou mot de passe incorrect.");
    }

    // The attempt is counted before anything else; the account is read on a
    // storage worker, the password checked on the password workers, and the
    // session made on a storage worker again, so that a flood of log-ins
    // never holds the storage threads that answer /healthz and the widgets'
    // logos.
    void login(const RequestPtr &request, const Reply &reply)
    {
        // There is no session yet, so log-in cannot go through withSession and makes the origin
        // check itself.
        if (foreignOrigin(*request))
            return reply(jsonError(403, "foreign_origin", "Requête d'un autre site refusée."));
        const json body = parseBody(*request);
        const std::string name = textField(body, "name");
        const std::string password = textField(body, "password");
        // What no account can have goes no further: not into the limiter's
        // tables, not to a password check.
        if (!Accounts::validName(name) || password.size() > Passwords::maxBytes)
            return reply(badCredentials());
        const std::string address = request->peer;
        // A wait of 0 means the attempt was admitted and counted; from here on it must end in
        // `succeeded`, be withdrawn, or stay counted as a failure.
        if (const long wait = services_.logins.admit(name, address, LoginLimiter::Clock::now())) {
            // The message rounds up to whole minutes: 60 seconds give 1, 61 give (61 + 59) / 60 =
            // 2. Retry-After keeps the exact seconds.
            Response refused = jsonError(429, "too_many_attempts",
                                         "Trop de tentatives : réessayez dans " +
                                             std::to_string((wait + 59) / 60) + " minute(s).");
            refused.setHeader("Retry-After", std::to_string(wait));
            return reply(std::move(refused));
        }
        // An attempt that was never checked (the server busy or the
        // database away: 503) is given back.
        Reply answer = [this, name, address, reply](Response response) {
            // The steps below answer through this wrapper and not through `reply`; one that
            // bypassed it with a 503 would leave an unchecked attempt counted.
            if (response.status == 503)
                services_.logins.withdraw(name, address);
            reply(std::move(response));
        };
        // postStored leaves the answer to its work, which suits a job that only hands over to
        // another pool; runStored sends the response its work returns.
        postStored(
            services_, answer, "login", [this, name, password, address, answer](Connection &db) {
                // An unknown name is not answered here. The empty result goes on to checkPassword,
                // which then spends the time of a real check.
                auto found = Accounts::credentials(db, name);
                const bool queued = services_.passwords.post(
                    [this, name, password, address, answer, found] {
                        checked(name, address, Accounts::checkPassword(found, password), answer);
                    },
                    [answer](std::exception_ptr error) { answer(errorResponse(error, "login")); });
                // The pool did not take the job, so neither of its callbacks will answer and the
                // reply has to come from here.
                if (!queued)
                    answer(busyAnswer());
            });
    }

    // Continues a log-in on the password worker. It has no connection there, so a success goes
    // back to a storage worker to make the session.
    void checked(const std::string &name, const std::string &address,
                 const std::optional<Account> &account, const Reply &answer)
    {
        if (!account) {
            // The log gets the length of the name and not the text the client typed.
            logLine("perlane.accounts",
                    "failed log-in for a name of " + std::to_string(name.size()) + " bytes");
            return answer(badCredentials());
        }
        runStored(services_, answer, "login", [this, name, address, account](Connection &db) {
            const auto created = Sessions::create(db, *account);
            Workflow::audit(db, account->name, "log-in", "");
            // The limiter forgets the name's attempts only once the session and its audit line are
            // made; if either throws, this line is not reached.
            services_.logins.succeeded(name, address);
            // The session token leaves only in the cookie; the body carries the anti-forgery
            // token, which the client sends back with its POST requests.
            Response response = jsonAnswer({{"name", account->name},
                                            {"role", roleName(account->role)},
                                            {"csrf_token", created.csrfToken}});
            response.setHeader("Set-Cookie", Sessions::cookie(created.token));
            return response;
        });
    }

    // The session is checked on a storage worker, the picture decoded on
    // the picture workers, and stored on a storage worker.
    void uploadLogo(const RequestPtr &request, const Reply &reply)
    {
        if (foreignOrigin(*request))
            return reply(jsonError(403, "foreign_origin", "Requête d'un autre site refusée."));
        postStored(services_, reply, "api_logo", [this, request, reply](Connection &db) {
            // Checked before the picture is handed on, so a request without a valid session costs
            // no decoding. The returned session is not kept.
            requireSession(db, *request, Role::Editor);
            // The path is split before it is decoded: "a%2Fb" stays one segment and becomes "a/b"
            // afterwards, where checkLogoName sees the name as it would be stored.
            const auto name = decodePercentOnce(segment(request->path, 4));
            if (!name || !segment(request->path, 5).empty())
                throw HttpError(400, "bad_logo_name", "Nom de logo invalide.");
            Workflow::checkLogoName(*name);
            const bool queued = services_.pictures.post(
                [this, request, reply, name = *name] {
                    // The shared pointer lets the next job be copied without copying the picture's
                    // bytes.
                    auto picture = std::make_shared<const Picture>(reencodeLogo(request->body));
                    runStored(
                        services_, reply, "api_logo", [request, name, picture](Connection &db) {
                            // Time has passed since the first check, and the session may have
                            // ended or its role changed, so it is checked again beside the write.
                            // This result also names the actor.
                            const Current session = requireSession(db, *request, Role::Editor);
                            const auto stored =
                                Workflow::storeLogo(db, actorOf(session), name, *picture);
                            return jsonAnswer({{"name", name},
                                               {"content_type", stored.picture.contentType},
                                               {"width", stored.picture.width},
                                               {"height", stored.picture.height},
                                               {"bytes", stored.picture.bytes.size()},
                                               {"warnings", stored.warnings}},
                                              201);
                        });
                },
                [reply](std::exception_ptr error) { reply(errorResponse(error, "api_logo")); });
            if (!queued)
                reply(busyAnswer());
        });
    }

    void logout(const RequestPtr &request, const Reply &reply)
    {
        withSession(request, reply, "logout", Role::Editor,
                    [request](Connection &db, const Current &session) {
                        // The name for the audit line comes from the session already read, so the
                        // session can be removed first. The answer then clears the browser's
                        // cookie as well.
                        Sessions::remove(db, request->cookie(Sessions::cookieName));
                        Workflow::audit(db, session.account.name, "log-out", "");
                        Response response = jsonAnswer({{"logged_out", true}});
                        response.setHeader("Set-Cookie", Sessions::clearingCookie());
                        return response;
                    });
    }

    // The draft's state and a page of its rows (`after` a position, at most
    // `limit`), read as one snapshot. `revision`: the revision of the pages
    // already read; another one is refused (409), and the reader starts
    // again. A client follows `next_after` until it is null.
    static Response draft(Connection &db, std::int64_t after = 0, std::size_t limit = rowsPerPage,
                          std::optional<std::int64_t> revision = std::nullopt)
    {
        // Opened before the first read and kept until the answer is built, so the state, the rows,
        // the counts and the logos all describe the same draft.
        Snapshot snapshot(db);
        const Workflow::Status status = Workflow::status(db);
        // Pages read in separate requests fit together only at one revision. If the first page
        // came at revision 7 and an edit has made it 8, asking for the next page with 7 gets the
        // 409.
        if (revision && *revision != status.revision)
            throw HttpError(409, "stale_revision",
                            "Le brouillon a changé pendant sa lecture : rechargez-le.");
        const Workflow::DraftPage page = Workflow::draftPage(db, after, limit);
        json rows = json::array();
        for (const auto &row : page.rows) {
            json entry = rowJson(row.row);
            entry["id"] = row.id;
            entry["updated_by"] = row.updatedBy;
            entry["updated_at"] = row.updatedAt;
            rows.push_back(std::move(entry));
        }
        json logos = json::array();
        for (const Row &row : db.query("SELECT name FROM logos ORDER BY name"))
            logos.push_back(row.text(0));
        json pictures = json::array();
        // These are the draft's logo changes, apart from the plain list of stored names above;
        // `replaces_published` tells a replacement from a new picture.
        for (const Workflow::LogoChange &change : Workflow::logoChanges(db))
            pictures.push_back({{"name", change.name},
                                {"replaces_published", change.replacesPublished},
                                {"width", change.width},
                                {"height", change.height},
                                {"uploaded_by", change.uploadedBy}});
        // `row_count` is for the whole draft, not for this page: 12000 rows come as pages of 5000,
        // 5000 and 2000, each with a row_count of 12000.
        return jsonAnswer({{"state", status.state},
                           {"last_editor", status.lastEditor},
                           {"review_requested_by", status.reviewRequestedBy},
                           {"review_requested_at", status.reviewRequestedAt},
                           {"comment", status.comment},
                           {"changed_at", status.changedAt},
                           {"published_version", status.publishedVersion},
                           {"revision", status.revision},
                           {"authors", status.authors},
                           {"row_count", Workflow::draftRowCount(db)},
                           {"stored_logos", logos},
                           {"logo_changes", pictures},
                           {"rows", rows},
                           {"next_after", nextAfter(page.nextAfter)}});
    }

    static Response draftPage(Connection &db, const Request &request)
    {
        const std::string revision = request.queryParameter("revision");
        // Without a `revision` parameter nothing is compared. An optional is used rather than 0,
        // because a revision of 0 sent by the client is compared like any other.
        return draft(db, numberParameter(request, "after", 0, INT64_MAX), pageLimit(request),
                     revision.empty() ? std::nullopt
                                      : std::optional<std::int64_t>(
                                            numberParameter(request, "revision", 0, INT64_MAX)));
    }

    // What an import would put in the draft, and every line it would refuse
    // with its reason; nothing is written.
    static Response importPreview(const std::string &text)
    {
        // Accepted rows and errors come back in one 200 answer, so a text with bad lines still
        // shows what its good lines give.
        const TsvParse parsed = Workflow::previewTsv(text);
        json rows = json::array();
        for (const InsurerRow &row : parsed.rows)
            rows.push_back(rowJson(row));
        return jsonAnswer({{"rows", rows}, {"errors", parsed.errors}});
    }

    static Response tsvAnswer(const std::vector<InsurerRow> &rows, const std::string &name)
    {
        Response response =
            Response::text(200, formatTsv(rows), "text/tab-separated-values; charset=utf-8");
        // The name goes into the quoted header value unescaped. The callers pass a fixed name or
        // one built from a number, such as "version-12.tsv"; a name with a quote in it would break
        // the header.
        response.setHeader("Content-Disposition", "attachment; filename=\"" + name + "\"");
        return response;
    }

    void install(Router &router)
    {
        // Handlers that capture `s` by reference refer to the Services object itself, not to this
        // local name, so the services must outlive the router's handlers.
        auto &s = services_;
        router.post("/api/login", "api_login",
                    [this](const RequestPtr &r, const Reply &reply) { login(r, reply); });
        router.post("/api/logout", "api_logout",
                    [this](const RequestPtr &r, const Reply &reply) { logout(r, reply); });
        // Lets a client that holds only its cookie, such as a page just reloaded, get its
        // anti-forgery token again.
        router.get("/api/session", "api_session",
                   session(Role::Editor, [](Connection &, const Current &c) {
                       return jsonAnswer({{"name", c.account.name},
                                          {"role", roleName(c.account.role)},
                                          {"csrf_token", c.csrfToken}});
                   }));
        router.get("/api/draft", "api_draft",
                   wholeList(Role::Editor, [](Connection &db, const Current &, const Request &r) {
                       return draftPage(db, r);
                   }));
        router.get("/api/draft/checks", "api_checks",
                   wholeList(Role::Editor, [](Connection &db, const Current &, const Request &) {
                       // The checks and the revision come from one snapshot, so the revision is
                       // the one that was checked. Approval asks for a revision in turn.
                       Snapshot snapshot(db);
                       json answer = checksJson(Workflow::checkDraft(db));
                       answer["revision"] = Workflow::status(db).revision;
                       return jsonAnswer(answer);
                   }));
        router.get("/api/draft/export", "api_export",
                   wholeList(Role::Editor, [](Connection &db, const Current &, const Request &) {
                       std::vector<InsurerRow> rows;
                       for (const auto &row : Workflow::draftRows(db))
                           rows.push_back(row.row);
                       return tsvAnswer(rows, "brouillon.tsv");
                   }));
        router.post("/api/draft/rows", "api_add_row",
                    sessionWithRequest(
                        Role::Editor, [](Connection &db, const Current &c, const Request &r) {
                            const auto id = Workflow::addRow(db, actorOf(c), rowFrom(parseBody(r)));
                            return jsonAnswer({{"id", id}}, 201);
                        }));
        router.postPrefix("/api/draft/rows/", "api_edit_row",
                          sessionWithRequest(
                              Role::Editor, [](Connection &db, const Current &c, const Request &r) {
                                  // One prefix serves two actions: "/api/draft/rows/12/delete"
                                  // removes row 12, "/api/draft/rows/12" replaces its fields, and
                                  // another word after the number is a 404.
                                  const auto id = numberSegment(r.path, 4);
                                  if (segment(r.path, 5) == "delete") {
                                      Workflow::removeRow(db, actorOf(c), id);
                                      return jsonAnswer({{"removed", id}});
                                  }
                                  if (!segment(r.path, 5).empty())
                                      throw HttpError(404, "not_found", "Introuvable.");
                                  Workflow::editRow(db, actorOf(c), id, rowFrom(parseBody(r)));
                                  return jsonAnswer({{"id", id}});
                              }));
        router.post("/api/draft/import", "api_import",
                    wholeList(Role::Editor, [](Connection &db, const Current &c, const Request &r) {
                        // Only the exact value "1" asks for a preview; any other value, or none,
                        // goes on to import. The preview is a POST too, so it needs the token
                        // although it writes nothing.
                        if (r.queryParameter("preview") == "1")
                            return importPreview(r.body);
                        const auto count = Workflow::importTsv(db, actorOf(c), r.body);
                        return jsonAnswer({{"rows", count}});
                    }));
        router.postPrefix(
            "/api/draft/logos/", "api_logo",
            [this](const RequestPtr &r, const Reply &reply) { uploadLogo(r, reply); });
        router.getPrefix("/api/draft/logos/", "api_draft_logo",
                         pictureRoute("SELECT content_type, data FROM logos WHERE name = ?",
                                      "Ce logo n'est pas chargé."));
        // The picture the widgets get under a name, beside the draft's in the review.
        router.getPrefix(
            "/api/published/logos/", "api_published_logo",
            pictureRoute("SELECT content_type, data FROM published_logos WHERE name = ?",
                         "Aucun logo publié sous ce nom."));
        // The workflow actions answer with the draft as it is after them, first page included, so
        // a client need not ask for the new state.
        router.post("/api/draft/request-review", "api_request_review",
                    session(Role::Editor, [](Connection &db, const Current &c) {
                        Workflow::requestReview(db, actorOf(c));
                        return draft(db);
                    }));
        router.post("/api/draft/send-back", "api_send_back",
                    sessionWithRequest(
                        Role::Reviewer, [](Connection &db, const Current &c, const Request &r) {
                            // The comment is optional: without it the draft is sent back with an
                            // empty one.
                            Workflow::sendBack(db, actorOf(c),
                                               textField(parseBody(r), "comment", false));
                            return draft(db);
                        }));
        router.post(
            "/api/draft/approve", "api_approve",
            wholeList(Role::Reviewer, [&s](Connection &db, const Current &c, const Request &r) {
                const json body = parseBody(r);
                // Required, so that an approval names the draft state it is meant for.
                // `confirm_drop` is optional and counts as false when absent.
                const auto revision = integerField(body, "revision");
                const bool confirm = booleanField(body, "confirm_drop").value_or(false);
                const auto published = Workflow::approve(db, actorOf(c), revision, confirm);
                // Done after the approval has returned. The metric moves only when the cache
                // reports a refresh, and the client gets its version number either way.
                if (s.cache.refresh(db))
                    s.metrics.setDataVersion(published.number);
                return jsonAnswer({{"version", published.number}, {"rows", published.rowCount}});
            }));
        router.get("/api/versions", "api_versions",
                   session(Role::Editor, [](Connection &db, const Current &) {
                       json list = json::array();
                       for (const auto &v : Workflow::versions(db))
                           list.push_back({{"number", v.number},
                                           {"published_at", v.publishedAt},
                                           {"published_by", v.publishedBy},
                                           {"requested_by", v.requestedBy},
                                           {"rows", v.rowCount},
                                           {"note", v.note}});
                       return jsonAnswer({{"versions", list}});
                   }));
        router.getPrefix(
            "/api/versions/", "api_version",
            wholeList(Role::Editor, [](Connection &db, const Current &, const Request &r) {
                // The number is segment 3 here, not 4 as in the draft's paths, because
                // "/api/versions/12" is one segment shorter.
                const auto number = numberSegment(r.path, 3);
                if (segment(r.path, 4) == "export")
                    return tsvAnswer(Workflow::versionRows(db, number),
                                     "version-" + std::to_string(number) + ".tsv");
                if (!segment(r.path, 4).empty())
                    throw HttpError(404, "not_found", "Introuvable.");
                // Paged like the draft, with `after` and `limit`, but no revision is asked for or
                // compared.
                const auto page = Workflow::versionPage(
                    db, number, numberParameter(r, "after", 0, INT64_MAX), pageLimit(r));
                json list = json::array();
                for (const auto &row : page.rows)
                    list.push_back(rowJson(row));
                return jsonAnswer({{"number", number},
                                   {"rows", list},
                                   {"next_after", nextAfter(page.nextAfter)}});
            }));
        router.postPrefix(
            "/api/versions/", "api_restore",
            wholeList(Role::Editor, [](Connection &db, const Current &c, const Request &r) {
                const auto number = numberSegment(r.path, 3);
                // "restore" is the only action a POST knows here; a bare version number is a 404.
                // The answer is the draft after the restore.
                if (segment(r.path, 4) != "restore")
                    throw HttpError(404, "not_found", "Introuvable.");
                Workflow::restore(db, actorOf(c), number);
                return draft(db);
            }));
        router.get("/api/audit", "api_audit",
                   session(Role::Editor, [](Connection &db, const Current &) {
                       json list = json::array();
                       // Newest first by id, and at most 500 entries: there is no parameter to
                       // page further back.
                       for (const Row &row : db.query("SELECT at, account, action, detail FROM "
                                                      "audit_log ORDER BY id DESC LIMIT 500"))
                           list.push_back({{"at", row.text(0)},
                                           {"account", row.text(1)},
                                           {"action", row.text(2)},
                                           {"detail", row.text(3)}});
                       return jsonAnswer({{"entries", list}});
                   }));
        router.get(
            "/api/usage/daily", "api_usage_daily",
            sessionWithRequest(Role::Editor, [](Connection &db, const Current &, const Request &r) {
                // The series comes as finished JSON text, so it is sent as it is instead of
                // through jsonAnswer. Without `days` this route covers 90 days, the one below 30.
                return Response::json(200,
                                      UsageSeries::dailyJson(db, daysParameter(r, 90), today()));
            }));
        router.get(
            "/api/usage/systems", "api_usage_systems",
            sessionWithRequest(Role::Editor, [](Connection &db, const Current &, const Request &r) {
                return Response::json(200,
                                      UsageSeries::systemsJson(db, daysParameter(r, 30), today()));
            }));
        installAccounts(router);
        installOperations(router);
        installPage(router);
    }

private:
    Handler session(Role minimum, std::function<Response(Connection &, const Current &)> work)
    {
        // Wraps work that has no use for the request, so both kinds of handler share one path
        // through withSession.
        return sessionWithRequest(minimum, [work](Connection &db, const Current &c,
                                                  const Request &) { return work(db, c); });
    }

    Handler
    sessionWithRequest(Role minimum,
                       std::function<Response(Connection &, const Current &, const Request &)> work)
    {
        return [this, minimum, work](const RequestPtr &request, const Reply &reply) {
            // Every handler built here runs under the label "api"; the name given to the router is
            // a separate one.
            withSession(request, reply, "api", minimum,
                        [work, request](Connection &db, const Current &c) {
                            return work(db, c, *request);
                        });
        };
    }

    // A picture by the name in the path's fifth segment (percent-decoded
    // once), read by `sql`; `missing` tells a name it does not hold.
    Handler pictureRoute(const char *sql, const char *missing)
    {
        return sessionWithRequest(
            Role::Editor, [sql, missing](Connection &db, const Current &, const Request &r) {
                // A name that cannot be decoded and a path with a further segment are both
                // answered as not found.
                const auto name = decodePercentOnce(segment(r.path, 4));
                if (!name || !segment(r.path, 5).empty())
                    throw HttpError(404, "not_found", "Introuvable.");
                const auto rows = db.query(sql, {*name});
                if (rows.empty())
                    throw HttpError(404, "no_logo", missing);
                // The queries select the content type first and the data second, while
                // Response::text takes the body before the type; a new query must keep that column
                // order.
                return Response::text(200, rows.front().text(1), rows.front().text(0));
            });
    }

    // A request over a whole list (its pages, checks, publishing, import,
    // export) allocates about as much as the list again: once it is done,
    // what it freed goes back to the system instead of staying with the
    // storage thread's allocator.
    Handler wholeList(Role minimum,
                      std::function<Response(Connection &, const Current &, const Request &)> work)
    {
        return sessionWithRequest(minimum,
                                  [work](Connection &db, const Current &c, const Request &r) {
                                      // The name matters: an unnamed object would be destroyed at
                                      // once, before the work. As a local of this function it goes
                                      // after the work's own locals, when their memory is already
                                      // free, though the answer being returned is still held.
                                      const ReturnFreeMemory onLeaving;
                                      return work(db, c, r);
                                  });
    }

    // The account routes all ask for the Admin role, the reading one included.
    void installAccounts(Router &router)
    {
        router.get("/api/accounts", "api_accounts",
                   session(Role::Admin, [](Connection &db, const Current &) {
                       json list = json::array();
                       // Account has no field for the password hash, so the hash cannot slip into
                       // this list.
                       for (const Account &a : Accounts::list(db))
                           list.push_back({{"name", a.name},
                                           {"role", roleName(a.role)},
                                           {"disabled", a.disabled},
                                           {"created_at", a.createdAt}});
                       return jsonAnswer({{"accounts", list}});
                   }));
        router.post(
            "/api/accounts", "api_add_account",
            sessionWithRequest(Role::Admin, [](Connection &db, const Current &c, const Request &r) {
                const json body = parseBody(r);
                const std::string name = textField(body, "name");
                const std::string password = textField(body, "password");
                // Only the role is checked here; the name and the password are left to
                // Accounts::create, which also records the acting admin's name.
                const auto role = roleFromName(textField(body, "role"));
                if (!role)
                    throw HttpError(400, "bad_role", "Rôle inconnu (editor, reviewer ou admin).");
                Accounts::create(db, name, *role, password, c.account.name);
                return jsonAnswer({{"name", name}, {"role", roleName(*role)}}, 201);
            }));
        // The account's name is the path's last segment, percent-decoded
        // once ("marie%40vendor.fr").
        router.postPrefix(
            "/api/accounts/", "api_change_account",
            sessionWithRequest(Role::Admin, [](Connection &db, const Current &c, const Request &r) {
                // Decoded once and no more: "%2540" becomes "%40" and not "@".
                const auto name = decodePercentOnce(segment(r.path, 3));
                if (!name || !segment(r.path, 4).empty())
                    throw HttpError(404, "no_account", "Ce compte n'existe pas.");
                const json body = parseBody(r);
                Accounts::Change change;
                // `body` is const, and looking up a missing key with brackets is undefined on a
                // const object, so `contains` has to come first. Null means no change, as does an
                // absent field.
                if (body.contains("role") && !body["role"].is_null()) {
                    change.role = roleFromName(textField(body, "role"));
                    if (!change.role)
                        throw HttpError(400, "bad_role",
                                        "Rôle inconnu (editor, reviewer ou admin).");
                }
                change.disabled = booleanField(body, "disabled");
                if (body.contains("password") && !body["password"].is_null())
                    change.password = textField(body, "password");
                // A change with nothing set is passed on as well: the account must still exist,
                // but nothing is written to it.
                Accounts::update(db, *name, change, c.account.name);
                return jsonAnswer({{"name", *name}});
            }));
    }

    // The page and its files; a GET needs no session (the page asks for its
    // data through the API, which does).
    void installPage(Router &router)
    {
        // The handlers keep a reference into the services, not a copy of the page.
        const StaticFiles &page = services_.page;
        router.get("/", "page",
                   [&page](const RequestPtr &, const Reply &reply) { reply(page.index()); });
        router.getPrefix("/static/", "page_file",
                         [&page](const RequestPtr &request, const Reply &reply) {
                             // The whole path is passed on, "/static/" included.
                             reply(page.file(request->path));
                         });
    }

    void installOperations(Router &router)
    {
        auto &s = services_;
        // Needs no session, but it goes through a storage worker like a real request, so it also
        // shows whether those workers still answer.
        router.get("/healthz", "healthz", [&s](const RequestPtr &, const Reply &reply) {
            runStored(s, reply, "healthz", [&s](Connection &db) {
                // The result is not used; the query is there to fail when the database does not
                // answer.
                db.query("SELECT 1");
                const auto version = s.cache.version();
                // A version of 0 means the cache holds no published list yet.
                return jsonAnswer(
                    {{"status", "ok"}, {"data_version", version ? version->number : 0}});
            });
        });
        // Answered directly, with neither a session nor a storage worker, so the figures do not
        // wait for the storage threads.
        router.get("/metrics", "metrics", [&s](const RequestPtr &, const Reply &reply) {
            reply(Response::text(200, s.metrics.render(), "text/plain; version=0.0.4"));
        });
    }

    Services &services_;
};

} // namespace

void installManagementRoutes(Router &router, Services &services)
{
    // The router keeps the handlers, which keep the API object alive.
    auto api = std::make_shared<Api>(services);
    api->install(router);
    // This handler is the one that captures the shared pointer; the others hold only a plain
    // `this`. Without that capture the Api object would be destroyed when this function returns,
    // and the other handlers would point to freed memory.
    router.get("/api", "api_index", [api](const RequestPtr &, const Reply &reply) {
        reply(jsonAnswer({{"service", "perlane-server"}}));
    });
}

// Api is hidden in the unnamed namespace; this function makes its session check callable from
// other sources, with the same errors.
Sessions::Current requireSession(Connection &db, const Request &request, Role minimum)
{
    return Api::requireSession(db, request, minimum);
}
