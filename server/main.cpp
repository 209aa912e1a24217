// perlane-server: serves the widget's list, logos and usage reports on the
// public address and the data team's API on the management address.
// This file only reads options and wires the parts together.
#include "accounts/Accounts.h"
#include "accounts/LoginLimiter.h"
#include "accounts/Sessions.h"
#include "api/Services.h"
#include "http/HttpError.h"
#include "http/HttpServer.h"
#include "http/Log.h"
#include "http/Metrics.h"
#include "http/Router.h"
#include "http/WorkerPool.h"
#include "publish/PublishChecks.h"
#include "publish/PublishedCache.h"
#include "publish/Tsv.h"
#include "publish/Workflow.h"
#include "reports/AddressRateLimiter.h"
#include "reports/ReportStore.h"
#include "reports/ReportWriter.h"
#include "store/Connection.h"
#include "store/PeriodicTask.h"
#include "store/Schema.h"
#include "store/StoreWorkers.h"
#include "updates/UpdateChannel.h"
#include "web/StaticFiles.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <malloc.h>
#include <map>
#include <optional>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// The page folder and chart file are macros joined to the text by the compiler, so they must be
// string literals. The default figures are typed by hand: a default changed in ServerSettings has
// to be changed here too.
const char *usage =
    "Usage: perlane-server [serve] [options]\n"
    "       perlane-server add-account NAME --role editor|reviewer|admin [storage options]\n"
    "       perlane-server import-seed FILE [storage options]\n"
    "       perlane-server purge-reports [--keep-days N] [storage options]\n"
    "\n"
    "Storage options:\n"
    "  --data DIR            data folder for the SQLite database (default ./perlane-data)\n"
    "  --database URL        a PostgreSQL URL (postgresql://...) instead of SQLite\n"
    "Serving options:\n"
    "  --bind ADDRESS        public address for the widgets (default 127.0.0.1)\n"
    "  --port N              public port (default 8080; 0 picks a free one)\n"
    "  --management-bind A   management address (default 127.0.0.1)\n"
    "  --management-port N   management port (default 8081; 0 picks a free one)\n"
    "  --management-host LIST  host names (comma-separated) the management page may be\n"
    "                        opened under, besides 127.0.0.1, localhost, [::1] and the\n"
    "                        management address; any other Host is answered 421\n"
    "  --seed FILE           TSV imported as the first version when there is none\n"
    "  --update-keys FILE    the widget releases' public keys (Ed25519, PEM, one or two);\n"
    "                        without it the update channel takes no upload and offers nothing.\n"
    "                        Installers are kept in the data folder's updates/ (--data,\n"
    "                        also with --database)\n"
    "  --page-dir DIR        the management page's files (default " PERLANE_PAGE_DIR ")\n"
    "  --chart-js FILE       the chart library the page uses (default " PERLANE_CHART_JS ")\n"
    "  --threads N           I/O threads (default 2)\n"
    "  --store-threads N     storage worker threads (default 2)\n"
    "  --tls-cert FILE --tls-key FILE   serve the public address over HTTPS\n"
    "  --trust-proxy[=LIST]  behind nginx: take the widget's address from X-Real-IP when the\n"
    "                        connection comes from LIST (addresses or ranges, comma-separated;\n"
    "                        default loopback); never on the management address\n"
    "  --report-rate N       reports per client address and minute (default 120, 0: no limit)\n"
    "  --keep-reports-days N raw reports kept this many days (default 400)\n"
    "  --header-timeout S, --body-timeout S, --idle-timeout S, --max-connections N\n"
    "  --max-connections-per-address N  per client address (default 100)\n"
    "  --login-failures-per-address N   log-in attempts per address in 15 minutes (default 300)\n"
    "  --db-lock-timeout S   wait at most S seconds for a database lock (default 10)\n"
    "  --db-statement-timeout S  PostgreSQL: a statement, or a session idle in a\n"
    "                        transaction, at most S seconds (default 20)\n"
    "\n"
    "add-account reads the password from standard input (asked twice on a terminal).\n";

// The command line as text, before any option is interpreted. Each command reads the keys it
// needs, without their leading dashes, and gives its own fallback, so the defaults are not kept
// here.
struct Options
{
    std::string command = "serve";
    std::vector<std::string> arguments;
    std::map<std::string, std::string> values;
    bool trustProxy = false;
    std::vector<std::string> trustedProxies; // empty: the default (loopback)

    // The fallback stands in only for an option that was not given; one given as an empty string
    // comes back empty.
    std::string value(const std::string &key, const std::string &fallback = "") const
    {
        const auto found = values.find(key);
        return found == values.end() ? fallback : found->second;
    }
    // Unlike value(), this treats an empty string as not given. Zero and negative numbers pass,
    // which "--port 0" (a free port) and "--report-rate 0" (no limit) depend on; callers that
    // cannot take them use positive().
    int number(const std::string &key, int fallback) const
    {
        const std::string text = value(key);
        if (text.empty())
            return fallback;
        try {
            return std::stoi(text);
        } catch (const std::exception &) {
            throw std::runtime_error("--" + key + " needs a number, not " + text);
        }
    }
    // The fallback goes through the same check, so it too has to be at least 1.
    int positive(const std::string &key, int fallback) const
    {
        const int found = number(key, fallback);
        if (found < 1)
            throw std::runtime_error("--" + key + " needs a number of at least 1");
        return found;
    }
};

Options parseOptions(int argc, char **argv)
{
    Options options;
    int i = 1;
    // Only a first argument without a leading dash is the command. "perlane-server --port 0"
    // therefore keeps "serve", and a bare word after an option's value goes to the arguments
    // instead.
    if (i < argc && argv[i][0] != '-')
        options.command = argv[i++];
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            std::exit(0);
        }
        if (arg == "--trust-proxy") {
            options.trustProxy = true;
        } else if (arg.rfind("--trust-proxy=", 0) == 0) {
            options.trustProxy = true;
            std::stringstream list(arg.substr(std::strlen("--trust-proxy=")));
            for (std::string entry; std::getline(list, entry, ',');)
                if (!entry.empty())
                    options.trustedProxies.push_back(entry);
        } else if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc)
                throw std::runtime_error(arg + " needs a value");
            // The next argument is consumed as the value, and the two dashes are cut from the key.
            // An option given twice keeps its last value.
            options.values[arg.substr(2)] = argv[++i];
        } else {
            options.arguments.push_back(arg);
        }
    }
    return options;
}

// The defaults come from a fresh DatabaseLimits, converted to whole seconds and back, so they are
// not repeated here. Zero is refused for both. The serving settings and openDatabase() both go
// through this function, so the two read the options alike.
DatabaseLimits databaseLimits(const Options &options)
{
    DatabaseLimits limits;
    limits.lockTimeout = std::chrono::seconds(options.positive(
        "db-lock-timeout",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(limits.lockTimeout).count())));
    limits.statementTimeout = std::chrono::seconds(options.positive(
        "db-statement-timeout",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(limits.statementTimeout).count())));
    return limits;
}

// With --database set, --data plays no part in where the tables are kept, though
// openUpdateChannel() still uses it for the installers. Otherwise the folder is made when it is
// absent, closed to other users, and the database file is placed in it.
std::unique_ptr<Database> openDatabase(const Options &options)
{
    const std::string url = options.value("database");
    if (!url.empty())
        return Database::open(url, databaseLimits(options));
    const std::string folder = options.value("data", "perlane-data");
    ::mkdir(folder.c_str(), 0750);
    return Database::open(folder + "/perlane.sqlite", databaseLimits(options));
}

// The update channel: its keys, and its folder in the data folder (also
// with PostgreSQL: several processes share one folder, see the docs).
std::unique_ptr<UpdateChannel> openUpdateChannel(const Options &options)
{
    const std::string folder = options.value("data", "perlane-data");
    const std::string updates = folder + "/updates";
    const std::string keysFile = options.value("update-keys");
    UpdateKeys keys;
    // Without keys no folder is made and none is searched for old uploads; the channel object is
    // still built, because Services is given one in either case.
    if (keysFile.empty()) {
        logLine("perlane.updates", "no --update-keys: uploads are refused and widgets offered "
                                   "no update");
    } else {
        keys = UpdateKeys::fromFile(keysFile);
        ::mkdir(folder.c_str(), 0750);
        // A folder left by an earlier run is fine. This check also covers the call before it,
        // whose result is not read: if the data folder could not be made, making updates/ inside
        // it fails as well and start-up ends here.
        if (::mkdir(updates.c_str(), 0750) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot make the folder " + updates);
        logLine("perlane.updates", std::to_string(keys.count()) + " update key(s) from " +
                                       keysFile + "; installers in " + updates);
    }
    auto channel = std::make_unique<UpdateChannel>(updates, std::move(keys));
    // An upload has at most uploadTimeout, 1800 seconds, to arrive. One hour is twice that, so an
    // upload that another process sharing the folder is still receiving is not old enough to be
    // removed.
    if (!keysFile.empty())
        if (const int removed = channel->removeStaleUploads(std::chrono::hours(1)))
            logLine("perlane.updates", "removed " + std::to_string(removed) +
                                           " unfinished upload(s) older than an hour");
    return channel;
}

// Gives the rows only when the whole file parses and no check blocks it; otherwise it throws, so
// callers never import part of a list. The message carries the first error alone. Issues that do
// not block are passed over without a word.
std::vector<InsurerRow> readSeed(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read the seed " + path);
    std::stringstream text;
    text << file.rdbuf();
    const TsvParse parsed = parseTsv(text.str());
    if (!parsed.errors.empty())
        throw std::runtime_error("the seed " + path + " is not valid: " + parsed.errors.front());
    const CheckReport report = checkList(parsed.rows, 0, [](const std::string &) { return true; });
    for (const CheckIssue &found : report.issues)
        if (found.blocking)
            throw std::runtime_error("the seed " + path + " is refused: " + found.message);
    return parsed.rows;
}

// Reads one line from a pipe, or two from a terminal with echo turned off. Prompts go to the error
// stream, which keeps them out of a redirected standard output. An empty line comes back as an
// empty password, left for Accounts::create to judge.
std::string readPassword()
{
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        std::cerr << "Mot de passe : " << std::flush;
    }
    std::string first;
    std::getline(std::cin, first);
    // From a pipe there is no second reading, so the comparison at the end holds by construction.
    std::string second = first;
    if (terminal) {
        // The line break is printed here because, with echo off, the user's own Enter does not
        // show.
        std::cerr << "\nEncore une fois : " << std::flush;
        std::getline(std::cin, second);
        std::cerr << "\n";
        // The terminal is restored before the comparison, which may throw: otherwise a mistyped
        // password would leave the user's shell without echo.
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
    if (first != second)
        throw std::runtime_error("the two passwords differ");
    return first;
}

// The name count and the role are checked before the database is opened, so a mistyped command
// neither creates a data folder nor changes a schema.
int addAccount(const Options &options)
{
    if (options.arguments.size() != 1)
        throw std::runtime_error("add-account needs one account name");
    const auto role = roleFromName(options.value("role", "editor"));
    if (!role)
        throw std::runtime_error("--role must be editor, reviewer or admin");
    auto database = openDatabase(options);
    auto db = database->connect();
    migrate(*db);
    try {
        const Account account =
            Accounts::create(*db, options.arguments[0], *role, readPassword(), "command line");
        std::cout << "Account " << account.name << " (" << roleName(account.role) << ") created.\n";
    } catch (const HttpError &refusal) {
        // A refused account is explained to the person at the terminal as plain text. Other
        // failures, such as two passwords that differ, go up to main() and are logged; both ways
        // end with status 1.
        std::cerr << refusal.what() << "\n";
        return 1;
    }
    return 0;
}

// A database that already has a version is not an error: the status is 0 either way, so a set-up
// script can run this command again.
int importSeedCommand(const Options &options)
{
    if (options.arguments.size() != 1)
        throw std::runtime_error("import-seed needs the TSV file");
    auto database = openDatabase(options);
    auto db = database->connect();
    migrate(*db);
    const bool imported = Workflow::importSeed(*db, readSeed(options.arguments[0]));
    std::cout << (imported ? "Seed imported as version 21.\n"
                           : "The database already has a version; nothing imported.\n");
    return 0;
}

int purgeReports(const Options &options)
{
    auto database = openDatabase(options);
    auto db = database->connect();
    migrate(*db);
    // The option is "keep-days" here and "keep-reports-days" in serve(). Both fall back to 400,
    // and the two figures have to be changed together if a manual purge is to agree with the daily
    // one.
    const auto removed = ReportStore::purgeOlderThan(*db, options.number("keep-days", 400),
                                                     std::chrono::system_clock::now());
    std::cout << removed << " raw reports deleted.\n";
    return 0;
}

// Memory a large answer or a whole-list check freed goes back to the
// system: blocks of a list's size are mapped on their own (and unmapped
// when freed), and an allocator arena keeps at most 1 MiB free at its top.
// Fixed values: glibc's own grow with each large block freed, up to 64 MiB
// kept per thread for good.
void boundFreeMemoryKept()
{
    // Against this threshold, a 300 KiB block gets a mapping of its own and is unmapped when
    // freed, while a 100 KiB block comes from an arena. Setting either value also switches off
    // glibc's own adjustment of them.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

// Each connection takes a file descriptor, and maxConnections allows 20000 per listener, so a
// usual soft limit of 1024 would run out long before. A process may raise its soft limit up to the
// hard one without privileges: 1024 with a hard limit of 65536 becomes 65536. If this fails, the
// server goes on with the limit it had.
void raiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Each option falls back to the value ServerSettings already holds, so that struct stays the one
// place for these defaults. Throws on a value that cannot be used, before serve() has opened a
// database or started a thread.
ServerSettings settingsFrom(const Options &options)
{
    ServerSettings settings;
    settings.publicAddress = options.value("bind", settings.publicAddress);
    settings.publicPort = static_cast<unsigned short>(options.number("port", settings.publicPort));
    settings.managementAddress = options.value("management-bind", settings.managementAddress);
    settings.managementPort =
        static_cast<unsigned short>(options.number("management-port", settings.managementPort));
    std::stringstream hosts(options.value("management-host"));
    for (std::string host; std::getline(hosts, host, ',');)
        if (!host.empty())
            settings.managementHosts.push_back(host);
    // A thread count below 1 is raised to 1 without a message, whereas the options read with
    // positive() stop the start-up.
    settings.ioThreads = std::max(1, options.number("threads", settings.ioThreads));
    settings.reportsPerAddressPerMinute =
        options.number("report-rate", settings.reportsPerAddressPerMinute);
    settings.trustProxyHeader = options.trustProxy;
    if (!options.trustedProxies.empty())
        settings.trustedProxies = options.trustedProxies;
    settings.tlsCertificateFile = options.value("tls-cert");
    settings.tlsKeyFile = options.value("tls-key");
    settings.headerTimeout = std::chrono::seconds(
        options.number("header-timeout", static_cast<int>(settings.headerTimeout.count())));
    settings.bodyTimeout = std::chrono::seconds(
        options.number("body-timeout", static_cast<int>(settings.bodyTimeout.count())));
    settings.idleTimeout = std::chrono::seconds(
        options.number("idle-timeout", static_cast<int>(settings.idleTimeout.count())));
    settings.maxConnections = static_cast<std::size_t>(
        options.positive("max-connections", static_cast<int>(settings.maxConnections)));
    settings.maxConnectionsPerAddress = static_cast<std::size_t>(options.positive(
        "max-connections-per-address", static_cast<int>(settings.maxConnectionsPerAddress)));
    settings.logins.perAddress =
        options.positive("login-failures-per-address", settings.logins.perAddress);
    settings.storeThreads = options.positive("store-threads", settings.storeThreads);
    settings.database = databaseLimits(options);
    // True when exactly one of the two is set. serve() decides on HTTPS from the certificate
    // alone, so a key without a certificate would otherwise be served as plain HTTP with no
    // notice.
    if (settings.tlsCertificateFile.empty() != settings.tlsKeyFile.empty())
        throw std::runtime_error("--tls-cert and --tls-key go together");
    return settings;
}

// The names the management address answers under: loopback, its own
// address when it is not a wildcard, and the configured ones. Any other
// (a name rebound to this address by another site's page) gets 421.
std::vector<std::string> managementHostNames(const ServerSettings &settings)
{
    std::vector<std::string> names = {"127.0.0.1", "localhost", "[::1]"};
    const std::string &bound = settings.managementAddress;
    if (bound != "0.0.0.0" && bound != "::" && bound != "127.0.0.1" && bound != "::1")
        names.push_back(bound.find(':') != std::string::npos ? "[" + bound + "]" : bound);
    names.insert(names.end(), settings.managementHosts.begin(), settings.managementHosts.end());
    return names;
}

// The page runs only its own scripts and styles; its pictures are its own,
// the logos it shows, and the previews it makes of a chosen file (blob:).
const char *const managementPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// Builds every part, runs until a signal comes, then takes the parts down in a fixed order.
// Storage, cache and routes are ready before the first listen(), so no request meets a half-built
// server. An exception during the set-up reaches main() and ends the process with status 1.
int serve(const Options &options)
{
    // Signals are taken by one thread with sigwait; every other thread blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A new thread inherits the signal mask, so this comes before the first pool or task is
    // created. A thread started earlier could receive SIGTERM with its default action, which ends
    // the process without the shutdown steps below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the client has closed then fails with an error code instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();
    boundFreeMemoryKept();

    const ServerSettings settings = settingsFrom(options);
    setAccessLogLimit(settings.accessLogBufferBytes);
    auto database = openDatabase(options);
    {
        auto db = database->connect();
        // The schema is brought up to date before any worker or periodic task opens a connection
        // of its own.
        migrate(*db);
        const std::string seed = options.value("seed");
        // The file is read and checked before importSeed() is called, so an unreadable or refused
        // seed stops the start-up even when the database already has a version.
        if (!seed.empty())
            Workflow::importSeed(*db, readSeed(seed));
        Sessions::purgeExpired(*db);
    }
    logLine("perlane.server", "storage: " + database->describe());

    // Locals are destroyed in reverse order. The periodic tasks further down hold references to
    // metrics, the cache and the database, so they have to stay declared after these.
    Metrics metrics;
    PublishedCache cache;
    StoreWorkers workers(*database, settings.storeThreads, settings.storeQueue);
    WorkerPool passwords("password checks", settings.passwordThreads, settings.passwordQueue);
    WorkerPool pictures("picture decoding", settings.pictureThreads, settings.pictureQueue);
    ReportWriter reportWriter(*database, metrics);
    LoginLimiter logins(settings.logins);
    AddressRateLimiter reportLimiter(settings.reportsPerAddressPerMinute);
    const StaticFiles page = StaticFiles::load(options.value("page-dir", PERLANE_PAGE_DIR),
                                               options.value("chart-js", PERLANE_CHART_JS));
    const auto updates = openUpdateChannel(options);
    // A second limiter with counts of its own but built from the same figure, so --report-rate
    // sets both.
    AddressRateLimiter checkLimiter(settings.reportsPerAddressPerMinute);
    Services services{settings,      metrics, cache,     workers,  reportWriter, logins,
                      reportLimiter, page,    passwords, pictures, *updates,     checkLimiter};

    {
        auto db = database->connect();
        // The first load happens here and not in the watcher, so the list is in memory before the
        // server listens. A new database may have no version yet, hence the test before the metric
        // is set.
        cache.refresh(*db);
        if (const auto version = cache.version())
            metrics.setDataVersion(version->number);
    }
    // Polling finds a version written by another process too, such as import-seed run against the
    // same database, within about a quarter of a second. The callback reads version() without a
    // test, so it relies on refresh() returning true only when a version is loaded.
    PeriodicTask watcher("version watch", *database, std::chrono::milliseconds(250),
                         [&](Connection &db) {
                             if (cache.refresh(db))
                                 metrics.setDataVersion(cache.version()->number);
                         });
    // Read here, so a value that is not a number stops the start-up and not the daily task. The
    // callback keeps its own copy.
    const int keepDays = options.number("keep-reports-days", 400);
    PeriodicTask retention(
        "report retention", *database, std::chrono::hours(24), [keepDays](Connection &db) {
            const auto removed =
                ReportStore::purgeOlderThan(db, keepDays, std::chrono::system_clock::now());
            Sessions::purgeExpired(db);
            if (removed > 0)
                logLine("perlane.reports", "deleted " + std::to_string(removed) +
                                               " raw reports older than " +
                                               std::to_string(keepDays) + " days");
        });

    // The update checks' figures are saved and what is served reloaded every second.
    {
        auto db = database->connect();
        updates->reload(*db);
    }
    // Held in an optional so that the shutdown can end it at a chosen point, before the last save,
    // and not at the end of the function.
    std::optional<PeriodicTask> updateSaver;
    updateSaver.emplace("update channel", *database, std::chrono::seconds(1),
                        [&updates](Connection &db) { updates->saveAndReload(db); });

    // Two separate tables: a management path asked for on the public address is simply unknown
    // there and gets 404. Both are filled before listen() and declared before the server, so they
    // outlive it.
    Router publicRouter;
    installPublicRoutes(publicRouter, services);
    installPublicUpdateRoutes(publicRouter, services);
    Router managementRouter;
    installManagementRoutes(managementRouter, services);
    installManagementUpdateRoutes(managementRouter, services);

    HttpServer server(settings, metrics);
    const bool tls = !settings.tlsCertificateFile.empty();
    // The port that comes back is the one in use, which differs from the setting when that is 0.
    // The lines printed and logged below need this one.
    const unsigned short publicPort =
        server.listen("public", settings.publicAddress, settings.publicPort, publicRouter,
                      settings.publicBodyLimit, tls, true, {{"X-Content-Type-Options", "nosniff"}});
    const unsigned short managementPort =
        server.listen("management", settings.managementAddress, settings.managementPort,
                      managementRouter, settings.managementBodyLimit, false, false,
                      {{"Content-Security-Policy", managementPolicy},
                       {"X-Content-Type-Options", "nosniff"},
                       {"X-Frame-Options", "DENY"},
                       {"Referrer-Policy", "no-referrer"},
                       {"Cache-Control", "no-store"}},
                      managementHostNames(settings));
    // Flushed at once, because standard output to a pipe is held in a buffer: a program that
    // started the server with port 0 reads the chosen ports here.
    std::cout << "listening on " << publicPort << "\n"
              << "management listening on " << managementPort << "\n"
              << std::flush;
    logLine("perlane.server", std::string(tls ? "https" : "http") + " for the widgets on " +
                                  settings.publicAddress + ":" + std::to_string(publicPort) +
                                  ", management API on " + settings.managementAddress + ":" +
                                  std::to_string(managementPort));

    // The signals are blocked in this thread as well, as sigwait() requires. It returns in
    // ordinary code and not inside a signal handler, so logging and stopping the server, which may
    // lock or allocate, are allowed. The signal set is copied; the server is held by reference.
    std::thread signalWatcher([&server, signals] {
        int received = 0;
        sigwait(&signals, &received);
        logLine("perlane.server", std::string("stopping on ") + strsignal(received));
        server.stop();
    });
    // The main thread stays here while the server runs; the steps after it are the shutdown, and
    // their order matters.
    server.run();
    reportWriter.stop(); // writes what is queued before the process ends
    // The periodic save ends before the final one below, which then has the last word on the
    // figures.
    updateSaver.reset();
    // A database that cannot be reached at this point costs only those last figures: the error is
    // logged and the remaining steps still run.
    try {
        auto db = database->connect();
        updates->saveAndReload(*db); // the last second's figures
    } catch (const std::exception &error) {
        logLine("perlane.updates",
                std::string("the last update figures are lost: ") + error.what());
    }
    // WorkerPool::stop() returns once the queued jobs have run, so the access log is flushed only
    // after these pools, when their jobs can add nothing more to it.
    pictures.stop();
    passwords.stop();
    workers.stop();
    flushAccessLog();
    // Destroying a std::thread that is neither joined nor detached would end the process through
    // std::terminate.
    signalWatcher.detach();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Errors thrown by any command end up here as one log line and status 1, so the commands throw
    // and do not exit by themselves. An unknown command is a mistake in usage: it prints the help
    // on the error stream and returns 2, while --help has already left with 0 in parseOptions().
    try {
        const Options options = parseOptions(argc, argv);
        if (options.command == "serve")
            return serve(options);
        if (options.command == "add-account")
            return addAccount(options);
        if (options.command == "import-seed")
            return importSeedCommand(options);
        if (options.command == "purge-reports")
            return purgeReports(options);
        std::cerr << usage;
        return 2;
    } catch (const std::exception &error) {
        logLine("perlane.server", std::string("cannot continue: ") + error.what());
        return 1;
    }
}
