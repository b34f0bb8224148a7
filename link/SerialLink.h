// SerialLink: one serial port with fixed line settings, whole-line writes and
// reads up to a delimiter, each under a time limit.
//
// Timeout strategy. Each link owns a private event loop that runs only inside
// its own calls, on the caller's thread. write hands the port what it takes
// at once (the port is non-blocking: nearly always the whole line, in one
// system call) and starts an asynchronous write of any rest; readUntil starts
// an asynchronous read-until on the port. Each notes
// the moment the time limit out (two seconds unless set; or takes the one its
// caller gives) and runs the
// loop one completion at a time, each run bounded by that moment
// (run_one_until), until the operation has succeeded or failed or the moment
// has passed. The caller's thread sleeps in the system's wait for events
// meanwhile (epoll on Linux, the completion port on Windows), whose own time
// limit is the deadline: no polling, no per-byte timer, and no timer object
// at all.
//
// Why no timer object: on Windows the first timer of an event loop starts a
// thread of Asio's own that drives its timers. A library unloaded with
// monitors still open destroys them while the loader lock is held, and
// joining that thread there deadlocks. Without a timer there is no such
// thread on either system, and nothing to arm, cancel or wait out.
//
// Before readUntil raises a time-out or failure, the link is quiesced: the
// read still outstanding is cancelled through the error_code overload, and
// the loop runs until its aborted completion has been delivered, so no read
// of one call can run inside the next one, writing into the buffer while
// that call's own read runs. The read's completion also carries the
// generation of its call and is ignored by any other.
//
// No wait without an end. A write that the port has not taken within two
// seconds (a line held by flow control, a driver that stopped draining)
// closes the port and raises timeout_exception "write: Timeout expired
// (port closed)": part of the line may be out, and the rest may still go at
// any time, so the port is not used again until the caller opens it anew;
// later calls fail at once on the closed port. Quiescing is bounded the same
// way: an operation whose cancelled completion has not come within two
// seconds closes the port (which ends every operation on it) and raises
// timeout_exception "cancel: Timeout expired (port closed)". The line being
// written lives in the link (writeBuffer), so a completion delivered later
// never touches the caller's memory.
//
// The loop holds a work guard for the life of the link. Without it the loop
// would stop each time a read completed with nothing else outstanding, and
// stopping wakes the system's wait: a needless system call per exchange and
// a restart before the next one.
//
// The deadline runs on the steady clock: a step of the system's wall clock
// (by hand or by time synchronisation) neither stretches nor shortens it.
// The loop takes no locks of its own (Asio's "unsafe" concurrency hint): like
// every other part of the link it is driven by one thread at a time.
//
// Bytes that arrived behind the delimiter, or before a failed read ended,
// stay in the read buffer and lead the next readUntil; discardInput() throws
// them away. The read buffer is bounded (kMaxBuffered): a peer that streams
// without ever sending the delimiter ends the read as a failure, and the
// buffer is emptied then.
//
// On Linux an open port is also locked with flock, so a second link (in
// this process or another) cannot talk to the same unit at the same time.
//
// A port name that is a network address (link/PortName.h) opens a TCP
// connection instead (link/NetworkStream.h), raw for socket:// and with the
// telnet COM-PORT option for rfc2217://, on the same loop and under the
// same limits: the open (name, connection, negotiation) within the time
// limit, writes and reads as above. A refused connection or a name that
// does not resolve fails the open like a missing port; a connection that
// drops fails the read or write under way like a port that has gone. The
// discard of input and the purge act on the connection: what waits at the
// socket goes, and an RFC 2217 server is asked to drop what it holds too
// (PURGE-DATA). A network port takes no lock: the server decides who may
// connect.
#pragma once

#include "link/Platform.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/streambuf.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace opm {

// The Boost.Asio types of the link, named once.
namespace asio_types {
using EventLoop = boost::asio::io_context;
using Port = boost::asio::serial_port;
using Socket = boost::asio::ip::tcp::socket;
using WorkGuard = boost::asio::executor_work_guard<EventLoop::executor_type>;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;
}  // namespace asio_types

// Raised by readUntil when the delimiter did not arrive in time ("Timeout
// expired"), and by write and the quiescing of an operation that did not end
// in time (the port is then closed).
class timeout_exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NetworkStream;

class SerialLink {
public:
    // The most the read buffer holds before a read counts as failed.
    static constexpr std::size_t kMaxBuffered = 64 * 1024;

    SerialLink();
    ~SerialLink();
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    // Closes the port when open, then opens `portName` with 57600 baud, no
    // parity, 8 data bits, no flow control, one stop bit. Raises
    // system_error "open" or "set_option" (the port stays open with the
    // options set so far) or "close". A network address (rfc2217://HOST:PORT,
    // socket://HOST:PORT) connects within the time limit; a name of another
    // scheme ("http://...") or with a bad port raises system_error "open"
    // with invalid_argument. Besides, timeout_exception "open: Timeout
    // expired (...)" when the name, the connection or the negotiation did
    // not end in time.
    void open(const std::string& portName);
    bool isOpen() const;
    // Closes the port; raises system_error "close" when the system reports a
    // failure (the port counts as closed anyway). Nothing on a closed port.
    void close();
    // Sends every byte of `data` within the time limit. Raises system_error
    // "write", or timeout_exception "write: Timeout expired (port closed)"
    // when the port has not taken every byte in time; the port is closed
    // then.
    void write(const std::string& data);
    // The same, with the time limit ending at `deadline`: a caller that
    // sends more than one line holds them all to one limit.
    void write(const std::string& data, asio_types::TimePoint deadline);
    // The bytes before the first `delimiter`, counted from the head of the
    // read buffer. Raises timeout_exception "Timeout expired", system_error
    // "Error while reading: " and the system's message for the read's error
    // ("End of file" for a hang-up), std::runtime_error "Error while
    // reading: " and a statement that the reply passed the bound without
    // the delimiter, system_error "cancel", or timeout_exception "cancel:
    // Timeout expired (port closed)" when the cancelled read did not end in
    // time.
    std::string readUntil(const std::string& delimiter);
    // The same, with the time limit ending at `deadline` rather than the
    // time limit from now: a caller that skips replies holds them all to
    // one limit.
    std::string readUntil(const std::string& delimiter, asio_types::TimePoint deadline);
    // The same when the read buffer or the port's input queue holds the
    // delimiter already, read without waiting and without the loop (the
    // reply to a line sent ahead is mostly in by the time it is read);
    // otherwise nothing, and what was read of it stays buffered for the
    // next read. A network port's bytes are its stream's: nothing.
    std::optional<std::string> readIfIn(const std::string& delimiter);
    // The moment the time limit of an operation starting now ends.
    asio_types::TimePoint deadlineFromNow() const { return asio_types::Clock::now() + timeout; }
    // The time limit of every later operation: the read's, the write's and
    // the quiescing's (two seconds until set).
    void setTimeLimit(asio_types::Duration limit) { timeout = limit; }
    // The port's handle (a network port's socket), or the platform's
    // invalid handle while closed.
    platform::NativeHandle nativeHandle();
    // True while the open port is a network connection.
    bool isNetwork() const;
    // Drops what waits in the read buffer and in the system's input queue.
    void discardInput();
    // Drops what waits in the port's input and output queues: for a
    // network port what waits at the socket, and for RFC 2217 the server's
    // buffers too (PURGE-DATA). False when the port is closed or refuses.
    bool purge();

    // Bytes held in the read buffer, not yet returned.
    std::size_t buffered() const { return readBuffer.size(); }
    // A copy of those bytes: after a failed read, what did arrive of the
    // reply. Reading them changes nothing; they still lead the next read.
    std::string bufferedBytes() const;

private:
    // Starts the read-until on whichever port is open.
    template <typename Handler>
    void startRead(Handler&& handler);
    void cancelPort(boost::system::error_code& error);
    void closePort(boost::system::error_code& error);

    enum class ReadState : std::int32_t { pending = 0, succeeded = 1, failed = 2, timedOut = 3 };

    // Runs the loop until `outstanding` is false, cancelling after every
    // completion, for at most the time limit; past it the port is closed
    // and timeout_exception "<what>: Timeout expired (port closed)" raised.
    void quiesce(const bool& outstanding, const char* what);
    // The last resort of a wait past its bound: closes the port, delivers
    // the completions that the close ends, and raises timeout_exception
    // "<what>: Timeout expired (port closed)".
    [[noreturn]] void abandon(const bool& outstanding, const char* what);

    asio_types::EventLoop eventLoop;
    asio_types::WorkGuard keepRunning;
    asio_types::Port port;
    // The connection while the port is a network address, else empty.
    std::unique_ptr<NetworkStream> network;
    asio_types::Duration timeout;
    boost::asio::streambuf readBuffer;
    ReadState readState = ReadState::pending;
    // Why the read under way failed, when it did.
    boost::system::error_code readError;
    std::uint32_t matchLength = 0;
    std::string pendingDelimiter;

    std::uint64_t generation = 0;
    bool readOutstanding = false;

    // The line of the write under way, and the outcome of that write.
    std::string writeBuffer;
    std::uint64_t writeGeneration = 0;
    bool writeOutstanding = false;
    boost::system::error_code writeError;
};

}  // namespace opm
