/*
 * Opens a TCP connection, with an RFC 2217 session on top when the address asks for one, and moves
 * bytes over it without blocking. Resolving, connecting and negotiating share one deadline, and
 * the waits for the socket run the caller's event loop until a completion handler clears a local
 * flag. Once connected, the socket takes only what fits, so protocol bytes not yet sent collect in
 * owed and must go out ahead of later data. Whether session is engaged decides if bytes are
 * escaped and decoded or pass unchanged. To reopen the same port, awaitServerClose belongs before
 * close.
 */
#include "link/NetworkStream.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace opm {

namespace {

using boost::system::error_code;
using boost::system::system_error;
using tcp = boost::asio::ip::tcp;

// A resolution that may outlive the open that asked for it.
struct Resolution {
    // Guards the fields below, which the resolver thread writes and the opener reads.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    error_code error;
    std::vector<tcp::endpoint> endpoints;
};

// A numeric host returns at once, without a thread or a look at the deadline. A name is looked up
// on a detached thread, because the blocking resolve call cannot be interrupted when the deadline
// passes.
std::vector<tcp::endpoint> resolve(const NetworkAddress& address, asio_types::TimePoint deadline)
{
    unsigned short portNumber = static_cast<unsigned short>(std::stoul(address.service));
    error_code error;
    const boost::asio::ip::address numeric = boost::asio::ip::make_address(address.host, error);
    if (!error)
        return {tcp::endpoint(numeric, portNumber)};

    auto resolution = std::make_shared<Resolution>();
    // Everything is captured by value: after a timeout the caller's address may be gone while the
    // lookup still runs. The shared pointer keeps the result alive for whichever side finishes
    // last.
    std::thread([resolution, host = address.host, service = address.service] {
        asio_types::EventLoop own(1);
        tcp::resolver resolver(own);
        error_code failure;
        const tcp::resolver::results_type results = resolver.resolve(host, service, failure);
        std::vector<tcp::endpoint> endpoints;
        if (!failure)
            for (const auto& entry : results)
                endpoints.push_back(entry.endpoint());
        const std::lock_guard<std::mutex> hold(resolution->mutex);
        resolution->finished = true;
        resolution->error = failure;
        resolution->endpoints = std::move(endpoints);
        resolution->done.notify_all();
    }).detach();

    std::unique_lock<std::mutex> hold(resolution->mutex);
    // The predicate covers a lookup that finished before this wait began, whose notification would
    // otherwise be missed.
    if (!resolution->done.wait_until(hold, deadline, [&] { return resolution->finished; }))
        throw timeout_exception("open: Timeout expired (name not resolved)");
    if (resolution->error)
        throw system_error(resolution->error, "open");
    if (resolution->endpoints.empty())
        throw system_error(boost::asio::error::host_not_found, "open");
    return resolution->endpoints;
}

}  // namespace

NetworkStream::NetworkStream(asio_types::EventLoop& loop) : loop(loop), socket(loop) {}

// Never returns. The close gets its own error variable so that the exception carries the original
// cause.
void NetworkStream::fail(const error_code& error)
{
    error_code ignored;
    socket.close(ignored);
    throw system_error(error, "open");
}

void NetworkStream::connect(const NetworkAddress& address, asio_types::TimePoint deadline)
{
    const std::vector<tcp::endpoint> endpoints = resolve(address, deadline);

    bool outstanding = true;
    error_code outcome;
    // The handler writes to this function's locals by reference, so it has to run before they go
    // out of scope.
    boost::asio::async_connect(socket, endpoints, [&](const error_code& error, const tcp::endpoint&) {
        outstanding = false;
        outcome = error;
    });
    // A zero from run_one_until means no handler ran before the deadline. Handlers of other work
    // on the loop may run here too, hence the loop on the flag.
    while (outstanding)
        if (loop.run_one_until(deadline) == 0 && outstanding) {
            // Closing ends the attempt; its aborted completion is delivered
            // here, never in a later call.
            error_code ignored;
            socket.close(ignored);
            while (outstanding && loop.run_one_for(std::chrono::seconds(2)) != 0) {
            }
            throw timeout_exception("open: Timeout expired (no connection)");
        }
    if (outcome)
        fail(outcome);

    // The chain stops at the first option that fails, leaving its code in error. Non-blocking mode
    // is what lets sendOwed and writeNow return after a partial write.
    error_code error;
    if (socket.set_option(tcp::no_delay(true), error) ||
        socket.set_option(boost::asio::socket_base::keep_alive(true), error) || socket.non_blocking(true, error))
        fail(error);
    platform::shortenKeepAlive(socket.native_handle());  // the system's intervals are still keep-alive
}

// Alternates reading and answering until the server has accepted the option and the line settings
// are in place. Expects a connected socket.
void NetworkStream::negotiate(asio_types::TimePoint deadline)
{
    session.emplace();
    owed = rfc2217::Session::opening();
    sendOwed();

    char bytes[512];
    bool outstanding = false;
    error_code outcome;
    std::size_t count = 0;
    while (!(session->comPortAccepted() && session->lineSet())) {
        if (session->comPortRefused())
            fail(boost::asio::error::operation_not_supported);
        outstanding = true;
        socket.async_read_some(boost::asio::buffer(bytes), [&](const error_code& error, std::size_t n) {
            outstanding = false;
            outcome = error;
            count = n;
        });
        while (outstanding)
            if (loop.run_one_until(deadline) == 0 && outstanding) {
                error_code ignored;
                // Cancelling ends the read but keeps the connection, which may still be used
                // below.
                socket.cancel(ignored);
                while (outstanding && loop.run_one_for(std::chrono::seconds(2)) != 0) {
                }
                if (outstanding)
                    socket.close(ignored);
                // A server that took the option but left a line setting
                // unanswered is used as it is.
                if (session->comPortAccepted() && socket.is_open())
                    return;
                socket.close(ignored);
                throw timeout_exception("open: Timeout expired (no RFC 2217 negotiation)");
            }
        if (outcome)
            fail(outcome);
        // The line's bytes before the first exchange are nobody's reply.
        session->decode(bytes, count);
        // Decoding may have queued answers in the session; they go out before the next read.
        sendOwed();
    }
}

void NetworkStream::open(const NetworkAddress& address, asio_types::TimePoint deadline)
{
    // A reopen must not inherit the last connection's session or send its leftover bytes to the
    // new server.
    session.reset();
    owed.clear();
    connect(address, deadline);
    if (address.protocol == NetworkAddress::Protocol::rfc2217)
        negotiate(deadline);
}

void NetworkStream::close(error_code& error)
{
    owed.clear();
    socket.close(error);
}

void NetworkStream::awaitServerClose(asio_types::TimePoint deadline)
{
    // A server such as ser2net serves one connection per port and answers
    // one that comes while it still holds the last with a text of its own
    // ("Port already in use") and a close: an open right after this close
    // would take that text for the unit's. The end of sending tells the
    // server the connection is over; its own close, an end of file here,
    // says it has let the port go. What comes before it is nobody's reply.
    owed.clear();
    error_code error;
    if (!socket.is_open() || socket.shutdown(tcp::socket::shutdown_send, error))
        return;
    char bytes[512];
    bool outstanding = false;
    error_code outcome;
    // Any error ends the wait, end of file included. The socket is not closed here; that stays
    // with close.
    while (!outcome) {
        outstanding = true;
        socket.async_read_some(boost::asio::buffer(bytes), [&](const error_code& failure, std::size_t) {
            outstanding = false;
            outcome = failure;
        });
        while (outstanding)
            if (loop.run_one_until(deadline) == 0 && outstanding) {
                // A server that keeps its end open is left as it is.
                error_code ignored;
                socket.cancel(ignored);
                while (outstanding && loop.run_one_for(std::chrono::seconds(2)) != 0) {
                }
                if (outstanding)
                    socket.close(ignored);
                return;
            }
    }
}

platform::NativeHandle NetworkStream::nativeHandle()
{
    if (!socket.is_open())
        return platform::invalidHandle();
    return platform::socketAsHandle(socket.native_handle());
}

// Appends the session's new output behind what is already waiting, keeping the order. A write that
// fails or would block sends 0 bytes, so owed stays whole for the next attempt.
void NetworkStream::sendOwed()
{
    if (session && session->hasOutgoing())
        owed += session->takeOutgoing();
    if (owed.empty() || !socket.is_open())
        return;
    error_code error;
    const std::size_t sent = socket.write_some(boost::asio::buffer(owed), error);
    owed.erase(0, sent);
}

// An empty result means data can be sent as it stands. Otherwise the returned string replaces it,
// and the caller takes over the owed bytes at its front: dropping an unsent part would cut a
// command in two.
std::optional<std::string> NetworkStream::wireForm(const std::string& data)
{
    if (!session)
        return std::nullopt;
    if (session->hasOutgoing())
        owed += session->takeOutgoing();
    // 0xFF introduces a Telnet command, so data holding it needs escaping even when nothing is
    // owed.
    if (owed.empty() && data.find('\xFF') == std::string::npos)
        return std::nullopt;
    std::string wire;
    wire.swap(owed);
    wire += rfc2217::Session::escape(data);
    return wire;
}

// A full send buffer is no error: of 100 bytes, 60 may be taken and 60 returned, and the next call
// may return 0 with error clear. The caller offers the rest again.
std::size_t NetworkStream::writeNow(const char* data, std::size_t size, error_code& error)
{
    const std::size_t written = socket.write_some(boost::asio::buffer(data, size), error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again ||
        error == boost::asio::error::interrupted)
        error.clear();
    return written;
}

// Empties the receive buffer and tells whether any of it was line data. Asking for the available
// count first means the read has something to take.
bool NetworkStream::drain()
{
    bool data = false;
    char bytes[4096];
    for (;;) {
        error_code error;
        const std::size_t available = socket.available(error);
        if (error || available == 0)
            return data;
        const std::size_t count = socket.read_some(boost::asio::buffer(bytes), error);
        if (error || count == 0)
            return data;
        // With a session, a chunk holding only protocol bytes leaves kept at 0 and does not count
        // as data.
        const std::size_t kept = session ? session->decode(bytes, count) : count;
        data = data || kept > 0;
    }
}

bool NetworkStream::discardInput(bool alsoServer)
{
    if (!socket.is_open())
        return false;
    const bool dropped = drain();
    // Without alsoServer, the server is asked to purge only if line data was found here, which
    // spares a request when the input was already quiet.
    if (session && (dropped || alsoServer)) {
        owed += rfc2217::Session::purgeRequest(rfc2217::Purge::receive);
        sendOwed();
    }
    return true;
}

bool NetworkStream::purge()
{
    if (!socket.is_open())
        return false;
    drain();
    if (session) {
        owed += rfc2217::Session::purgeRequest(rfc2217::Purge::both);
        sendOwed();
        // True only if the whole request was written. If 4 of 6 bytes went out, 2 stay in owed and
        // this returns false; a later send carries them.
        return owed.empty();
    }
    return true;
}

}  // namespace opm
