#include "serve/HttpServer.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <optional>

namespace opm::serve {

namespace beast = boost::beast;
namespace asio = boost::asio;
using boost::system::error_code;

struct HttpServer::Shared {
    HttpLimits limits;
    Handler handler;
    std::size_t open = 0;  // touched only on the server's thread
};

namespace {

const char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 28\r\n"
    "Retry-After: 1\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Too many open connections.\r\n";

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

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<HttpServer::Shared> shared)
        : stream_(std::move(socket)), buffer_(shared->limits.headerBytes + shared->limits.bodyBytes),
          shared_(std::move(shared))
    {
        ++shared_->open;
    }
    ~Session() { --shared_->open; }

    void start() { read(); }

private:
    void read()
    {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(shared_->limits.headerBytes));
        parser_->body_limit(shared_->limits.bodyBytes);
        // One deadline for the whole request: a client that trickles bytes
        // is cut off as surely as one that sends none.
        stream_.expires_after(shared_->limits.clientTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(error_code ec)
    {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted)
            return close();
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return reply(plain(http::status::request_header_fields_too_large, "Request header too large."));
        if (ec == http::error::body_limit)
            return reply(plain(http::status::payload_too_large, "Request body too large."));
        if (ec && ec.category() == http::make_error_code(http::error::bad_method).category())
            return reply(plain(http::status::bad_request, "Malformed request."));
        if (ec)
            return close();  // reset by the peer and the like

        const Request& request = parser_->get();
        Response response;
        try {
            response = shared_->handler(request);
        } catch (...) {
            response = plain(http::status::internal_server_error, "Internal error.");
        }
        response.version(request.version());
        response.keep_alive(request.keep_alive() && response.keep_alive());
        reply(std::move(response));
    }

    void reply(Response response)
    {
        response_ = std::move(response);
        stream_.expires_after(shared_->limits.clientTimeout);
        http::async_write(stream_, response_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec || !self->response_.keep_alive())
                return self->close();
            self->read();
        });
    }

    void close()
    {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Response response_;
    std::shared_ptr<HttpServer::Shared> shared_;
};

}  // namespace

HttpServer::HttpServer(asio::io_context& io, const tcp::endpoint& at, HttpLimits limits, Handler handler)
    : io_(io), acceptor_(io), retry_(io), shared_(std::make_shared<Shared>())
{
    shared_->limits = limits;
    shared_->handler = std::move(handler);
    acceptor_.open(at.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen(asio::socket_base::max_listen_connections);
}

tcp::endpoint HttpServer::localEndpoint() const { return acceptor_.local_endpoint(); }

void HttpServer::start() { accept(); }

void HttpServer::stop()
{
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
}

void HttpServer::accept()
{
    acceptor_.async_accept(io_, [this](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open())
            return;
        if (!ec) {
            if (shared_->open >= shared_->limits.maxConnections) {
                // Refused at once: a short answer that fits any fresh socket's
                // send buffer, written without waiting, then closed.
                error_code ignored;
                socket.non_blocking(true, ignored);
                socket.write_some(asio::buffer(kBusy, sizeof kBusy - 1), ignored);
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
            } else {
                std::make_shared<Session>(std::move(socket), shared_)->start();
            }
        }
        if (!ec)
            return accept();
        // Out of descriptors and the like: try again shortly, once others
        // may have closed, rather than spin on the failing accept.
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](error_code waited) {
            if (!waited && acceptor_.is_open())
                accept();
        });
    });
}

}  // namespace opm::serve
