#pragma once

#include "accounts/LoginLimiter.h"
#include "store/Connection.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Every limit and time-out of the server, in one place, handed to every
// listener, session and pool.
struct ServerSettings
{
    std::string publicAddress = "127.0.0.1";
    unsigned short publicPort = 8080;
    std::string managementAddress = "127.0.0.1";
    unsigned short managementPort = 8081;
    // Host names the management page may be opened under besides loopback
    // and its own address (a DNS rebinding page names its own: 421).
    std::vector<std::string> managementHosts;
    int ioThreads = 2;

    std::size_t headerLimit = 8 * 1024;                // request line and headers, bytes
    std::size_t headerCountLimit = 64;                 // header fields
    std::size_t publicBodyLimit = 16 * 1024;           // a usage report is about 900 bytes
    std::size_t managementBodyLimit = 3 * 1024 * 1024; // a logo of 2 MiB, or a TSV import
    // A spooled route's body (a widget installer of 30 to 60 MB), written
    // to a file as it comes: at most this many bytes, each read within
    // bodyTimeout of the one before, all of it within uploadTimeout.
    std::uint64_t uploadBodyLimit = 200 * 1024 * 1024;
    std::chrono::seconds uploadTimeout{1800};
    std::chrono::seconds headerTimeout{10}; // from the first byte of a request to its last header
    std::chrono::seconds bodyTimeout{20};   // for the body, once the headers are in
    std::chrono::seconds idleTimeout{30};   // keep-alive: waiting for the next request
    std::chrono::seconds writeTimeout{30};
    std::size_t maxConnections = 20000; // per listener; past it new ones are closed at once
    // Per listener and client address (an IPv6 client: its /64), at most a
    // quarter of maxConnections; past it that client's new connections are
    // closed at once. Trusted proxies are not counted.
    std::size_t maxConnectionsPerAddress = 100;

    // Usage reports accepted per client address and minute (0: no limit).
    int reportsPerAddressPerMinute = 120;
    // Behind nginx: on the public address, take the client address from
    // X-Real-IP (set by our site file) when the connection comes from one of
    // `trustedProxies` (addresses or ranges such as 10.0.0.0/8). Never on the
    // management address.
    bool trustProxyHeader = false;
    std::vector<std::string> trustedProxies = {"127.0.0.0/8", "::1"};

    std::string tlsCertificateFile; // both set: the public listener speaks HTTPS
    std::string tlsKeyFile;

    // Storage workers: each holds a database connection; the queue bound answers 503 past it.
    int storeThreads = 2;
    std::size_t storeQueue = 10000;
    DatabaseLimits database; // lock wait 10 s, statements 20 s (store/Connection.h)

    // Log-ins: attempts per name and per address in a window, counted before
    // the password is checked; the password checks (Argon2id, 64 MiB each)
    // run on their own threads, with a short queue answered 503 past it.
    LoginLimiter::Limits logins; // 5 per name, 300 per address, in 15 minutes
    int passwordThreads = 1;
    std::size_t passwordQueue = 8;

    // Logo uploads are decoded on their own threads, with a short queue.
    int pictureThreads = 1;
    std::size_t pictureQueue = 4;

    // Access-log lines gathered before they are written; past it they are
    // dropped and counted (standard output not read).
    std::size_t accessLogBufferBytes = 1024 * 1024;
};
