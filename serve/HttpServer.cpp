#include "serve/HttpServer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl.hpp>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <type_traits>

namespace opm::serve {

namespace beast = boost::beast;
namespace asio = boost::asio;
using boost::system::error_code;
using Steady = std::chrono::steady_clock;

namespace {

const char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 28\r\n"
    "Retry-After: 1\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Too many open connections.\r\n";

// Refused at once: a short answer that fits any fresh socket's send
// buffer, written without waiting. What the client already sent is read
// first, so that the close does not reset the connection before the
// client has read the answer.
void refuse(tcp::socket& socket)
{
    error_code ignored;
    socket.non_blocking(true, ignored);
    char scratch[4096];
    while (socket.read_some(asio::buffer(scratch), ignored) > 0) {
    }
    socket.write_some(asio::buffer(kBusy, sizeof kBusy - 1), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

Response plain(http::status status, const std::string& text, unsigned version = 11)
{
    Response res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = text + "\n";
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

}  // namespace

// A connection still sending a request (from its accept, or the end of its
// last answer, to the last byte of the next request): the server may end it
// to make room for a newer one from the same address.
struct Sending {
    virtual void end() = 0;

protected:
    ~Sending() = default;
};

struct HttpServer::Shared : std::enable_shared_from_this<Shared> {
    Shared(asio::io_context& io, HttpLimits limits, Handler handler)
        : io(io), limits(limits), handler(std::move(handler)), queueTimer(io)
    {
    }

    struct Waiting {
        tcp::socket socket;
        asio::ip::address address;
        Steady::time_point until;
    };

    // All of these are touched only on the server's thread.
    asio::io_context& io;
    HttpLimits limits;
    Handler handler;
    std::size_t open = 0;  // sessions
    // Per address, its sessions still sending a request, oldest first.
    std::map<asio::ip::address, std::list<Sending*>> sending;
    std::map<asio::ip::address, std::size_t> queuedFrom;
    std::deque<Waiting> queue;
    asio::steady_timer queueTimer;
    bool stopped = false;

    void admit(tcp::socket socket, const asio::ip::address& address);
    std::list<Sending*>::iterator startedSending(const asio::ip::address& address, Sending* session)
    {
        std::list<Sending*>& mine = sending[address];
        return mine.insert(mine.end(), session);
    }
    void doneSending(const asio::ip::address& address, std::list<Sending*>::iterator at)
    {
        const auto it = sending.find(address);
        it->second.erase(at);
        if (it->second.empty())
            sending.erase(it);
    }
    std::size_t sendingFrom(const asio::ip::address& address) const
    {
        const auto it = sending.find(address);
        return it == sending.end() ? 0 : it->second.size();
    }
    void unqueued(const asio::ip::address& address)
    {
        const auto it = queuedFrom.find(address);
        if (it != queuedFrom.end() && --it->second == 0)
            queuedFrom.erase(it);
    }
    void slotFreed()
    {
        // Not once stopped: the sessions that end then end with the
        // io_context, which takes no more work.
        if (!stopped)
            asio::post(io, [self = shared_from_this()] { self->admitQueued(); });
    }
    void admitQueued();
    void armQueueTimer();
    void startSession(tcp::socket socket, const asio::ip::address& address);

    std::shared_ptr<asio::ssl::context> tls;  // none: plain HTTP
    // Sessions whose answer is being built, held here until it comes (or
    // the server ends).
    std::map<const void*, std::shared_ptr<void>> awaiting;
};

namespace {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection, over plain TCP (Stream = beast::tcp_stream) or TLS
// (TlsStream): the same reading and answering either way.
// What Go's servers answer to plain HTTP on a TLS port.
const char kNotTls[] =
    "HTTP/1.0 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Client sent an HTTP request to an HTTPS server.\n";

template <class Stream>
class Session final : public std::enable_shared_from_this<Session<Stream>>, public Sending {
public:
    template <class... Tls>
    Session(tcp::socket socket, asio::ip::address address, std::shared_ptr<HttpServer::Shared> shared, Tls&... tls)
        : stream_(std::move(socket), tls...), address_(std::move(address)),
          buffer_(shared->limits.headerBytes + shared->limits.bodyBytes), shared_(std::move(shared))
    {
        ++shared_->open;
    }
    ~Session()
    {
        stopSending();
        --shared_->open;
        shared_->slotFreed();
    }

    void start()
    {
        startSending();
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            // The first bytes tell a TLS client from one that speaks plain
            // HTTP; the handshake then goes on from them. All within the
            // time a client has for its request.
            beast::get_lowest_layer(stream_).expires_after(shared_->limits.clientTimeout);
            beast::get_lowest_layer(stream_).async_read_some(
                asio::buffer(first_), [self = this->shared_from_this()](error_code ec, std::size_t got) {
                    if (ec)
                        return self->close();
                    self->handshake(got);
                });
        } else {
            read();
        }
    }

    // Ended to make room for a newer connection from the same address: its
    // read returns at once, and the session goes with it.
    void end() override
    {
        stopSending();
        close();
    }

private:
    void startSending()
    {
        if (!sendingAt_)
            sendingAt_ = shared_->startedSending(address_, this);
    }
    void stopSending()
    {
        if (sendingAt_)
            shared_->doneSending(address_, *sendingAt_);
        sendingAt_.reset();
    }

    void handshake(std::size_t got)
    {
        // A TLS record of a handshake begins with 22; a request line with
        // the letters of its method.
        const unsigned char lead = static_cast<unsigned char>(first_[0]);
        if (lead != 22 && lead >= 'A' && lead <= 'Z')
            return refusePlainHttp();
        stream_.async_handshake(asio::ssl::stream_base::server, asio::buffer(first_.data(), got),
                                [self = this->shared_from_this()](error_code ec, std::size_t) {
                                    if (ec)
                                        return self->close();
                                    self->read();
                                });
    }

    void refusePlainHttp()
    {
        stopSending();
        beast::get_lowest_layer(stream_).expires_after(shared_->limits.clientTimeout);
        asio::async_write(beast::get_lowest_layer(stream_), asio::buffer(kNotTls, sizeof kNotTls - 1),
                          [self = this->shared_from_this()](error_code, std::size_t) {
                              // The rest of what it sent is read first, so that
                              // the close does not reset the connection before
                              // the client has read the answer.
                              tcp::socket& socket = beast::get_lowest_layer(self->stream_).socket();
                              error_code ignored;
                              socket.non_blocking(true, ignored);
                              while (socket.read_some(asio::buffer(self->first_), ignored) > 0) {
                              }
                              self->close();
                          });
    }

    void read()
    {
        startSending();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(shared_->limits.headerBytes));
        parser_->body_limit(shared_->limits.bodyBytes);
        // One deadline for the whole request: a client that trickles bytes
        // is cut off as surely as one that sends none.
        beast::get_lowest_layer(stream_).expires_after(shared_->limits.clientTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
    }

    // On a head too long to parse: is it the start line alone that is? The
    // parser has taken the start line out of the buffer once it was whole.
    bool startLineTooLong() const
    {
        const auto& partial = parser_->get();
        if (!partial.target().empty())
            return partial.target().size() > shared_->limits.targetBytes;
        const auto data = buffer_.cdata();
        const std::string_view seen(static_cast<const char*>(data.data()), data.size());
        const std::size_t end = seen.find("\r\n");
        return (end == std::string_view::npos ? seen.size() : end) > shared_->limits.targetBytes;
    }

    void onRead(error_code ec)
    {
        stopSending();
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
            ec == asio::ssl::error::stream_truncated)
            return close();
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            if (startLineTooLong())
                return reply(plain(http::status::uri_too_long, "Request target too long."));
            return reply(plain(http::status::request_header_fields_too_large, "Request header too large."));
        }
        if (ec == http::error::body_limit)
            return reply(plain(http::status::payload_too_large, "Request body too large."));
        if (ec && ec.category() == http::make_error_code(http::error::bad_method).category())
            return reply(plain(http::status::bad_request, "Malformed request."));
        if (ec)
            return close();  // reset by the peer and the like

        const Request& request = parser_->get();
        if (request.target().size() > shared_->limits.targetBytes)
            return reply(plain(http::status::uri_too_long, "Request target too long."));
        const auto host = request.find(http::field::host);
        if (request.version() >= 11 && host == request.end())
            return reply(plain(http::status::bad_request, "HTTP/1.1 needs a Host field."));
        if (request.count(http::field::host) > 1)
            return reply(plain(http::status::bad_request, "A request has one Host field."));
        if (shared_->limits.loopbackHostOnly && host != request.end() &&
            !isLoopbackHost(std::string_view(host->value().data(), host->value().size())))
            return reply(plain(http::status::forbidden, "This server answers only to a Host of this machine."));

        // The answer may come from another thread: it is carried back to
        // this one before it is written. Only this thread holds the session
        // meanwhile (in the server's table of those awaiting an answer), so
        // that it never ends on a worker; the worker's closure holds a weak
        // reference.
        shared_->awaiting[this] = this->shared_from_this();
        asio::io_context& io = shared_->io;
        const unsigned version = request.version();
        const bool keepAlive = request.keep_alive();
        std::weak_ptr<Session> weak = this->shared_from_this();
        const asio::ip::address from = address_;
        auto respond = [weak, &io, version, keepAlive](Response response) {
            asio::post(io, [weak, version, keepAlive, response = std::move(response)]() mutable {
                if (const auto self = weak.lock())
                    self->answer(std::move(response), version, keepAlive);
            });
        };
        try {
            shared_->handler(request, from, respond);
        } catch (...) {
            respond(plain(http::status::internal_server_error, "Internal error."));
        }
    }

    void answer(Response response, unsigned version, bool keepAlive)
    {
        const auto self = this->shared_from_this();
        shared_->awaiting.erase(this);
        const bool willing = response.keep_alive();  // before the version changes what it means
        response.version(version);
        response.keep_alive(keepAlive && willing);
        reply(std::move(response));
    }

    void reply(Response response)
    {
        response_ = std::move(response);
        beast::get_lowest_layer(stream_).expires_after(shared_->limits.clientTimeout);
        http::async_write(stream_, response_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (ec || !self->response_.keep_alive())
                return self->close();
            self->read();
        });
    }

    void close()
    {
        error_code ignored;
        // Over TLS too the socket is closed without a close_notify: the
        // answer said how long it was, and a client gone needs none.
        tcp::socket& socket = beast::get_lowest_layer(stream_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    Stream stream_;
    asio::ip::address address_;
    std::optional<std::list<Sending*>::iterator> sendingAt_;  // in the server's list of those still sending
    std::array<char, 4096> first_{};                          // TLS: the first bytes a client sent
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Response response_;
    std::shared_ptr<HttpServer::Shared> shared_;
};

}  // namespace

void HttpServer::Shared::admit(tcp::socket socket, const asio::ip::address& address)
{
    const std::size_t mine = sendingFrom(address);
    if (mine >= limits.maxPerClient || (mine > 0 && open >= limits.maxConnections)) {
        // Its oldest connection still sending a request makes room for this
        // one, which takes its slot (the ended one leaves as soon as its
        // read has returned).
        sending.at(address).front()->end();
        startSession(std::move(socket), address);
        return;
    }
    if (open < limits.maxConnections && queue.empty()) {
        startSession(std::move(socket), address);
        return;
    }
    std::size_t& queued = queuedFrom[address];
    if (queue.size() >= limits.queueLength || queued >= limits.maxPerClient) {
        if (queued == 0)
            queuedFrom.erase(address);
        return refuse(socket);
    }
    ++queued;
    queue.push_back(Waiting{std::move(socket), address, Steady::now() + limits.clientTimeout});
    if (queue.size() == 1)
        armQueueTimer();
}

void HttpServer::Shared::startSession(tcp::socket socket, const asio::ip::address& address)
{
    if (tls)
        std::make_shared<Session<TlsStream>>(std::move(socket), address, shared_from_this(), *tls)->start();
    else
        std::make_shared<Session<beast::tcp_stream>>(std::move(socket), address, shared_from_this())->start();
}

void HttpServer::Shared::admitQueued()
{
    while (!queue.empty() && open < limits.maxConnections && !stopped) {
        Waiting next = std::move(queue.front());
        queue.pop_front();
        unqueued(next.address);
        startSession(std::move(next.socket), next.address);
    }
    if (queue.empty())
        queueTimer.cancel();
}

void HttpServer::Shared::armQueueTimer()
{
    queueTimer.expires_at(queue.front().until);
    queueTimer.async_wait([self = shared_from_this()](error_code ec) {
        if (ec)
            return;
        // Waited as long as a client may take to send its request: told so.
        const Steady::time_point now = Steady::now();
        while (!self->queue.empty() && self->queue.front().until <= now) {
            Waiting late = std::move(self->queue.front());
            self->queue.pop_front();
            self->unqueued(late.address);
            refuse(late.socket);
        }
        if (!self->queue.empty())
            self->armQueueTimer();
    });
}

HttpServer::HttpServer(asio::io_context& io, const tcp::endpoint& at, HttpLimits limits, Handler handler,
                       std::shared_ptr<asio::ssl::context> tls)
    : io_(io), acceptor_(io), retry_(io), shared_(std::make_shared<Shared>(io, limits, std::move(handler)))
{
    shared_->tls = std::move(tls);
    acceptor_.open(at.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen(asio::socket_base::max_listen_connections);
}

HttpServer::~HttpServer()
{
    stop();
    // Answers that never came (the workers have ended): their sessions end
    // here, on the thread that ran the server.
    auto awaiting = std::move(shared_->awaiting);
    shared_->awaiting.clear();
}

tcp::endpoint HttpServer::localEndpoint() const { return acceptor_.local_endpoint(); }

void HttpServer::start() { accept(); }

void HttpServer::stop()
{
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    shared_->stopped = true;
    shared_->queueTimer.cancel();
    for (auto& waiting : shared_->queue)
        waiting.socket.close(ignored);
    shared_->queue.clear();
    shared_->queuedFrom.clear();
}

void HttpServer::accept()
{
    acceptor_.async_accept(io_, [this](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open())
            return;
        if (!ec) {
            error_code noPeer;
            const tcp::endpoint peer = socket.remote_endpoint(noPeer);
            if (!noPeer)
                shared_->admit(std::move(socket), peer.address());
            return accept();
        }
        // Out of descriptors and the like: try again shortly, once others
        // may have closed, rather than spin on the failing accept.
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](error_code waited) {
            if (!waited && acceptor_.is_open())
                accept();
        });
    });
}

void compressIfAccepted(const Request& request, Response& response)
{
    response.set(http::field::vary, "Accept-Encoding");
    const auto accepted = request.find(http::field::accept_encoding);
    if (accepted == request.end() || response.body().size() < 512)
        return;
    // "gzip" as a token of the list, not refused by q=0.
    std::string list(accepted->value().data(), accepted->value().size());
    std::transform(list.begin(), list.end(), list.begin(), [](unsigned char c) { return std::tolower(c); });
    bool gzip = false;
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t end = list.find(',', at);
        if (end == std::string::npos)
            end = list.size();
        std::string item = list.substr(at, end - at);
        item.erase(std::remove_if(item.begin(), item.end(), [](unsigned char c) { return std::isspace(c); }),
                   item.end());
        const std::size_t semi = item.find(';');
        const std::string coding = item.substr(0, semi);
        const std::size_t q = item.find(";q=", semi == std::string::npos ? item.size() : semi);
        const bool refused = q != std::string::npos && std::strtod(item.c_str() + q + 3, nullptr) <= 0;
        if ((coding == "gzip" || coding == "*") && !refused)
            gzip = true;
        at = end + 1;
    }
    if (!gzip)
        return;

    z_stream z{};
    // 15 + 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return;
    const std::string& in = response.body();
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (done != Z_STREAM_END)
        return;
    response.body() = std::move(out);
    response.set(http::field::content_encoding, "gzip");
    response.prepare_payload();
}

bool isLoopbackHost(std::string_view host)
{
    std::string name;
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        name = std::string(host.substr(1, close - 1));
    } else {
        name = std::string(host.substr(0, host.find(':')));
    }
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    const std::string suffix = ".localhost";
    if (name == "localhost" ||
        (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0))
        return true;
    error_code ec;
    const asio::ip::address address = asio::ip::make_address(name, ec);
    return !ec && address.is_loopback();
}

}  // namespace opm::serve
