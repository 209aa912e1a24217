/*
 * Keeps the routes in one flat list and answers a request from the first entry, in order of
 * registration, whose path and method both fit. The registration methods differ only in the fields
 * they give add(), and dispatch() and spoolFolder() scan the same list. No lock guards it, so the
 * routes have to be in place before requests are served.
 */
#include "http/Router.h"

#include "http/HttpError.h"

void Router::get(const std::string &path, const std::string &name, Handler handler)
{
    add({"GET", path, false, name, std::move(handler), ""});
}

void Router::post(const std::string &path, const std::string &name, Handler handler)
{
    add({"POST", path, false, name, std::move(handler), ""});
}

void Router::getPrefix(const std::string &prefix, const std::string &name, Handler handler)
{
    add({"GET", prefix, true, name, std::move(handler), ""});
}

void Router::postPrefix(const std::string &prefix, const std::string &name, Handler handler)
{
    add({"POST", prefix, true, name, std::move(handler), ""});
}

void Router::postSpooled(const std::string &path, const std::string &name,
                         const std::string &folder, Handler handler)
{
    add({"POST", path, false, name, std::move(handler), folder});
}

// The pointer leads into routes_, so it holds only until the next add(). The method is compared as
// given: HEAD is not turned into GET here.
const std::string *Router::spoolFolder(const std::string &method, const std::string &path) const
{
    for (const Route &route : routes_)
        if (!route.prefix && route.path == path && route.method == method &&
            !route.spoolFolder.empty())
            return &route.spoolFolder;
    return nullptr;
}

bool Router::hasSpooledRoutes() const
{
    for (const Route &route : routes_)
        if (!route.spoolFolder.empty())
            return true;
    return false;
}

void Router::add(Route route)
{
    routes_.push_back(std::move(route));
}

std::string Router::dispatch(const RequestPtr &request, const Reply &reply) const
{
    const std::string method = request->method == "HEAD" ? "GET" : request->method;
    bool pathKnown = false;
    for (const Route &route : routes_) {
        // A prefix needs something after it: "/logo/" takes "/logo/a" but not "/logo/" itself.
        const bool matches = route.prefix
                                 ? request->path.compare(0, route.path.size(), route.path) == 0 &&
                                       request->path.size() > route.path.size()
                                 : request->path == route.path;
        if (!matches)
            continue;
        pathKnown = true;
        // The search goes on, since a later entry may have the same path with this method;
        // pathKnown then decides between 405 and 404.
        if (route.method != method)
            continue;
        try {
            // The catch below covers only what is thrown before the handler returns, not work it
            // passed to another thread.
            route.handler(request, reply);
        } catch (...) {
            reply(errorResponse(std::current_exception(), route.name));
        }
        return route.name;
    }
    if (pathKnown) {
        Response refused = Response::empty(405);
        reply(std::move(refused));
        return "method_not_allowed";
    }
    reply(Response::empty(404));
    return "not_found";
}
