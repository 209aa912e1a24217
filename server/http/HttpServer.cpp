#include "http/HttpServer.h"

#include "http/Log.h"
#include "http/Metrics.h"
#include "http/Router.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

// An address range: an address and how many of its leading bits count.
struct Network
{
    net::ip::address address;
    unsigned prefix = 0;
};

// IPv4 clients as such, also when an IPv6 socket shows them as ::ffff:a.b.c.d.
net::ip::address plain(const net::ip::address &address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address;
}

Network networkOf(const std::string &text)
{
    const auto slash = text.find('/');
    beast::error_code ec;
    Network network{plain(net::ip::make_address(text.substr(0, slash), ec)), 0};
    if (ec)
        throw std::runtime_error("not an address or range: " + text);
    const unsigned bits = network.address.is_v4() ? 32 : 128;
    network.prefix = bits;
    if (slash != std::string::npos) {
        const std::string prefix = text.substr(slash + 1);
        if (prefix.empty() || prefix.size() > 3 ||
            prefix.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(prefix) > bits)
            throw std::runtime_error("not an address or range: " + text);
        network.prefix = static_cast<unsigned>(std::stoul(prefix));
    }
    return network;
}

bool contains(const Network &network, const net::ip::address &address)
{
    if (network.address.is_v4() != address.is_v4())
        return false;
    const auto bytesOf = [](const net::ip::address &a) {
        std::array<unsigned char, 16> bytes{};
        if (a.is_v4()) {
            const auto v4 = a.to_v4().to_bytes();
            std::copy(v4.begin(), v4.end(), bytes.begin());
        } else {
            bytes = a.to_v6().to_bytes();
        }
        return bytes;
    };
    const auto want = bytesOf(network.address);
    const auto have = bytesOf(address);
    for (unsigned bit = 0; bit < network.prefix; ++bit) {
        const unsigned mask = 0x80u >> (bit % 8);
        if ((want[bit / 8] & mask) != (have[bit / 8] & mask))
            return false;
    }
    return true;
}

// What the per-address connection cap counts: an IPv4 address, or the /64
// of an IPv6 one (what one IPv6 client is usually given).
std::string clientKey(const net::ip::address &address)
{
    if (address.is_v4())
        return address.to_string();
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return net::ip::address_v6(bytes).to_string() + "/64";
}

// What every connection of one listener shares.
struct ListenerContext
{
    ListenerContext(std::string n, const ServerSettings &s, const Router &r, Metrics &m,
                    std::size_t limit, ssl::context *t, bool proxied,
                    std::vector<std::pair<std::string, std::string>> headers,
                    std::vector<std::string> hosts)
        : name(std::move(n)), settings(s), router(r), metrics(m), bodyLimit(limit), tls(t),
          defaultHeaders(std::move(headers)), hostNames(std::move(hosts)),
          perAddressCap(
              std::max<std::size_t>(1, std::min(s.maxConnectionsPerAddress, s.maxConnections / 4)))
    {
        if (proxied && s.trustProxyHeader)
            for (const std::string &entry : s.trustedProxies)
                trustedProxies.push_back(networkOf(entry));
    }

    bool isTrustedProxy(const net::ip::address &address) const
    {
        for (const Network &network : trustedProxies)
            if (contains(network, address))
                return true;
        return false;
    }

    // Takes a place for one more connection of `key`; false past the cap.
    bool admit(const std::string &key)
    {
        std::lock_guard<std::mutex> lock(addressMutex);
        auto &open = perAddress[key];
        if (open >= perAddressCap)
            return false;
        ++open;
        return true;
    }

    void release(const std::string &key)
    {
        std::lock_guard<std::mutex> lock(addressMutex);
        const auto found = perAddress.find(key);
        if (found != perAddress.end() && --found->second == 0)
            perAddress.erase(found);
    }

    std::string name;
    const ServerSettings &settings;
    const Router &router;
    Metrics &metrics;
    std::size_t bodyLimit;
    ssl::context *tls;
    std::vector<std::pair<std::string, std::string>> defaultHeaders;
    std::vector<std::string> hostNames;  // empty: any Host
    std::vector<Network> trustedProxies; // empty: X-Real-IP is never read
    std::size_t perAddressCap;
    std::atomic<std::int64_t> connections{0};
    std::mutex addressMutex;
    std::unordered_map<std::string, std::size_t> perAddress;
};

std::string lowerCase(beast::string_view text)
{
    std::string lower(text.data(), text.size());
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Whether a Host field names one of `names` (lower case, IPv6 addresses in
// brackets), with or without a port.
bool namesOneOf(const std::vector<std::string> &names, beast::string_view field)
{
    const std::string value = lowerCase(field);
    const auto colon = value.rfind(':');
    const auto bracket = value.rfind(']');
    const auto portAt =
        colon != std::string::npos && (bracket == std::string::npos || colon > bracket)
            ? colon
            : std::string::npos;
    std::string name = value.substr(0, portAt);
    if (portAt != std::string::npos) {
        const std::string port = value.substr(portAt + 1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos)
            return false;
    }
    if (!name.empty() && name.back() == '.')
        name.pop_back(); // "localhost." is "localhost"
    return std::find(names.begin(), names.end(), name) != names.end();
}

const char *reasonOf(int status)
{
    return http::obsolete_reason(static_cast<http::status>(status)).data();
}

template <class Stream> class Session : public std::enable_shared_from_this<Session<Stream>>
{
public:
    // `countedAs`: the key under which the per-address cap counts this
    // connection ("" for a trusted proxy); `fromProxy`: X-Real-IP names the client.
    Session(tcp::socket &&socket, ListenerContext &context, const net::ip::address &peer,
            std::string countedAs, bool fromProxy)
        : stream_(makeStream(std::move(socket), context)), context_(context),
          peer_(peer.to_string()), countedAs_(std::move(countedAs)), fromProxy_(fromProxy)
    {
        context_.metrics.setConnections(context_.name, ++context_.connections);
    }

    ~Session()
    {
        if (!countedAs_.empty())
            context_.release(countedAs_);
        context_.metrics.setConnections(context_.name, --context_.connections);
    }

    void start()
    {
        net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
            if constexpr (isTls)
                self->handshake();
            else
                self->readHeader();
        });
    }

private:
    static constexpr bool isTls = !std::is_same<Stream, beast::tcp_stream>::value;

    static Stream makeStream(tcp::socket &&socket, ListenerContext &context)
    {
        if constexpr (isTls)
            return Stream(std::move(socket), *context.tls);
        else
            return Stream(std::move(socket));
    }

    void handshake()
    {
        if constexpr (isTls) {
            beast::get_lowest_layer(stream_).expires_after(context_.settings.headerTimeout);
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (!ec)
                                            self->readHeader();
                                    });
        }
    }

    // Keep-alive: the next request may take the idle time-out to begin; its
    // headers then have the header time-out from their first byte, as on a
    // new connection. A request already read ahead (pipelined) starts at once.
    void awaitNextRequest()
    {
        if (buffer_.size() > 0)
            return readHeader();
        beast::get_lowest_layer(stream_).expires_after(context_.settings.idleTimeout);
        stream_.async_read_some(
            buffer_.prepare(4096),
            [self = this->shared_from_this()](beast::error_code ec, std::size_t received) {
                if (ec)
                    return self->close();
                self->buffer_.commit(received);
                self->readHeader();
            });
    }

    void readHeader()
    {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(context_.settings.headerLimit));
        parser_->body_limit(context_.bodyLimit);
        beast::get_lowest_layer(stream_).expires_after(context_.settings.headerTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](
                                    beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec)
    {
        started_ = std::chrono::steady_clock::now();
        if (ec)
            return refuseBroken(ec);
        const auto &header = parser_->get();
        method_ = std::string(header.method_string().substr(0, 16)); // no method is longer
        target_ = std::string(header.target());
        const auto fieldCount =
            static_cast<std::size_t>(std::distance(header.begin(), header.end()));
        if (fieldCount > context_.settings.headerCountLimit)
            return sendStatus(431, "too_many_headers");
        // HTTP/1.1 names its host exactly once; a body is framed by a length
        // or by chunks, nothing else (another coding would leave the body to
        // be read as the next request).
        const auto hosts = header.count(http::field::host);
        if ((header.version() >= 11 && hosts != 1) || hosts > 1)
            return sendStatus(400, "malformed");
        if (header.count(http::field::transfer_encoding) > 0 && !parser_->chunked())
            return sendStatus(400, "malformed");
        // A page of another site that reached this address through a
        // rebound DNS name names its own host: refused before any route.
        if (!context_.hostNames.empty() &&
            !namesOneOf(context_.hostNames, header[http::field::host]))
            return sendStatus(421, "misdirected");
        if (parser_->content_length() && *parser_->content_length() > context_.bodyLimit)
            return sendStatus(413, "body_too_large");
        beast::get_lowest_layer(stream_).expires_after(context_.settings.bodyTimeout);
        if (lowerCase(header[http::field::expect]) == "100-continue" && !parser_->is_done())
            return sendContinue();
        readBody();
    }

    void sendContinue()
    {
        static const std::string line = "HTTP/1.1 100 Continue\r\n\r\n";
        net::async_write(stream_, net::buffer(line),
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             if (!ec)
                                 self->readBody();
                         });
    }

    void readBody()
    {
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec)
                                 return self->refuseBroken(ec);
                             self->dispatch();
                         });
    }

    // A request that could not be read: answer what can be answered, close.
    void refuseBroken(beast::error_code ec)
    {
        if (ec == http::error::header_limit)
            return sendStatus(431, "header_too_large");
        if (ec == http::error::body_limit)
            return sendStatus(413, "body_too_large");
        if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return sendStatus(400, "malformed");
        // Closed, reset or timed out: nobody is left to answer.
        close();
    }

    void dispatch()
    {
        try {
            route_ = context_.router.dispatch(makeRequest(), replyOnce());
        } catch (const std::exception &error) {
            logLine("perlane.http", std::string("a request could not be handled: ") + error.what());
            sendStatus(500, "internal");
        }
    }

    std::shared_ptr<Request> makeRequest()
    {
        auto request = std::make_shared<Request>();
        auto &message = parser_->get();
        request->method = method_;
        request->target = target_;
        request->path = target_.substr(0, target_.find('?'));
        for (const auto &field : message)
            request->headers.emplace_back(lowerCase(field.name_string()),
                                          std::string(field.value()));
        request->body = std::move(message.body());
        request->peer = peer_;
        if (fromProxy_) {
            // Our nginx site sets it; a value that is no address leaves the proxy's own.
            beast::error_code ec;
            const auto client = net::ip::make_address(request->header("x-real-ip"), ec);
            if (!ec)
                request->peer = plain(client).to_string();
        }
        keepAlive_ = message.keep_alive();
        version_ = message.version();
        head_ = method_ == "HEAD";
        return request;
    }

    // Runs at once when the handler answers on this connection's own
    // thread, else is queued to it. A second answer to one request is
    // dropped: two writes at once would mix on the socket.
    Reply replyOnce()
    {
        auto self = this->shared_from_this();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        return [self, answered](Response response) {
            if (answered->exchange(true)) {
                logLine("perlane.http", "route " + self->route_ + " answered twice");
                return;
            }
            net::dispatch(self->stream_.get_executor(),
                          [self, response = std::move(response)]() mutable {
                              self->send(std::move(response));
                          });
        };
    }

    void sendStatus(int status, const char *route)
    {
        route_ = route;
        keepAlive_ = false;
        head_ = false;
        Response response = Response::empty(status);
        send(std::move(response));
    }

    // Beast reads requests; answers are written as one gather write of a
    // header block and the (shared, unchanged) body, the body never copied.
    void send(Response response)
    {
        status_ = response.status;
        const bool keepAlive = keepAlive_ && !response.closeConnection;
        body_ = response.body;
        const std::size_t size = body_ ? body_->size() : 0;
        header_.clear();
        header_ += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        header_ += std::to_string(response.status);
        header_ += ' ';
        header_ += reasonOf(response.status);
        header_ += "\r\nDate: ";
        header_ += httpDateNow();
        header_ += "\r\n";
        for (const auto &field : context_.defaultHeaders)
            if (!response.findHeader(field.first))
                appendField(field.first, field.second);
        for (const auto &field : response.headers)
            appendField(field.first, field.second);
        if (response.status != 304 && response.status >= 200 && response.status != 204)
            appendField("Content-Length", std::to_string(size));
        if (!keepAlive)
            appendField("Connection", "close");
        else if (version_ == 10)
            appendField("Connection", "keep-alive");
        header_ += "\r\n";
        const bool withBody = !head_ && body_ && !body_->empty();
        if constexpr (isTls) {
            // Over TLS a gather write of header and body ended after the
            // header, the body unsent: one buffer (TLS copies the bytes anyway).
            if (withBody)
                header_ += *body_;
        }
        const std::array<net::const_buffer, 2> buffers = {
            net::buffer(header_), withBody && !isTls ? net::buffer(*body_) : net::const_buffer()};
        beast::get_lowest_layer(stream_).expires_after(context_.settings.writeTimeout);
        net::async_write(
            stream_, buffers,
            [self = this->shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                self->afterWrite(ec, keepAlive);
            });
    }

    void appendField(const std::string &name, const std::string &value)
    {
        // Values come from our own code; a line break would still never split a header.
        if (value.find_first_of("\r\n") != std::string::npos)
            return;
        header_ += name;
        header_ += ": ";
        header_ += value;
        header_ += "\r\n";
    }

    void afterWrite(beast::error_code ec, bool keepAlive)
    {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        context_.metrics.recordRequest(route_, status_, seconds);
        accessLine("access listener=" + context_.name + " method=" + method_ + " route=" + route_ +
                   " status=" + std::to_string(status_) +
                   " bytes=" + std::to_string(body_ && !head_ ? body_->size() : 0) +
                   " ms=" + std::to_string(static_cast<long>(seconds * 1000)));
        body_.reset();
        method_ = target_ = "-";
        if (ec || !keepAlive)
            return close();
        awaitNextRequest();
    }

    void close()
    {
        if constexpr (isTls) {
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
                beast::error_code ignored;
                beast::get_lowest_layer(self->stream_).socket().close(ignored);
            });
        } else {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            stream_.socket().close(ignored);
        }
    }

    Stream stream_;
    ListenerContext &context_;
    std::string peer_;
    std::string countedAs_;
    bool fromProxy_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string header_;
    unsigned version_ = 11;
    std::shared_ptr<const std::string> body_;
    std::string method_ = "-";
    std::string target_ = "-";
    std::string route_ = "-";
    int status_ = 0;
    bool keepAlive_ = false;
    bool head_ = false;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// Accepts connections; after an accept error (too many open files ...) it
// waits a moment on a timer instead of spinning.
class Listener : public std::enable_shared_from_this<Listener>
{
public:
    // Accepts on the first event loop and hands each connection to the
    // loops in turn.
    Listener(std::vector<std::unique_ptr<net::io_context>> &loops, tcp::endpoint endpoint,
             ListenerContext &context)
        : loops_(loops), acceptor_(*loops.front()), backoff_(*loops.front()), context_(context)
    {
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(net::socket_base::max_listen_connections);
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    void accept()
    {
        net::io_context &loop = *loops_[next_++ % loops_.size()];
        acceptor_.async_accept(loop,
                               [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
                                   self->onAccept(ec, std::move(s));
                               });
    }

    void stop()
    {
        beast::error_code ignored;
        acceptor_.close(ignored);
        backoff_.cancel();
    }

private:
    void onAccept(beast::error_code ec, tcp::socket socket)
    {
        if (ec == net::error::operation_aborted || !acceptor_.is_open())
            return;
        if (ec) {
            logLine("perlane.http", "accept failed on the " + context_.name +
                                        " listener: " + ec.message() + "; pausing 100 ms");
            backoff_.expires_after(std::chrono::milliseconds(100));
            backoff_.async_wait([self = shared_from_this()](beast::error_code waitError) {
                if (!waitError)
                    self->accept();
            });
            return;
        }
        try {
            start(std::move(socket));
        } catch (const std::exception &error) {
            logLine("perlane.http", "a connection on the " + context_.name +
                                        " listener could not start: " + error.what());
        }
        accept();
    }

    // Past the global cap, or past the per-address cap for that client, a
    // connection is closed at once.
    void start(tcp::socket socket)
    {
        beast::error_code ec;
        const auto peer = plain(socket.remote_endpoint(ec).address());
        if (ec)
            return;
        const bool fromProxy = context_.isTrustedProxy(peer);
        const std::string countedAs = fromProxy ? std::string() : clientKey(peer);
        if (context_.connections.load() >=
                static_cast<std::int64_t>(context_.settings.maxConnections) ||
            (!countedAs.empty() && !context_.admit(countedAs))) {
            socket.close(ec);
            return;
        }
        if (context_.tls)
            startSession<Session<beast::ssl_stream<beast::tcp_stream>>>(std::move(socket), peer,
                                                                        countedAs, fromProxy);
        else
            startSession<Session<beast::tcp_stream>>(std::move(socket), peer, countedAs, fromProxy);
    }

    template <class SessionType>
    void startSession(tcp::socket socket, const net::ip::address &peer,
                      const std::string &countedAs, bool fromProxy)
    {
        std::shared_ptr<SessionType> session;
        try {
            session = std::make_shared<SessionType>(std::move(socket), context_, peer, countedAs,
                                                    fromProxy);
        } catch (...) {
            if (!countedAs.empty())
                context_.release(countedAs); // no session was made to give it back
            throw;
        }
        session->start();
    }

    std::vector<std::unique_ptr<net::io_context>> &loops_;
    std::size_t next_ = 0;
    tcp::acceptor acceptor_;
    net::steady_timer backoff_;
    ListenerContext &context_;
};

} // namespace

// One event loop per I/O thread: a connection lives on one loop, so its
// handlers never run concurrently and need no lock or strand.
struct HttpServer::Impl
{
    Impl(const ServerSettings &s, Metrics &m) : settings(s), metrics(m)
    {
        for (int i = 0; i < std::max(1, s.ioThreads); ++i) {
            loops.push_back(std::make_unique<net::io_context>(1));
            guards.emplace_back(net::make_work_guard(*loops.back()));
        }
    }
    const ServerSettings &settings;
    Metrics &metrics;
    // Declared before the loops: connections still queued in a loop are
    // destroyed with it, and use their listener's context and TLS context.
    std::unique_ptr<ssl::context> tls;
    std::list<ListenerContext> contexts; // stable addresses
    std::vector<std::unique_ptr<net::io_context>> loops;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    std::vector<std::shared_ptr<Listener>> listeners;
};

HttpServer::HttpServer(const ServerSettings &settings, Metrics &metrics)
    : impl_(std::make_unique<Impl>(settings, metrics))
{
}

HttpServer::~HttpServer() = default;

unsigned short HttpServer::listen(const std::string &name, const std::string &address,
                                  unsigned short port, const Router &router, std::size_t bodyLimit,
                                  bool tls, bool proxied,
                                  std::vector<std::pair<std::string, std::string>> defaultHeaders,
                                  std::vector<std::string> hostNames)
{
    if (tls && !impl_->tls) {
        impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        impl_->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                ssl::context::no_tlsv1_1);
        impl_->tls->use_certificate_chain_file(impl_->settings.tlsCertificateFile);
        impl_->tls->use_private_key_file(impl_->settings.tlsKeyFile, ssl::context::pem);
    }
    for (std::string &host : hostNames)
        host = lowerCase(host);
    impl_->contexts.emplace_back(name, impl_->settings, router, impl_->metrics, bodyLimit,
                                 tls ? impl_->tls.get() : nullptr, proxied,
                                 std::move(defaultHeaders), std::move(hostNames));
    const tcp::endpoint endpoint(net::ip::make_address(address), port);
    auto listener = std::make_shared<Listener>(impl_->loops, endpoint, impl_->contexts.back());
    listener->accept();
    impl_->listeners.push_back(listener);
    return listener->port();
}

namespace {

// An I/O thread: a fault that leaves a handler is logged, and the loop runs
// on (Asio allows run() again after a handler threw).
void runLoop(net::io_context &loop)
{
    for (;;) {
        try {
            loop.run();
            return;
        } catch (const std::exception &error) {
            logLine("perlane.http", std::string("an I/O handler failed: ") + error.what());
        } catch (...) {
            logLine("perlane.http", "an I/O handler failed with an unknown error");
        }
    }
}

} // namespace

void HttpServer::run()
{
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < impl_->loops.size(); ++i)
        threads.emplace_back([this, i] { runLoop(*impl_->loops[i]); });
    runLoop(*impl_->loops.front());
    for (auto &thread : threads)
        thread.join();
}

void HttpServer::stop()
{
    net::post(*impl_->loops.front(), [this] {
        for (auto &listener : impl_->listeners)
            listener->stop();
        for (auto &loop : impl_->loops)
            loop->stop();
    });
}
