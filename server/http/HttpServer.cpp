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

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <list>
#include <mutex>
#include <optional>
#include <random>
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
        : name(std::move(n)), settings(s), router(r), metrics(m), bodyLimit(limit),
          spooling(r.hasSpooledRoutes()),
          parserLimit(spooling ? std::max<std::uint64_t>(limit, s.uploadBodyLimit) : limit), tls(t),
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
    std::size_t bodyLimit;     // a body read into memory
    bool spooling;             // some route writes its body to a file
    std::uint64_t parserLimit; // the largest body of any route (a spooled one's)
    ssl::context *tls;
    std::vector<std::pair<std::string, std::string>> defaultHeaders;
    std::vector<std::string> hostNames;  // empty: any Host
    std::vector<Network> trustedProxies; // empty: X-Real-IP is never read
    std::size_t perAddressCap;
    std::atomic<std::int64_t> connections{0};
    std::mutex addressMutex;
    std::unordered_map<std::string, std::size_t> perAddress;
};

// ASCII only, whatever the locale: header names and host names.
std::string lowerCase(beast::string_view text)
{
    std::string lower(text.data(), text.size());
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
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

void appendNumber(std::string &text, unsigned long number)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    text.append(digits, static_cast<std::size_t>(end - digits));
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
        : stream_(makeStream(std::move(socket), context)), timer_(stream_.get_executor()),
          context_(context), peer_(peer.to_string()), countedAs_(std::move(countedAs)),
          fromProxy_(fromProxy)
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

    // Takes the context as a parameter because stream_ is declared, and so initialised, before
    // context_.
    static Stream makeStream(tcp::socket &&socket, ListenerContext &context)
    {
        if constexpr (isTls)
            return Stream(std::move(socket), *context.tls);
        else
            return Stream(std::move(socket));
    }

    using Clock = std::chrono::steady_clock;

    // Time-outs: one deadline per connection, watched by one timer that is
    // set again only when a deadline comes sooner than the time it waits
    // for, or when it wakes before the deadline: a kept-alive connection
    // costs no timer work per request (the stream's own time-outs would
    // start and cancel a wait for every read and every write). Past the
    // deadline the socket is closed, which ends the read or write that waits.
    void setDeadline(Clock::duration within)
    {
        deadline_ = Clock::now() + within;
        if (!timerSet_ || deadline_ < timerAt_)
            setTimer(deadline_);
    }

    // While a handler works on the answer: no time-out (the handler's own
    // limits, such as the database's, apply).
    void clearDeadline() { deadline_ = Clock::time_point::max(); }

    void setTimer(Clock::time_point at)
    {
        timerSet_ = true;
        timerAt_ = at;
        timer_.expires_at(at); // a wait already pending ends as aborted
        timer_.async_wait([weak = this->weak_from_this(), at](beast::error_code ec) {
            const auto self = weak.lock();
            // Ended by a newer setting, or woken after one: not this wait's turn.
            if (!self || ec || self->timerAt_ != at)
                return;
            self->timerSet_ = false;
            if (self->deadline_ == Clock::time_point::max())
                return;
            if (Clock::now() < self->deadline_)
                return self->setTimer(self->deadline_);
            beast::get_lowest_layer(self->stream_).close();
        });
    }

    void handshake()
    {
        if constexpr (isTls) {
            setDeadline(context_.settings.headerTimeout);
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
        setDeadline(context_.settings.idleTimeout);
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
        spoolParser_.reset();
        parser_->header_limit(static_cast<std::uint32_t>(context_.settings.headerLimit));
        // The route, known once the header is in, narrows it.
        parser_->body_limit(context_.parserLimit);
        // A request usually comes whole in one read: its header is parsed
        // from the buffer here, without another turn of the event loop.
        // Only a header still incomplete waits for more, under its time-out.
        if (buffer_.size() > 0) {
            beast::error_code ec;
            buffer_.consume(parser_->put(buffer_.data(), ec));
            if (ec != http::error::need_more && (ec || parser_->is_header_done()))
                return onHeader(ec);
        }
        setDeadline(context_.settings.headerTimeout);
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
        target_.assign(header.target().data(), header.target().size());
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
        const std::string *spoolFolder =
            context_.spooling && method_ == "POST"
                ? context_.router.spoolFolder(method_, target_.substr(0, target_.find('?')))
                : nullptr;
        const std::uint64_t limit =
            spoolFolder ? context_.settings.uploadBodyLimit : context_.bodyLimit;
        if (parser_->content_length() && *parser_->content_length() > limit)
            return sendStatus(413, "body_too_large");
        parser_->body_limit(limit); // what a chunked body may still bring
        if (parser_->is_done())
            return dispatch(); // no body (a GET), or all of it already read
        setDeadline(context_.settings.bodyTimeout);
        // Read before the header moves to the spooling parser.
        const bool expectsContinue = lowerCase(header[http::field::expect]) == "100-continue";
        if (spoolFolder && !startSpool(*spoolFolder, limit))
            return sendStatus(500, "internal");
        if (expectsContinue)
            return sendContinue();
        readBodyOrSpool();
    }

    void sendContinue()
    {
        static const std::string line = "HTTP/1.1 100 Continue\r\n\r\n";
        net::async_write(stream_, net::buffer(line),
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             if (!ec)
                                 self->readBodyOrSpool();
                         });
    }

    void readBodyOrSpool()
    {
        if (spoolParser_)
            return readSpool();
        readBody();
    }

    // The body goes to a new file in `folder` as it comes; the parser
    // takes the header already read over.
    bool startSpool(const std::string &folder, std::uint64_t limit)
    {
        thread_local std::mt19937_64 random{std::random_device{}()};
        char name[40];
        std::snprintf(name, sizeof name, "/incoming-%016llx.part",
                      static_cast<unsigned long long>(random()));
        spoolParser_.emplace(std::move(*parser_));
        parser_.reset();
        spoolParser_->body_limit(limit);
        const std::string path = folder + name;
        beast::error_code ec;
        spoolParser_->get().body().open(path.c_str(), beast::file_mode::write_new, ec);
        if (ec) {
            logLine("perlane.http", "cannot write an upload to " + folder + ": " + ec.message());
            return false;
        }
        spooled_ = std::make_shared<SpooledFile>();
        spooled_->path = path;
        spoolDeadline_ = Clock::now() + context_.settings.uploadTimeout;
        return true;
    }

    // Each read within the body time-out of the one before, the whole
    // body within the upload time-out.
    void readSpool()
    {
        setDeadline(std::min<Clock::duration>(context_.settings.bodyTimeout,
                                              spoolDeadline_ - Clock::now()));
        http::async_read_some(stream_, buffer_, *spoolParser_,
                              [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (ec)
                                      return self->refuseBroken(ec);
                                  if (!self->spoolParser_->is_done())
                                      return self->readSpool();
                                  beast::error_code ignored;
                                  self->spoolParser_->get().body().file().close(ignored);
                                  struct stat written
                                  {
                                  };
                                  if (::stat(self->spooled_->path.c_str(), &written) == 0)
                                      self->spooled_->size =
                                          static_cast<std::uint64_t>(written.st_size);
                                  self->dispatch();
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
        clearDeadline();
        try {
            route_ = context_.router.dispatch(makeRequest(), replyOnce());
        } catch (const std::exception &error) {
            logLine("perlane.http", std::string("a request could not be handled: ") + error.what());
            sendStatus(500, "internal");
        }
    }

    std::shared_ptr<Request> makeRequest()
    {
        if (spoolParser_) {
            auto request = makeRequest(spoolParser_->get());
            request->spooled = std::move(spooled_);
            return request;
        }
        auto request = makeRequest(parser_->get());
        request->body = std::move(parser_->get().body());
        return request;
    }

    template <class Message> std::shared_ptr<Request> makeRequest(Message &message)
    {
        auto request = std::make_shared<Request>();
        request->method = method_;
        request->target = target_;
        request->path.assign(target_, 0, target_.find('?'));
        request->headers.reserve(
            static_cast<std::size_t>(std::distance(message.begin(), message.end())));
        for (const auto &field : message)
            request->headers.emplace_back(lowerCase(field.name_string()),
                                          std::string(field.value()));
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
    // dropped: two writes at once would mix on the socket. Requests are
    // numbered; an answer moves the answered count from the one before to
    // its own, which a second answer (or a late one) cannot.
    Reply replyOnce()
    {
        const std::uint64_t number = ++requests_;
        return [self = this->shared_from_this(), number](Response response) {
            std::uint64_t previous = number - 1;
            if (!self->answered_.compare_exchange_strong(previous, number)) {
                logLine("perlane.http", "route " + self->route_ + " answered twice");
                return;
            }
            net::dispatch(self->stream_.get_executor(),
                          [self, response = std::move(response)]() mutable {
                              self->send(std::move(response));
                          });
        };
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
        file_ = response.file;
        fileOffset_ = response.fileOffset;
        fileRemaining_ = file_ ? response.fileLength : 0;
        const std::size_t size = response.bodySize();
        sentBytes_ = head_ ? 0 : size;
        header_.clear();
        header_ += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        appendNumber(header_, static_cast<unsigned long>(response.status));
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
        if (response.headerLines)
            header_ += *response.headerLines;
        if (response.status != 304 && response.status >= 200 && response.status != 204) {
            header_ += "Content-Length: ";
            appendNumber(header_, size);
            header_ += "\r\n";
        }
        if (!keepAlive)
            appendField("Connection", "close");
        else if (version_ == 10)
            appendField("Connection", "keep-alive");
        header_ += "\r\n";
        if (file_) {
            if (head_)
                fileRemaining_ = 0;
            setDeadline(context_.settings.writeTimeout);
            return net::async_write(
                stream_, net::buffer(header_),
                [self = this->shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                    if (ec || self->fileRemaining_ == 0)
                        return self->afterWrite(ec, keepAlive);
                    self->sendFile(keepAlive);
                });
        }
        const bool withBody = !head_ && body_ && !body_->empty();
        if constexpr (isTls) {
            // Over TLS a gather write of header and body ended after the
            // header, the body unsent: one buffer (TLS copies the bytes anyway).
            if (withBody)
                header_ += *body_;
        }
        const std::array<net::const_buffer, 2> buffers = {
            net::buffer(header_), withBody && !isTls ? net::buffer(*body_) : net::const_buffer()};
        setDeadline(context_.settings.writeTimeout);
        net::async_write(
            stream_, buffers,
            [self = this->shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                self->afterWrite(ec, keepAlive);
            });
    }

    // A file answer's bytes. Plain TCP: the kernel copies them from the page
    // cache to the socket (sendfile), a turn of the loop whenever the socket
    // is full. TLS: read in blocks and encrypted as any other answer.
    void sendFile(bool keepAlive)
    {
        if constexpr (isTls) {
            const std::size_t block =
                static_cast<std::size_t>(std::min<std::uint64_t>(fileRemaining_, 32 * 1024));
            fileBuffer_.resize(block);
            const ssize_t got = ::pread(file_->descriptor, fileBuffer_.data(), block,
                                        static_cast<off_t>(fileOffset_));
            if (got <= 0)
                return fileFailed();
            setDeadline(context_.settings.writeTimeout);
            net::async_write(stream_,
                             net::buffer(fileBuffer_.data(), static_cast<std::size_t>(got)),
                             [self = this->shared_from_this(), keepAlive](beast::error_code ec,
                                                                          std::size_t written) {
                                 self->fileOffset_ += written;
                                 self->fileRemaining_ -= written;
                                 if (ec || self->fileRemaining_ == 0) {
                                     self->fileBuffer_ = std::vector<char>();
                                     return self->afterWrite(ec, keepAlive);
                                 }
                                 self->sendFile(keepAlive);
                             });
        } else {
            auto &socket = stream_.socket();
            beast::error_code ec;
            if (!socket.native_non_blocking())
                socket.native_non_blocking(true, ec);
            // At most a few MiB per turn: one fast reader does not hold the thread.
            std::uint64_t thisTurn = 4 * 1024 * 1024;
            while (fileRemaining_ > 0 && thisTurn > 0) {
                off_t offset = static_cast<off_t>(fileOffset_);
                const ssize_t sent =
                    ::sendfile(socket.native_handle(), file_->descriptor, &offset,
                               static_cast<std::size_t>(std::min(fileRemaining_, thisTurn)));
                if (sent > 0) {
                    fileOffset_ += static_cast<std::uint64_t>(sent);
                    fileRemaining_ -= static_cast<std::uint64_t>(sent);
                    thisTurn -= std::min(thisTurn, static_cast<std::uint64_t>(sent));
                } else if (sent < 0 && errno == EINTR) {
                    continue;
                } else if (sent < 0 && errno == EAGAIN) {
                    break;
                } else {
                    return fileFailed(); // the socket failed, or the file is shorter
                }
            }
            if (fileRemaining_ == 0)
                return afterWrite({}, keepAlive);
            setDeadline(context_.settings.writeTimeout);
            socket.async_wait(tcp::socket::wait_write,
                              [self = this->shared_from_this(), keepAlive](beast::error_code ec) {
                                  if (ec)
                                      return self->afterWrite(ec, false);
                                  self->sendFile(keepAlive);
                              });
        }
    }

    // The header promised more than can be sent: the connection ends.
    void fileFailed() { afterWrite(net::error::broken_pipe, false); }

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
        // Put together in one buffer per thread, kept from line to line.
        thread_local std::string line;
        line.clear();
        line += "access listener=";
        line += context_.name;
        line += " method=";
        line += method_;
        line += " route=";
        line += route_;
        line += " status=";
        appendNumber(line, static_cast<unsigned long>(status_));
        line += " bytes=";
        appendNumber(line, sentBytes_);
        line += " ms=";
        appendNumber(line, static_cast<unsigned long>(seconds * 1000));
        accessLine(line);
        body_.reset();
        file_.reset();
        method_ = target_ = "-";
        if (ec || !keepAlive)
            return close();
        awaitNextRequest();
    }

    void close()
    {
        if constexpr (isTls) {
            setDeadline(std::chrono::seconds(2));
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
    net::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point timerAt_;
    bool timerSet_ = false;
    ListenerContext &context_;
    std::string peer_;
    std::string countedAs_;
    bool fromProxy_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    // On a spooled route: the parser that writes the body to a file, the file, its deadline.
    std::optional<http::request_parser<http::file_body>> spoolParser_;
    std::shared_ptr<SpooledFile> spooled_;
    Clock::time_point spoolDeadline_;
    std::string header_;
    unsigned version_ = 11;
    std::shared_ptr<const std::string> body_;
    std::shared_ptr<const OpenFile> file_;
    std::uint64_t fileOffset_ = 0;
    std::uint64_t fileRemaining_ = 0;
    std::vector<char> fileBuffer_; // TLS: the block being sent
    std::uint64_t sentBytes_ = 0;
    std::string method_ = "-";
    std::string target_ = "-";
    std::string route_ = "-";
    int status_ = 0;
    bool keepAlive_ = false;
    std::uint64_t requests_ = 0;             // read on this connection (its own thread only)
    std::atomic<std::uint64_t> answered_{0}; // answered, from any thread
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
