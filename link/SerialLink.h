// SerialLink: one serial port with fixed line settings, whole-line writes and
// reads up to a delimiter under a time limit.
//
// Timeout strategy. Each link owns a private event loop that runs only inside
// readUntil, on the caller's thread. readUntil starts an asynchronous
// read-until on the port, sets the read's deadline two seconds out, and runs
// the loop one completion at a time until the read has succeeded, failed or
// the deadline has passed. The caller's thread sleeps in the loop meanwhile:
// no polling, no per-byte timer.
//
// The deadline is kept lazily. The timer is armed only when no wait is
// outstanding on it; a wait that an earlier read left behind ends no later
// than the new read's deadline (the clock is steady and the limit fixed), and
// its handler compares the time with the deadline of the read under way:
// reached, the read has timed out; not yet, it arms the timer for that
// deadline. So a run of quick exchanges touches the timer once in two
// seconds, not once per exchange, and no handler can report a time-out for
// a read whose own two seconds have not passed. The read's completion
// carries the generation of its call and is ignored by any other.
//
// A success leaves the wait outstanding. Before readUntil raises a time-out
// or failure, the link is quiesced: the read and the wait still outstanding
// are cancelled through the error_code overloads, and the loop runs until
// both have completed, so no read of one call can run inside the next one,
// writing into the buffer while that call's own read runs. The loop stops
// when it runs out of work and is restarted then.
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
#pragma once

#include "link/Platform.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace opm {

// The Boost.Asio types of the link, named once.
namespace asio_types {
using EventLoop = boost::asio::io_service;
using Timer = boost::asio::steady_timer;
using Port = boost::asio::serial_port;
using Duration = Timer::duration;
using TimePoint = Timer::time_point;
}  // namespace asio_types

// Raised by readUntil when the delimiter did not arrive in time.
class timeout_exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
    // options set so far) or "close".
    void open(const std::string& portName);
    bool isOpen() const;
    // Closes the port; raises system_error "close" when the system reports a
    // failure (the port counts as closed anyway). Nothing on a closed port.
    void close();
    // Sends every byte of `data`; raises system_error "write".
    void write(const std::string& data);
    // The bytes before the first `delimiter`, counted from the head of the
    // read buffer. Raises timeout_exception "Timeout expired", system_error
    // "Error while reading: " and the system's message for the read's error
    // ("End of file" for a hang-up), std::runtime_error "Error while
    // reading: " and a statement that the reply passed the bound without
    // the delimiter, or system_error "cancel".
    std::string readUntil(const std::string& delimiter);
    // The port's handle, or the platform's invalid handle while closed.
    platform::NativeHandle nativeHandle();
    // Drops what waits in the read buffer and in the system's input queue.
    void discardInput();

    // Bytes held in the read buffer, not yet returned.
    std::size_t buffered() const { return readBuffer.size(); }

private:
    enum class ReadState : std::int32_t { pending = 0, succeeded = 1, failed = 2, timedOut = 3 };

    void runOne();
    void quiesce();
    void armDeadline();

    asio_types::EventLoop eventLoop;
    asio_types::Port port;
    asio_types::Timer deadline;
    asio_types::Duration timeout;
    boost::asio::streambuf readBuffer;
    ReadState readState = ReadState::pending;
    // Why the read under way failed, when it did.
    boost::system::error_code readError;
    std::uint32_t matchLength = 0;
    std::string pendingDelimiter;

    // When the read under way runs out of time.
    asio_types::TimePoint readDeadline;

    std::uint64_t generation = 0;
    bool readOutstanding = false;
    bool waitOutstanding = false;
};

}  // namespace opm
