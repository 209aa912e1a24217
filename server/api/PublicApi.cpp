#include "api/Services.h"
#include "http/HttpError.h"
#include "http/Log.h"
#include "http/Negotiation.h"
#include "http/PercentDecoding.h"
#include "publish/PublishedCache.h"
#include "publish/TextRules.h"
#include "reports/ReportWriter.h"
#include "store/Connection.h"
#include "store/StoreWorkers.h"

namespace {

const std::string logoPrefix = "/upload/logos/";

Response unavailable()
{
    Response response = Response::text(503, "Service Unavailable\n");
    response.setHeader("Retry-After", "5");
    return response;
}

// The list in the form the request accepts (plain or gzip, each with its
// own tag), or 304 when the request names the current tag of either form
// (the 304 then carries the tag it named) or, without If-None-Match, a date
// at or after the version's. HEAD: the same header lines (the session sends
// no body). Nothing is formatted here: each answer's header lines were made
// when the version was loaded.
void serveList(Services &services, const RequestPtr &request, const Reply &reply)
{
    const auto version = services.cache.version();
    if (!version)
        return reply(unavailable());
    const bool gzip = Negotiation::wantsGzip(*request);
    const ServedForm &chosen = gzip ? version->gzip : version->plain;
    const ServedForm &other = gzip ? version->plain : version->gzip;
    const ServedForm *held = nullptr;
    if (Negotiation::hasNoneMatch(*request)) {
        if (Negotiation::noneMatchNames(*request, chosen.etag))
            held = &chosen;
        else if (Negotiation::noneMatchNames(*request, other.etag))
            held = &other;
    } else if (version->modifiedAt != 0 &&
               Negotiation::notModifiedSince(*request, version->modifiedAt)) {
        held = &chosen;
    }
    Response response;
    if (held) {
        response.status = 304;
        response.headerLines = held->notModifiedFields;
    } else {
        response.body = chosen.body;
        response.headerLines = chosen.fields;
    }
    reply(std::move(response));
}

Response logoAnswer(const std::shared_ptr<const ServedLogo> &logo)
{
    if (!logo)
        return Response::text(404, "Not Found\n");
    Response response;
    response.body = logo->bytes;
    response.setHeader("Content-Type", logo->contentType);
    response.setHeader("ETag", logo->etag);
    response.setHeader("Cache-Control", "public, max-age=86400");
    return response;
}

void serveLogo(Services &services, const RequestPtr &request, const Reply &reply)
{
    // Decoded exactly once: "%252F" names a logo called "%2F", never "/".
    const auto name = decodePercentOnce(request->path.substr(logoPrefix.size()));
    if (!name)
        return reply(Response::text(400, "Bad Request\n"));
    // Logos live in the database, never as files: a name the widget would
    // refuse ("..", separators, NUL ...) simply names no logo.
    if (!TextRules::isAcceptedLogoName(*name))
        return reply(Response::text(404, "Not Found\n"));
    // Tells a logo found to be absent (known, but null) from one not looked up yet. The first
    // answers 404 without asking the database again.
    bool known = false;
    const auto cached = services.cache.cachedLogo(*name, known);
    if (known)
        return reply(logoAnswer(cached));
    // Read before the work is queued, so the remembered logo is tied to the version served at the
    // time of the request, not to one published while it waited.
    const auto version = services.cache.version();
    const std::int64_t served = version ? version->number : 0;
    runStored(services, reply, "logo", [&services, name = *name, served](Connection &db) {
        const auto logo = PublishedCache::loadLogo(db, name);
        services.cache.rememberLogo(name, logo, served);
        return logoAnswer(logo);
    });
}

void storeReport(Services &services, const RequestPtr &request, const Reply &reply)
{
    // Comes before parsing, so a peer over its limit costs no parsing work.
    if (!services.reportLimiter.allow(request->peer, AddressRateLimiter::Clock::now())) {
        Response tooMany = Response::text(429, "Too Many Requests\n");
        tooMany.setHeader("Retry-After", "60");
        return reply(std::move(tooMany));
    }
    ReportParse parse = parseUsageReport(request->header("content-type"), request->body);
    if (!parse.report)
        return reply(Response::text(400, "Bad Request: " + parse.error + "\n"));
    // The reply waits until the writer reports the outcome, so 200 means the report was stored. If
    // queueing fails, the reply below is sent instead.
    const bool queued = services.reports.submit(std::move(*parse.report), [reply](bool stored) {
        reply(stored ? Response::json(200, "{}") : unavailable());
    });
    if (!queued)
        reply(unavailable());
}

} // namespace

void runStored(Services &services, const Reply &reply, const std::string &route,
               std::function<Response(Connection &)> work)
{
    postStored(services, reply, route, [reply, work](Connection &db) { reply(work(db)); });
}

void postStored(Services &services, const Reply &reply, const std::string &route,
                std::function<void(Connection &)> work)
{
    const bool queued =
        services.workers.post(std::move(work), [reply, route](std::exception_ptr error) {
            reply(errorResponse(error, route));
        });
    if (!queued)
        reply(unavailable());
}

Response busyAnswer()
{
    Response response =
        jsonError(503, "busy", "Le serveur est occupé : réessayez dans un instant.");
    response.setHeader("Retry-After", "5");
    return response;
}

void installPublicRoutes(Router &router, Services &services)
{
    router.get("/m/vormelperlane", "list", [&services](const RequestPtr &r, const Reply &reply) {
        serveList(services, r, reply);
    });
    router.getPrefix(logoPrefix, "logo", [&services](const RequestPtr &r, const Reply &reply) {
        serveLogo(services, r, reply);
    });
    router.post(
        "/vormelperlane/tracking/", "report",
        [&services](const RequestPtr &r, const Reply &reply) { storeReport(services, r, reply); });
}
