/*
 * Accepts plain or TLS connections and takes each through a chain of asynchronous steps: read the
 * header, check limits, read the body, route the request, write the answer, then read again or
 * close. listen() sets up a listener and its shared context, and run() then drives the event loops
 * until stop(). A listener works on the first loop and deals its sockets out over all loops; a
 * session reads and writes on its socket's loop. Each pending step holds a shared pointer to its
 * session, so the session ends once no step and no unused reply refers to it.
 */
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

#include <array>
#include <atomic>
#include <cctype>
#include <list>
#include <optional>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

// What every connection of one listener shares.
struct ListenerContext
{
    ListenerContext(std::string n, const ServerSettings &s, const Router &r, Metrics &m,
                    std::size_t limit, ssl::context *t,
                    std::vector<std::pair<std::string, std::string>> headers)
        : name(std::move(n)), settings(s), router(r), metrics(m), bodyLimit(limit), tls(t),
          defaultHeaders(std::move(headers))
    {
    }
    std::string name;
    const ServerSettings &settings;
    const Router &router;
    Metrics &metrics;
    std::size_t bodyLimit;
    // Null on a plain listener; onAccept() chooses the session type by it.
    ssl::context *tls;
    std::vector<std::pair<std::string, std::string>> defaultHeaders;
    // Atomic because sessions count themselves in on the accepting thread and out on whichever
    // thread destroys them. Each listener has its own count, so maxConnections applies per
    // listener: with a limit of 100, two listeners can hold 200 together.
    std::atomic<std::int64_t> connections{0};
};

std::string lowerCase(beast::string_view text)
{
    std::string lower(text.data(), text.size());
    // std::tolower is undefined for negative values, which a plain char above 127 can be, hence
    // the detour through unsigned char.
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

const char *reasonOf(int status)
{
    return http::obsolete_reason(static_cast<http::status>(status)).data();
}

// One connection, with Stream deciding between plain and TLS at compile time. It must already be
// owned by a shared_ptr when start() is called, because every step takes shared_from_this().
// Constructor and destructor keep the listener's connection count in balance.
template <class Stream> class Session : public std::enable_shared_from_this<Session<Stream>>
{
public:
    Session(tcp::socket &&socket, ListenerContext &context)
        : stream_(makeStream(std::move(socket), context)), context_(context)
    {
        // The client may already be gone; the error-code form keeps that from throwing out of the
        // accept handler.
        beast::error_code ignored;
        peer_ = beast::get_lowest_layer(stream_)
                    .socket()
                    .remote_endpoint(ignored)
                    .address()
                    .to_string();
        context_.metrics.setConnections(context_.name, ++context_.connections);
    }

    ~Session() { context_.metrics.setConnections(context_.name, --context_.connections); }

    void start()
    {
        // The session is built on the accepting thread; dispatch moves the first step to the
        // socket's own loop, where the later ones follow.
        net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
            if constexpr (isTls)
                self->handshake();
            else
                self->readRequest(self->context_.settings.headerTimeout);
        });
    }

private:
    static constexpr bool isTls = !std::is_same<Stream, beast::tcp_stream>::value;

    // Takes the context as a parameter because stream_ is declared, and so initialised, before
    // context_.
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
            // After a failed handshake no new step starts, so the last shared pointer goes and the
            // destructor drops the connection.
            stream_.async_handshake(
                ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
                    if (!ec)
                        self->readRequest(self->context_.settings.headerTimeout);
                });
        }
    }

    void readRequest(std::chrono::seconds waitLimit)
    {
        // A parser serves one message only, so each request gets a new one. buffer_ is kept on
        // purpose: it may already hold the first bytes of the next request. waitLimit is the
        // header timeout on a new connection and the idle timeout between requests.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(context_.settings.headerLimit));
        parser_->body_limit(context_.bodyLimit);
        beast::get_lowest_layer(stream_).expires_after(waitLimit);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](
                                    beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec)
    {
        // Timing starts once the header has arrived or failed, so idle time between requests
        // doesn't count as request time.
        started_ = std::chrono::steady_clock::now();
        if (ec)
            return refuseBroken(ec);
        const auto &header = parser_->get();
        method_ = std::string(header.method_string());
        target_ = std::string(header.target());
        const auto fieldCount =
            static_cast<std::size_t>(std::distance(header.begin(), header.end()));
        if (fieldCount > context_.settings.headerCountLimit)
            return sendStatus(431, "too_many_headers");
        // Refuses an announced oversize body before reading it. A chunked body has no length here;
        // the parser's own body limit stops it during readBody().
        if (parser_->content_length() && *parser_->content_length() > context_.bodyLimit)
            return sendStatus(413, "body_too_large");
        beast::get_lowest_layer(stream_).expires_after(context_.settings.bodyTimeout);
        // Such a client holds its body back until told to go on. If the parser is already done
        // there is no body to wait for, and the interim line is left out.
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
        // The two limit errors share the category tested below, so they must be picked out first
        // or they would be answered with 400. end_of_stream and partial_message also belong to it
        // but mean that the client stopped sending, so they lead to close().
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
        auto request = std::make_shared<Request>();
        auto &message = parser_->get();
        request->method = method_;
        request->target = target_;
        // "/a?b=1" gives "/a"; without a '?' find() returns npos and the whole target is the path.
        request->path = target_.substr(0, target_.find('?'));
        // Names are stored in lower case because Request::header() and cookie() compare them
        // exactly.
        for (const auto &field : message)
            request->headers.emplace_back(lowerCase(field.name_string()),
                                          std::string(field.value()));
        // The body can be moved out because the parser is replaced before the next request.
        request->body = std::move(message.body());
        request->peer = peer_;
        if (context_.settings.trustProxyHeader && !request->header("x-real-ip").empty())
            request->peer = request->header("x-real-ip");
        keepAlive_ = message.keep_alive();
        version_ = message.version();
        head_ = method_ == "HEAD";

        auto self = this->shared_from_this();
        // Runs at once when the handler answers on this connection's own
        // thread, else is queued to it.
        Reply reply = [self](Response response) {
            net::dispatch(self->stream_.get_executor(),
                          [self, response = std::move(response)]() mutable {
                              self->send(std::move(response));
                          });
        };
        // The handler may reply before dispatch() returns. route_ is still set before afterWrite()
        // logs it: async_write doesn't call its handler from within the starting call, and a reply
        // from another thread waits in the queue behind this step.
        route_ = context_.router.dispatch(request, reply);
    }

    // Answers without the router, for requests refused while being read. `route` stands in for the
    // route name in metrics and log. The connection must close, since unread bytes of the refused
    // request could otherwise be taken for the next one.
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
        // Defaults come first but give way to a header of the same name in the answer, so no field
        // is sent twice because of them.
        for (const auto &field : context_.defaultHeaders)
            if (!response.findHeader(field.first))
                appendField(field.first, field.second);
        for (const auto &field : response.headers)
            appendField(field.first, field.second);
        // 1xx, 204 and 304 answers carry no length here. A HEAD answer still states the size of
        // the body it leaves out: for a 1200-byte page it says 1200 and sends only the header.
        if (response.status != 304 && response.status >= 200 && response.status != 204)
            appendField("Content-Length", std::to_string(size));
        // HTTP/1.1 stays open by default and needs no word for it; HTTP/1.0 closes by default, so
        // staying open has to be announced.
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
        // The buffers only point at the bytes, so header_ and body_ are members and must stay
        // unchanged until afterWrite() runs.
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

    // Also runs when the write failed, so such requests are counted and logged too. Milliseconds
    // are cut, not rounded: 0.0129 s is logged as 12.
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
        // If the next request can't be parsed, its log line shows "-" rather than the method of
        // the one before.
        method_ = target_ = "-";
        if (ec || !keepAlive)
            return close();
        readRequest(context_.settings.idleTimeout);
    }

    void close()
    {
        if constexpr (isTls) {
            // The TLS shutdown waits for the client's part; the two-second deadline keeps a silent
            // client from holding the session. The socket is closed whatever the outcome.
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
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string header_;
    // Beast's numbering: 11 is HTTP/1.1, 10 is HTTP/1.0. The initial value serves refusals sent
    // before any request was parsed.
    unsigned version_ = 11;
    std::shared_ptr<const std::string> body_;
    std::string peer_;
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
        // The new socket is bound to this loop for life. With three loops the turns go 0, 1, 2, 0;
        // a failed accept uses up its turn as well.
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
        // stop() closes the acceptor, so this ends the accept chain by not calling accept() again.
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
        // The new socket isn't counted yet, so with a limit of 100 the 101st connection is closed
        // without an answer. Accepting goes on, and places free up as sessions are destroyed.
        if (context_.connections.load() >=
            static_cast<std::int64_t>(context_.settings.maxConnections)) {
            beast::error_code ignored;
            socket.close(ignored);
        } else if (context_.tls) {
            std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(std::move(socket),
                                                                            context_)
                ->start();
        } else {
            std::make_shared<Session<beast::tcp_stream>>(std::move(socket), context_)->start();
        }
        accept();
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
        // A setting of zero or less still gives one loop, which listen() and run() rely on when
        // they use front().
        for (int i = 0; i < std::max(1, s.ioThreads); ++i) {
            loops.push_back(std::make_unique<net::io_context>(1));
            // The guard keeps run() from returning while a loop has nothing to do, as one without
            // connections would.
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
    // Declared last and so released first, as the acceptor and timer of a listener refer to the
    // first loop.
    std::vector<std::shared_ptr<Listener>> listeners;
};

HttpServer::HttpServer(const ServerSettings &settings, Metrics &metrics)
    : impl_(std::make_unique<Impl>(settings, metrics))
{
}

HttpServer::~HttpServer() = default;

unsigned short HttpServer::listen(const std::string &name, const std::string &address,
                                  unsigned short port, const Router &router, std::size_t bodyLimit,
                                  bool tls,
                                  std::vector<std::pair<std::string, std::string>> defaultHeaders)
{
    // The first TLS listener loads the certificate and key; later ones share that context. The
    // options leave TLS 1.2 as the oldest version accepted.
    if (tls && !impl_->tls) {
        impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        impl_->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                ssl::context::no_tlsv1_1);
        impl_->tls->use_certificate_chain_file(impl_->settings.tlsCertificateFile);
        impl_->tls->use_private_key_file(impl_->settings.tlsKeyFile, ssl::context::pem);
    }
    // The context must be in the list before the listener is made, because the listener and its
    // sessions keep a reference to it.
    impl_->contexts.emplace_back(name, impl_->settings, router, impl_->metrics, bodyLimit,
                                 tls ? impl_->tls.get() : nullptr, std::move(defaultHeaders));
    const tcp::endpoint endpoint(net::ip::make_address(address), port);
    auto listener = std::make_shared<Listener>(impl_->loops, endpoint, impl_->contexts.back());
    listener->accept();
    impl_->listeners.push_back(listener);
    // Asks the socket rather than returning `port`, since port 0 lets the system choose.
    return listener->port();
}

void HttpServer::run()
{
    // The calling thread runs loop 0 itself, so four loops need three extra threads. It blocks
    // until every loop has stopped.
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < impl_->loops.size(); ++i)
        threads.emplace_back([this, i] { impl_->loops[i]->run(); });
    impl_->loops.front()->run();
    for (auto &thread : threads)
        thread.join();
}

void HttpServer::stop()
{
    // Posted to the first loop because acceptors and timers are used there and mustn't be touched
    // from another thread meanwhile.
    net::post(*impl_->loops.front(), [this] {
        for (auto &listener : impl_->listeners)
            listener->stop();
        // Stops the loops despite their guards. Requests in progress aren't waited for; their
        // remaining steps don't run.
        for (auto &loop : impl_->loops)
            loop->stop();
    });
}
