#pragma once

#include "http/ServerSettings.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class Metrics;
class Router;

// The event-driven HTTP/1.1 server: a few I/O threads share one event loop;
// each connection reads one request at a time with a fresh parser, its own
// limits and deadlines, and hands it to a router. Handlers answer from any
// thread; the answer is posted back to the connection.
class HttpServer
{
public:
    HttpServer(const ServerSettings &settings, Metrics &metrics);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds and starts accepting; `name` labels metrics ("public",
    // "management"). Returns the bound port (useful with port 0). Throws on a
    // bind failure or a trusted proxy that is not an address. `tls`: speak
    // HTTPS with the settings' certificate. `proxied`: the settings' trusted
    // proxies may name the client in X-Real-IP (and are not counted in the
    // per-address connection cap). `defaultHeaders` go into every answer
    // that does not set them itself (the security headers, set in this one
    // place). `hostNames`, when not empty: a request whose Host names
    // another host (any port) is answered 421 and the connection closed.
    unsigned short listen(const std::string &name, const std::string &address, unsigned short port,
                          const Router &router, std::size_t bodyLimit, bool tls, bool proxied,
                          std::vector<std::pair<std::string, std::string>> defaultHeaders = {},
                          std::vector<std::string> hostNames = {});
    // Runs the I/O threads until stop(); returns once they have ended. A
    // fault that leaves a handler is logged and the thread goes on.
    void run();
    // Safe from any thread, also from a signal watcher.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
