// The HTTP side of opm serve, on Boost.Beast: one thread runs every
// connection. A handler answers at once (the cheap answers, such as
// /metrics from the readers' snapshots) or hands the request to a worker
// and answers later through its Respond; either way no request waits behind
// another one being built.
//
// Limits, each checked by Beast's parser, by the session's timer or here:
// - a request's start line and header fields together at most 8 KiB
//   (431), its target at most 4 KiB (414), a body at most 1 KiB (413),
//   anything unparsable 400, an HTTP/1.1 request without Host or with more
//   than one 400; each of these answers closes the connection;
// - a client gets `clientTimeout` to send a whole request head and body,
//   in total however it trickles them (and as long to take the answer); a
//   client that sends nothing, or too slowly, is dropped;
// - at most `maxPerClient` connections from one address still sending a
//   request (from the accept, or the end of the last answer, to the last
//   byte of the next request); one more from that address ends the oldest
//   of them, and so does a new one from it that finds the server full. An
//   address only ever displaces its own connections, and a client that
//   sends its request at once is answered whatever others from its address
//   do (slow senders beside Prometheus on 127.0.0.1, say): they can hold
//   no more than their share, and only until someone newer comes;
// - at most `maxConnections` open at once; one more waits in a short queue
//   (`queueLength`, each at most `clientTimeout`, at most `maxPerClient`
//   from one address) for a slot, and only when the queue is full, or its
//   wait ends, is it answered 503;
// - over TLS, a client that speaks plain HTTP is answered 400 with a word
//   that HTTPS is expected (as Go's servers do), not a closed connection;
// - with `loopbackHostOnly`, a request whose Host names anything but this
//   machine (localhost, 127.0.0.0/8, ::1) is answered 403: a page of another
//   site whose name was made to point here (DNS rebinding) reads nothing.
#ifndef OPM_SERVE_HTTPSERVER_H
#define OPM_SERVE_HTTPSERVER_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace opm::serve {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct HttpLimits {
    std::size_t headerBytes = 8 * 1024;
    std::size_t targetBytes = 4 * 1024;
    std::size_t bodyBytes = 1024;
    std::chrono::milliseconds clientTimeout{5000};
    std::size_t maxConnections = 64;
    std::size_t maxPerClient = 16;
    std::size_t queueLength = 256;
    bool loopbackHostOnly = false;
};

class HttpServer {
public:
    // Takes the answer to a request, once, from any thread.
    using Respond = std::function<void(Response)>;
    // Answers one parsed request from the client at `from`; runs on the
    // server's thread, and either calls `respond` before it returns or
    // hands it on.
    using Handler = std::function<void(const Request&, const boost::asio::ip::address& from, Respond respond)>;

    // Binds and listens at once (throws boost::system::system_error when
    // the address is taken or not local to this machine). With `tls`, every
    // connection is TLS with that context's certificate (HTTPS only).
    HttpServer(boost::asio::io_context& io, const tcp::endpoint& at, HttpLimits limits, Handler handler,
               std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
    ~HttpServer();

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

// The response with its body gzip-compressed, when the request accepts
// gzip and the body is long enough to gain from it; as it was otherwise.
// Sets Vary: Accept-Encoding either way.
void compressIfAccepted(const Request& request, Response& response);

// Whether a Host field names this machine: localhost (and names under
// .localhost), an address of 127.0.0.0/8 or ::1, with or without a port.
bool isLoopbackHost(std::string_view host);

}  // namespace opm::serve

#endif
