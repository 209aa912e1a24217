#pragma once

#include "accounts/LoginLimiter.h"
#include "accounts/Sessions.h"
#include "http/Message.h"
#include "http/Router.h"
#include "http/ServerSettings.h"
#include "reports/AddressRateLimiter.h"

#include <functional>
#include <string>

class Connection;
class Metrics;
class PublishedCache;
class ReportWriter;
class StaticFiles;
class StoreWorkers;
class UpdateChannel;
class WorkerPool;

// What the handlers of both listeners share.
struct Services
{
    const ServerSettings &settings;
    Metrics &metrics;
    PublishedCache &cache;
    StoreWorkers &workers;
    ReportWriter &reports;
    LoginLimiter &logins;
    AddressRateLimiter &reportLimiter;
    const StaticFiles &page;
    WorkerPool &passwords; // password checks
    WorkerPool &pictures;  // logo decoding
    UpdateChannel &updates;
    AddressRateLimiter &checkLimiter; // the widgets' update checks
};

// Runs `work` on a storage worker and replies with its answer, or with the
// answer the central error mapping gives to what it threw; 503 when the
// workers' queue is full.
void runStored(Services &services, const Reply &reply, const std::string &route,
               std::function<Response(Connection &)> work);
// The same for work that answers later itself (it hands on to another
// pool): `reply` is called only when it throws or the queue is full.
void postStored(Services &services, const Reply &reply, const std::string &route,
                std::function<void(Connection &)> work);
// 503 "busy" with Retry-After, for a full queue.
Response busyAnswer();

// The session of a management request on a storage worker (a POST also
// carries its anti-forgery token), of at least role `minimum`; throws the
// refusal otherwise.
Sessions::Current requireSession(Connection &db, const Request &request, Role minimum);
// A browser's request from another site's page.
bool foreignOrigin(const Request &request);

// The widget's three endpoints, on the public listener.
void installPublicRoutes(Router &router, Services &services);
// The management page and its JSON API for the data team, /healthz and
// /metrics, on the management listener.
void installManagementRoutes(Router &router, Services &services);
// The update channel: the widgets' check and installers (public), the
// releases and their rollout (management).
void installPublicUpdateRoutes(Router &router, Services &services);
void installManagementUpdateRoutes(Router &router, Services &services);
