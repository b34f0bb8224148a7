// The HTTP side of opm serve, on Boost.Beast: one thread runs every
// connection (the handlers only copy what the readers stored, so none of
// them waits on a unit).
//
// Limits, each checked by Beast's parser or by the session's timer:
// - a request's start line and header fields together at most 8 KiB
//   (431), a body at most 1 KiB (413), anything unparsable 400; each of
//   these answers closes the connection;
// - a client gets `clientTimeout` to send a whole request (and to take the
//   answer); a client that sends nothing, or too slowly, is dropped;
// - at most `maxConnections` open at once; one more is answered 503 at once
//   and closed.
#ifndef OPM_SERVE_HTTPSERVER_H
#define OPM_SERVE_HTTPSERVER_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace opm::serve {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct HttpLimits {
    std::size_t headerBytes = 8 * 1024;
    std::size_t bodyBytes = 1024;
    std::chrono::milliseconds clientTimeout{5000};
    std::size_t maxConnections = 64;
};

class HttpServer {
public:
    // Answers one parsed request; runs on the server's thread.
    using Handler = std::function<Response(const Request&)>;

    // Binds and listens at once (throws boost::system::system_error when
    // the address is taken or not local to this machine).
    HttpServer(boost::asio::io_context& io, const tcp::endpoint& at, HttpLimits limits, Handler handler);

    tcp::endpoint localEndpoint() const;
    void start();
    void stop();  // no new connections; open ones end with the io_context

    struct Shared;  // what the server's connections share with it

private:
    void accept();

    boost::asio::io_context& io_;
    tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace opm::serve

#endif
