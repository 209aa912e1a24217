/*
 * Serves the update channel to two audiences. Widgets check in with their version, report how
 * their last install ended and download installers; those answers come from `services.updates`
 * without going through a storage worker. Editors upload signed releases and steer their rollout;
 * these requests run on storage workers through runStored, check the session first and leave by an
 * exception when refused. Whatever changes the releases in the database is followed by
 * UpdateChannel::reload, because the public side takes its answers from that shared channel
 * object.
 */
#include "api/Services.h"
#include "http/ByteRange.h"
#include "http/HttpError.h"
#include "http/JsonText.h"
#include "http/Negotiation.h"
#include "http/PercentDecoding.h"
#include "reports/ReportStore.h"
#include "store/Connection.h"
#include "updates/Releases.h"
#include "updates/UpdateChannel.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <ctime>
#include <optional>

using nlohmann::json;

namespace {

// Both prefixes serve twice: they register the route, and their length cuts the path down to what
// follows. They end in a slash so that the rest starts with the name or the id.
const std::string installerPrefix = "/updates/vormelperlane/";
const std::string releasePrefix = "/api/updates/releases/";

// An installer's exit code as a widget reports it: a Windows exit code is a
// 32-bit value, written unsigned (3221225477) or signed (-1073741819).
std::optional<std::int64_t> exitCode(const std::string &text)
{
    // Only the digits after an optional minus go on, ten at most, so stoull meets no stray
    // character and 9999999999 is the largest value it can return.
    const bool negative = !text.empty() && text[0] == '-';
    const std::string digits = text.substr(negative ? 1 : 0);
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const auto value = static_cast<std::int64_t>(std::stoull(digits));
    // Each spelling has its own bound: -2147483648 and 4294967295 are the last values accepted,
    // -2147483649 and 4294967296 give nullopt.
    if (negative ? value > 2147483648LL : value > 4294967295LL)
        return std::nullopt;
    return negative ? -value : value;
}

// The widgets' check: its version, and what it last tried to install.
void check(Services &services, const RequestPtr &request, const Reply &reply)
{
    // Asked before anything is parsed or counted, so a refused check leaves no trace in the day's
    // figures.
    if (!services.checkLimiter.allow(request->peer, AddressRateLimiter::Clock::now())) {
        Response tooMany = Response::text(429, "Too Many Requests\n");
        tooMany.setHeader("Retry-After", "60");
        return reply(std::move(tooMany));
    }
    const auto version = WidgetVersion::parse(request->queryParameter("version"));
    const std::string triedText = request->queryParameter("tried");
    const std::string resultText = request->queryParameter("result");
    const auto tried = WidgetVersion::parse(triedText);
    const auto result = exitCode(resultText);
    // `tried` and `result` come together or not at all: one without the other is a 400, as is a
    // pair of which either half does not parse. Both absent is an ordinary check.
    if (!version || triedText.empty() != resultText.empty() ||
        (!triedText.empty() && (!tried || !result)))
        return reply(Response::text(400, "Bad Request\n"));
    // Taken once, so that the check and the attempt of one request fall on the same day even
    // around midnight.
    const std::string day = ReportStore::dayOf(std::chrono::system_clock::now());
    services.updates.countCheck(day, version->text());
    // A non-empty `tried` got past the test above only with a parsed result, which is why
    // `*result` can be read here.
    if (tried)
        services.updates.countAttempt(day, tried->text(), *result);
    reply(services.updates.checkAnswer(*version));
}

// An installer by name: whole, or the one range asked for (a download cut
// and resumed), with its SHA-256 as its tag.
void serveInstaller(Services &services, const RequestPtr &request, const Reply &reply)
{
    // The name is tested after decoding, so the lookup receives exactly the text that was checked.
    // A failed decoding, a refused name and an unknown installer all end in the same 404.
    const auto name = decodePercentOnce(request->path.substr(installerPrefix.size()));
    const auto installer =
        name && ReleaseChecks::isInstallerName(*name) ? services.updates.installer(*name) : nullptr;
    if (!installer)
        return reply(Response::text(404, "Not Found\n"));
    const std::uint64_t size = installer->file->size;
    Response response;
    response.setHeader("ETag", installer->etag);
    response.setHeader("Accept-Ranges", "bytes");
    response.setHeader("Cache-Control", "public, max-age=3600");
    // Decided before the range is looked at: a client that already holds this file gets a 304 even
    // if it also sent a Range. The tag and cache fields set above go out with it.
    if (Negotiation::noneMatchNames(*request, installer->etag)) {
        response.status = 304;
        return reply(std::move(response));
    }
    // Starts as the whole file, and stays so when If-Range names another tag: the client's first
    // part then belongs to a different file, and joining the two would give a broken installer.
    // If-Range must match the tag character for character, so a date in that field also leads to
    // the whole file.
    ByteRange range;
    range.length = size;
    const std::string &ifRange = request->header("if-range");
    if (ifRange.empty() || ifRange == installer->etag)
        range = ByteRange::parse(request->header("range"), size);
    if (range.kind == ByteRange::Kind::Unsatisfiable) {
        response.status = 416;
        response.setHeader("Content-Range", "bytes */" + std::to_string(size));
        return reply(std::move(response));
    }
    response.setHeader("Content-Type", "application/octet-stream");
    // The last position is inclusive, hence the -1: first 500 and length 500 of 1000 bytes give
    // "bytes 500-999/1000". ByteRange::parse returns no Part of length 0, so the subtraction
    // cannot wrap.
    if (range.kind == ByteRange::Kind::Part) {
        response.status = 206;
        response.setHeader("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                std::to_string(range.first + range.length - 1) +
                                                "/" + std::to_string(size));
    }
    // Only the open file and the window to send are handed over; the connection holds its share of
    // the file until the write has ended. For a whole answer the window is 0 and `size`.
    response.file = installer->file;
    response.fileOffset = range.first;
    response.fileLength = range.length;
    reply(std::move(response));
}

// Digests the file in blocks of 1 MiB, so memory use does not grow with the installer. The result
// is lower-case hex, and upload() compares it as text, so the manifest's digest has to be in lower
// case too.
std::string sha256OfFile(const std::string &path)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw std::runtime_error("cannot read the upload " + path);
    // Closes the file on every way out, the throw below included.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> closing(file, std::fclose);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<char> block(1 << 20);
    for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), file)) > 0;)
        EVP_DigestUpdate(context.get(), block.data(), got);
    // fread returns 0 both at the end and on a failure; without this test a read error would yield
    // the digest of a truncated file.
    if (std::ferror(file))
        throw std::runtime_error("cannot read the upload " + path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xAF becomes "af".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// The `.release` file comes in the X-Release field (base64), the installer
// as the body, written to a file as it came.
std::string releaseField(const Request &request)
{
    const std::string &field = request.header("x-release");
    // Four base64 characters carry at most three bytes, so a buffer as long as the text is large
    // enough; it is cut to the real length afterwards.
    std::string decoded(field.size(), '\0');
    std::size_t length = 0;
    // No characters are ignored and no end pointer is passed, so a space, a line break or anything
    // left over after the base64 makes the decoding fail instead of being skipped.
    if (field.empty() || sodium_base642bin(reinterpret_cast<unsigned char *>(decoded.data()),
                                           decoded.size(), field.data(), field.size(), nullptr,
                                           &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        throw HttpError(400, "no_release",
                        "Joignez le fichier .release de la version (champ X-Release).");
    decoded.resize(length);
    return decoded;
}

// A body kept in memory has no spooled file, and there is nothing to do. The result of remove is
// ignored, as the file may already have been moved.
void discardSpooled(const Request &request)
{
    if (request.spooled)
        std::remove(request.spooled->path.c_str());
}

// Goes from cheap to costly: session, signed manifest, size, and only then the digest, which reads
// the whole file. Each refusal is thrown before Releases::store touches anything, and the caller
// clears the spooled file.
Response upload(Services &services, Connection &db, const Request &request)
{
    const auto session = requireSession(db, request, Role::Editor);
    const SignedRelease release = ReleaseChecks::parseRelease(releaseField(request));
    const ReleaseManifest manifest = ReleaseChecks::verify(
        release, services.updates.keys(), std::time(nullptr), services.settings.uploadBodyLimit);
    const auto &spooled = request.spooled;
    const std::uint64_t received = spooled ? spooled->size : 0;
    if (received != manifest.size)
        throw HttpError(400, "size_mismatch",
                        "L'installateur reçu fait " + std::to_string(received) +
                            " octets ; le manifeste en annonce " + std::to_string(manifest.size) +
                            ".");
    if (sha256OfFile(spooled->path) != manifest.sha256)
        throw HttpError(400, "sha256_mismatch",
                        "Le SHA-256 de l'installateur reçu n'est pas celui du manifeste : ce "
                        "n'est pas le fichier signé.");
    const auto stored = Releases::store(db, manifest, release, session.account.name, spooled->path,
                                        services.updates.folder());
    // Without this the channel would go on answering from what it loaded before the upload.
    services.updates.reload(db);
    return Response::json(201, jsonText(json{{"id", stored.id}, {"version", stored.version}}));
}

// The list as one account sees it: the refusals depend on the session's name and role, so the
// result must not be shared between accounts.
json releasesJson(Connection &db, const Sessions::Current &session)
{
    const auto releases = Releases::list(db);
    std::optional<WidgetVersion> newest;
    std::int64_t currentId = 0;
    // The first rolling or paused release in the order of Releases::list counts as the current
    // one, so that order matters here. With none, `newest` stays empty and the id stays 0.
    for (const auto &release : releases)
        if (!newest && (release.state == "rolling" || release.state == "paused")) {
            newest = WidgetVersion::parse(release.version);
            currentId = release.id;
        }
    json list = json::array();
    for (const auto &r : releases) {
        json actions = json::object();
        for (const auto action :
             {Releases::Action::Start, Releases::Action::Advance, Releases::Action::Pause,
              Releases::Action::Resume, Releases::Action::Withdraw}) {
            const auto refused =
                Releases::refusal(r, action, session.account.name, session.account.role, newest);
            // null means the action is open to this account; otherwise the value is the reason for
            // the refusal.
            actions[Releases::actionName(action)] = refused ? json(*refused) : json(nullptr);
        }
        list.push_back({{"id", r.id},
                        {"version", r.version},
                        {"installer", r.installer},
                        {"size", r.size},
                        {"sha256", r.sha256},
                        {"note", r.note},
                        {"signed_at", r.signedAt},
                        {"expires", r.expires},
                        {"uploaded_by", r.uploadedBy},
                        {"uploaded_at", r.uploadedAt},
                        {"state", r.state},
                        {"percent", r.percent},
                        {"started_by", r.startedBy},
                        {"started_at", r.startedAt},
                        {"pause_reason", r.pauseReason},
                        {"file_kept", r.fileKept},
                        {"attempts", r.attempts},
                        {"failures", r.failures},
                        {"current", r.id == currentId},
                        {"actions", actions}});
    }
    return list;
}

// An absent value means 30. Four digits at most keep stoi within range, and it runs only once the
// text is known to be digits: "0" and "10000" are refused, "9999" is lowered to 3660.
int daysOf(const Request &request)
{
    const std::string text = request.queryParameter("days");
    if (text.empty())
        return 30;
    if (text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) < 1)
        throw HttpError(400, "bad_days", "Le paramètre days doit être un entier de 1 à 3660.");
    return std::min(std::stoi(text), 3660);
}

} // namespace

// The handlers keep a reference to `services`, which must therefore outlive the router.
void installPublicUpdateRoutes(Router &router, Services &services)
{
    router.get("/updates/vormelperlane", "update_check",
               [&services](const RequestPtr &r, const Reply &reply) { check(services, r, reply); });
    router.getPrefix(installerPrefix, "update_installer",
                     [&services](const RequestPtr &r, const Reply &reply) {
                         serveInstaller(services, r, reply);
                     });
}

void installManagementUpdateRoutes(Router &router, Services &services)
{
    // Capturing `s` by reference binds to the Services object itself, so the handlers stay valid
    // after this function returns.
    auto &s = services;
    router.get("/api/updates", "api_updates", [&s](const RequestPtr &request, const Reply &reply) {
        // `request` is captured by value: the work runs later on another thread, when the
        // handler's own reference is gone.
        runStored(s, reply, "api_updates", [&s, request](Connection &db) {
            const auto session = requireSession(db, *request, Role::Editor);
            return Response::json(200, jsonText(json{{"keys", s.updates.keys().count()},
                                                     {"steps", Releases::steps},
                                                     {"account", session.account.name},
                                                     {"releases", releasesJson(db, session)}}));
        });
    });
    router.get(
        "/api/updates/usage", "api_updates_usage",
        [&s](const RequestPtr &request, const Reply &reply) {
            runStored(s, reply, "api_updates_usage", [request](Connection &db) {
                // Called for its refusal alone; the session it returns is not needed.
                requireSession(db, *request, Role::Editor);
                return Response::json(
                    200, Releases::usageJson(db, daysOf(*request),
                                             ReportStore::dayOf(std::chrono::system_clock::now())));
            });
        });
    // The spooled file goes before the answer, whatever it is (stored, it
    // was moved away): the client never sees it linger.
    Handler uploadHandler = [&s](const RequestPtr &request, const Reply &reply) {
        // Refused before a worker is taken. upload() never runs on this path, so the file has to
        // be removed here.
        if (foreignOrigin(*request)) {
            discardSpooled(*request);
            return reply(jsonError(403, "foreign_origin", "Requête d'un autre site refusée."));
        }
        runStored(s, reply, "api_update_upload", [&s, request](Connection &db) {
            try {
                Response answer = upload(s, db, *request);
                discardSpooled(*request);
                return answer;
            } catch (...) {
                // The bare throw passes the original exception on, so runStored still maps it to
                // its proper status.
                discardSpooled(*request);
                throw;
            }
        });
    };
    // Without keys there is no updates folder to write to: a small upload
    // is told why it is refused (the page says so before anyone tries).
    if (s.updates.keys().count() > 0)
        router.postSpooled("/api/updates/releases", "api_update_upload", s.updates.folder(),
                           uploadHandler);
    else
        router.post("/api/updates/releases", "api_update_upload", uploadHandler);
    router.postPrefix(
        releasePrefix, "api_update_action", [&s](const RequestPtr &request, const Reply &reply) {
            if (foreignOrigin(*request))
                return reply(jsonError(403, "foreign_origin", "Requête d'un autre site refusée."));
            runStored(s, reply, "api_update_action", [&s, request](Connection &db) {
                const auto session = requireSession(db, *request, Role::Editor);
                // "12/pause" splits into the id "12" and the action "pause". Without a slash there
                // is no action, which ends in the 404 below.
                const std::string rest = request->path.substr(releasePrefix.size());
                const auto slash = rest.find('/');
                const std::string id = rest.substr(0, slash);
                const auto action = slash == std::string::npos
                                        ? std::nullopt
                                        : Releases::actionFromName(rest.substr(slash + 1));
                // Fifteen digits always fit in 64 bits, so stoll cannot overflow.
                if (!action || id.empty() || id.size() > 15 ||
                    id.find_first_not_of("0123456789") != std::string::npos)
                    throw HttpError(404, "not_found", "Introuvable.");
                Releases::act(db, std::stoll(id), *action, session.account.name,
                              session.account.role, s.updates.folder());
                // Reloaded first, then listed, so both the channel and the answer show the state
                // after the action.
                s.updates.reload(db);
                return Response::json(200, jsonText(json{{"releases", releasesJson(db, session)}}));
            });
        });
}
