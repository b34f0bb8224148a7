// NetworkStream: the TCP side of a SerialLink whose port name is a network
// address (link/PortName.h), on the link's own event loop and under its
// time limits.
//
// Opening resolves the name, connects, and for rfc2217:// negotiates the
// telnet options and the line settings (link/Rfc2217.h), all before one
// deadline: the link's time limit from the start of the open. A numeric
// address needs no resolution. A name is resolved on a thread of its own,
// since the system's resolver has no time limit a caller can set: past the
// deadline the open fails with a time-out and the thread, which holds
// nothing of the link's, ends on its own. Asio's asynchronous resolver is
// not used: it keeps a thread per event loop that the link's destructor
// would have to join, waiting out a resolver that hangs.
//
// The connection has TCP_NODELAY (a command line goes out at once) and
// keep-alive with short intervals (link/Platform), so a peer that has gone
// without closing is noticed and the link fails as a lost port.
//
// For reads, the stream is an AsyncReadStream of its own: async_read_some
// reads into the caller's buffer and, for rfc2217://, decodes the telnet
// bytes there in place (the line's data is never longer than its wire
// form). A read that brought only telnet commands reads again, so the
// read-until above sees the line's bytes alone. Answers owed to the server
// go out without waiting (a few bytes on a socket that takes them), and
// what the socket does not take at once leads the next write.
#pragma once

#include "link/PortName.h"
#include "link/Rfc2217.h"
#include "link/SerialLink.h"

#include <boost/asio/buffer.hpp>

#include <optional>
#include <string>
#include <utility>

namespace opm {

class NetworkStream {
public:
    using executor_type = asio_types::Socket::executor_type;

    explicit NetworkStream(asio_types::EventLoop& loop);

    // Connects to `address` by `deadline`. Raises system_error "open" with
    // the system's or the resolver's code (a refused connection, a name
    // that does not resolve), timeout_exception "open: Timeout expired"
    // when the name, the connection or the server's answer to the COM-PORT
    // option did not come in time, and system_error "open" with
    // operation_not_supported when the server refuses the option. The
    // socket is closed after any failure.
    void open(const NetworkAddress& address, asio_types::TimePoint deadline);
    bool isOpen() const { return socket.is_open(); }
    void close(boost::system::error_code& error);
    // Ends sending and waits, by `deadline`, for the server to close its
    // end (dropping what it still sends), so that the server has let the
    // port go before the socket closes. Gives up quietly at the deadline.
    void awaitServerClose(asio_types::TimePoint deadline);
    void cancel(boost::system::error_code& error) { socket.cancel(error); }
    platform::NativeHandle nativeHandle();

    // The bytes that go on the wire for `data`: for rfc2217:// any answers
    // still owed to the server, then `data` with each 0xFF doubled.
    // Returns nothing when they are `data` itself.
    std::optional<std::string> wireForm(const std::string& data);
    // Writes what the socket takes now, without waiting.
    std::size_t writeNow(const char* data, std::size_t size, boost::system::error_code& error);
    asio_types::Socket& lowerLayer() { return socket; }

    // Drops what waits at the socket. For rfc2217://, when anything was
    // waiting (or `alsoServer`), PURGE-DATA asks the server to drop what it
    // holds of the line's input too. False on a closed socket.
    bool discardInput(bool alsoServer);
    // Drops what waits at the socket; for rfc2217:// PURGE-DATA of both of
    // the server's buffers. False on a closed or failed socket.
    bool purge();

    executor_type get_executor() { return socket.get_executor(); }

    template <typename MutableBuffers, typename Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler)
    {
        const boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
        readSome(first, std::forward<Handler>(handler));
    }

private:
    template <typename Handler>
    void readSome(boost::asio::mutable_buffer into, Handler&& handler)
    {
        socket.async_read_some(boost::asio::buffer(into),
                               [this, into, handler = std::forward<Handler>(handler)](
                                   const boost::system::error_code& error, std::size_t count) mutable {
                                   std::size_t kept = count;
                                   if (session && count > 0) {
                                       kept = session->decode(static_cast<char*>(into.data()), count);
                                       sendOwed();
                                   }
                                   if (kept == 0 && count > 0 && !error) {
                                       readSome(into, std::move(handler));
                                       return;
                                   }
                                   handler(error, kept);
                               });
    }

    // Hands the server what it is owed, as far as the socket takes it now.
    void sendOwed();
    // Reads and decodes what the socket holds now; true when any of it was
    // the line's data.
    bool drain();
    void negotiate(asio_types::TimePoint deadline);
    void connect(const NetworkAddress& address, asio_types::TimePoint deadline);
    [[noreturn]] void fail(const boost::system::error_code& error);

    asio_types::EventLoop& loop;
    asio_types::Socket socket;
    std::optional<rfc2217::Session> session;
    std::string owed;
};

}  // namespace opm
