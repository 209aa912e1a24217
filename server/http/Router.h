#pragma once

#include "http/Message.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Called exactly once per request, from any thread: the session posts the
// answer back to its own connection.
using Reply = std::function<void(Response)>;
using RequestPtr = std::shared_ptr<const Request>;
using Handler = std::function<void(const RequestPtr &, const Reply &)>;

// Method and path to handler. A GET route also answers HEAD (the session
// sends the headers alone). Unknown paths get 404, a known path with another
// method 405.
class Router
{
public:
    void get(const std::string &path, const std::string &name, Handler handler);
    void post(const std::string &path, const std::string &name, Handler handler);
    // Every path that begins with `prefix`.
    void getPrefix(const std::string &prefix, const std::string &name, Handler handler);
    void postPrefix(const std::string &prefix, const std::string &name, Handler handler);
    // A POST whose body (up to the settings' upload limit) is written to a
    // new file in `folder` as it arrives, never held in memory; the handler
    // finds it in the request's `spooled`.
    void postSpooled(const std::string &path, const std::string &name, const std::string &folder,
                     Handler handler);

    // The folder a request's body is spooled to, or nothing when the route
    // reads it into memory.
    const std::string *spoolFolder(const std::string &method, const std::string &path) const;
    bool hasSpooledRoutes() const;

    // Runs the matching handler (or answers 404/405); returns the route's
    // name, the label of metrics and access-log lines.
    std::string dispatch(const RequestPtr &request, const Reply &reply) const;

private:
    struct Route
    {
        std::string method;
        std::string path;
        bool prefix;
        std::string name;
        Handler handler;
        std::string spoolFolder; // "": the body in memory
    };
    void add(Route route);
    std::vector<Route> routes_;
};
