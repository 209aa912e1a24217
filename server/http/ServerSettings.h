#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// Every limit and time-out of the HTTP layer, in one place, handed to every
// listener and session.
struct ServerSettings
{
    std::string publicAddress = "127.0.0.1";
    unsigned short publicPort = 8080;
    std::string managementAddress = "127.0.0.1";
    unsigned short managementPort = 8081;
    int ioThreads = 2;

    std::size_t headerLimit = 8 * 1024;                // request line and headers, bytes
    std::size_t headerCountLimit = 64;                 // header fields
    std::size_t publicBodyLimit = 16 * 1024;           // a usage report is about 900 bytes
    std::size_t managementBodyLimit = 3 * 1024 * 1024; // a logo of 2 MiB, or a TSV import
    std::chrono::seconds headerTimeout{10}; // from the first byte of a request to its last header
    std::chrono::seconds bodyTimeout{20};   // for the body, once the headers are in
    std::chrono::seconds idleTimeout{30};   // keep-alive: waiting for the next request
    std::chrono::seconds writeTimeout{30};
    std::size_t maxConnections = 20000; // per listener; past it new ones are closed at once

    // Usage reports accepted per client address and minute (0: no limit).
    int reportsPerAddressPerMinute = 120;
    // Behind nginx: take the client address from X-Real-IP (set by our site file).
    bool trustProxyHeader = false;

    std::string tlsCertificateFile; // both set: the public listener speaks HTTPS
    std::string tlsKeyFile;
};
