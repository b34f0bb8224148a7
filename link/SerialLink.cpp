#include "link/SerialLink.h"

#include "link/NetworkStream.h"
#include "link/PortName.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace opm {

namespace {

using boost::system::error_code;
using boost::system::system_error;

[[noreturn]] void raise(const error_code& error, const char* what)
{
    throw system_error(error, what);
}

// The read-until's search for the delimiter. The read buffer's bytes are
// one piece of memory, so the search runs over them as a string rather than
// byte by byte through the buffer's iterators. Not found, it resumes where
// the delimiter could still begin: in the last bytes, which may hold its
// head.
class DelimiterMatch {
public:
    using iterator = boost::asio::buffers_iterator<boost::asio::streambuf::const_buffers_type>;
    // (result_type makes it a match condition for asio's read_until.)
    using result_type = std::pair<iterator, bool>;

    explicit DelimiterMatch(const std::string& delimiter) : delimiter_(&delimiter) {}

    result_type operator()(iterator begin, iterator end) const
    {
        const std::size_t size = static_cast<std::size_t>(end - begin);
        if (size == 0)
            return {begin, false};
        const std::string_view text(&*begin, size);
        const std::size_t at = text.find(*delimiter_);
        if (at != std::string_view::npos)
            return {begin + static_cast<std::ptrdiff_t>(at + delimiter_->size()), true};
        const std::size_t head = std::min(size, delimiter_->size() - 1);
        return {end - static_cast<std::ptrdiff_t>(head), false};
    }

private:
    // The link's pendingDelimiter, which outlives every read.
    const std::string* delimiter_;
};

}  // namespace

// Every call on a link runs under its unit's lock (the monitor context's),
// so its loop needs no locking of its own.
SerialLink::SerialLink()
    : eventLoop(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE),
      keepRunning(eventLoop.get_executor()),
      port(eventLoop),
      timeout(std::chrono::seconds(2)),
      readBuffer(kMaxBuffered)
{
}

SerialLink::~SerialLink() = default;

void SerialLink::open(const std::string& portName)
{
    if (isOpen())
        close();

    if (looksLikeUrl(portName)) {
        const std::optional<NetworkAddress> address = parseNetworkPortName(portName);
        if (!address)
            raise(boost::asio::error::invalid_argument, "open");
        if (!network)
            network = std::make_unique<NetworkStream>(eventLoop);
        network->open(*address, deadlineFromNow());
        return;
    }
    network.reset();

    error_code error;
    port.open(platform::deviceToOpen(portName), error);
    if (error)
        raise(error, "open");
    if (!platform::lockExclusive(port.native_handle(), error) ||
        !platform::setNonBlocking(port.native_handle(), error)) {
        error_code ignored;
        port.close(ignored);
        raise(error, "open");
    }

    using Port = asio_types::Port;
    if (port.set_option(Port::baud_rate(57600), error))
        raise(error, "set_option");
    if (port.set_option(Port::parity(Port::parity::none), error))
        raise(error, "set_option");
    if (port.set_option(Port::character_size(8), error))
        raise(error, "set_option");
    if (port.set_option(Port::flow_control(Port::flow_control::none), error))
        raise(error, "set_option");
    if (port.set_option(Port::stop_bits(Port::stop_bits::one), error))
        raise(error, "set_option");
    platform::requestLowLatency(port.native_handle());  // a port without the mode is fine as it is
}

bool SerialLink::isOpen() const
{
    return network ? network->isOpen() : port.is_open();
}

bool SerialLink::isNetwork() const
{
    return network && network->isOpen();
}

void SerialLink::close()
{
    if (!isOpen())
        return;
    if (network)
        network->awaitServerClose(deadlineFromNow());
    error_code error;
    closePort(error);
    if (error)
        raise(error, "close");
}

void SerialLink::cancelPort(error_code& error)
{
    if (network)
        network->cancel(error);
    else
        port.cancel(error);
}

void SerialLink::closePort(error_code& error)
{
    if (network)
        network->close(error);
    else
        port.close(error);
}

template <typename Handler>
void SerialLink::startRead(Handler&& handler)
{
    if (network)
        boost::asio::async_read_until(*network, readBuffer, DelimiterMatch(pendingDelimiter),
                                      std::forward<Handler>(handler));
    else
        boost::asio::async_read_until(port, readBuffer, DelimiterMatch(pendingDelimiter),
                                      std::forward<Handler>(handler));
}

void SerialLink::write(const std::string& data)
{
    write(data, deadlineFromNow());
}

void SerialLink::write(const std::string& data, asio_types::TimePoint writeDeadline)
{
    // Nearly always the port takes the whole line at once: one system call,
    // nothing for the loop to run. What it does not take goes out through
    // the loop, under the deadline.
    // On an RFC 2217 connection the wire form differs: 0xFF doubled,
    // answers owed to the server ahead.
    std::optional<std::string> wire;
    if (network)
        wire = network->wireForm(data);
    const std::string& bytes = wire ? *wire : data;
    error_code error;
    const std::size_t written = network ? network->writeNow(bytes.data(), bytes.size(), error)
                                        : platform::writeNow(port.native_handle(), bytes.data(), bytes.size(), error);
    if (error)
        raise(error, "write");
    if (written == bytes.size())
        return;

    // The rest is the link's own: a completion that comes after this call
    // has given up touches only the link.
    writeBuffer.assign(bytes, written, std::string::npos);
    const std::uint64_t current = ++writeGeneration;
    writeError.clear();
    const auto finished = [this, current](const error_code& error, std::size_t) {
        if (current != writeGeneration)
            return;
        writeOutstanding = false;
        writeError = error;
    };
    if (network)
        boost::asio::async_write(network->lowerLayer(), boost::asio::buffer(writeBuffer), finished);
    else
        boost::asio::async_write(port, boost::asio::buffer(writeBuffer), finished);
    writeOutstanding = true;

    try {
        while (writeOutstanding)
            if (eventLoop.run_one_until(writeDeadline) == 0 && writeOutstanding)
                abandon(writeOutstanding, "write");
    } catch (const timeout_exception&) {
        throw;
    } catch (...) {
        // The loop itself failed: the write must not run on into a later
        // call.
        quiesce(writeOutstanding, "write");
        throw;
    }
    if (writeError)
        raise(writeError, "write");
}

platform::NativeHandle SerialLink::nativeHandle()
{
    return network ? network->nativeHandle() : port.native_handle();
}

bool SerialLink::purge()
{
    return network ? network->purge() : platform::purge(port.native_handle());
}

std::string SerialLink::bufferedBytes() const
{
    const auto data = readBuffer.data();
    return std::string(boost::asio::buffers_begin(data), boost::asio::buffers_end(data));
}

void SerialLink::discardInput()
{
    const bool held = readBuffer.size() > 0;
    readBuffer.consume(readBuffer.size());
    if (network)
        network->discardInput(held);
    else if (port.is_open())
        platform::discardInputQueue(port.native_handle());
}

void SerialLink::quiesce(const bool& outstanding, const char* what)
{
    // The read-until is a chain of reads. A cancel reaches only the piece
    // in flight, and on Windows not even that once its bytes are in: the
    // piece completes normally and the chain starts the next one. So the
    // cancel is repeated after every completion until the chain has ended;
    // otherwise a peer that keeps sending holds the caller here until the
    // buffer is full. A failure of the loop itself is raised as system_error
    // with the system's message alone.
    const asio_types::TimePoint quiesceDeadline = deadlineFromNow();
    error_code ignored;
    while (outstanding) {
        cancelPort(ignored);
        if (eventLoop.run_one_until(quiesceDeadline) == 0 && outstanding)
            abandon(outstanding, what);
    }
}

void SerialLink::abandon(const bool& outstanding, const char* what)
{
    // The last resort. What waits in the output queue goes first: closing
    // a terminal whose output is held can wait for it to drain. Closing
    // ends every operation on the port; their aborted completions are
    // delivered here, so none runs inside a later call.
    error_code ignored;
    cancelPort(ignored);
    if (!network && port.is_open())
        platform::purge(port.native_handle());
    closePort(ignored);
    const asio_types::TimePoint drainDeadline = deadlineFromNow();
    while (outstanding && eventLoop.run_one_until(drainDeadline) != 0) {
    }
    throw timeout_exception(std::string(what) + ": Timeout expired (port closed)");
}

std::optional<std::string> SerialLink::readIfIn(const std::string& delimiter)
{
    if (network || !port.is_open() || delimiter.empty())
        return std::nullopt;
    std::size_t from = 0;
    for (;;) {
        const auto data = readBuffer.data();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        const std::size_t at = text.find(delimiter, from);
        if (at != std::string_view::npos) {
            std::string result(text.substr(0, at));
            readBuffer.consume(at + delimiter.size());
            return result;
        }
        // Not found: it may begin in the last bytes.
        from = text.size() >= delimiter.size() ? text.size() - delimiter.size() + 1 : 0;
        if (readBuffer.size() >= kMaxBuffered)
            return std::nullopt;
        const std::size_t room = std::min<std::size_t>(512, kMaxBuffered - readBuffer.size());
        const auto space = readBuffer.prepare(room);
        const std::size_t got = platform::readNow(port.native_handle(), static_cast<char*>(space.data()), room);
        if (got == 0)
            return std::nullopt;
        readBuffer.commit(got);
    }
}

std::string SerialLink::readUntil(const std::string& delimiter)
{
    return readUntil(delimiter, deadlineFromNow());
}

std::string SerialLink::readUntil(const std::string& delimiter, asio_types::TimePoint readDeadline)
{
    pendingDelimiter = delimiter;
    const std::uint64_t current = ++generation;

    startRead(
        [this, current](const error_code& error, std::size_t count) {
            if (current != generation)
                return;
            readOutstanding = false;
            if (!error) {
                readState = ReadState::succeeded;
                matchLength = static_cast<std::uint32_t>(count);
            } else if (error != boost::asio::error::operation_aborted) {
                readState = ReadState::failed;
                readError = error;
            }
        });
    readOutstanding = true;

    readState = ReadState::pending;
    readError.clear();
    matchLength = 0;

    try {
        // The loop never runs out of work (keepRunning), so zero completions
        // run means the deadline has passed.
        while (readState == ReadState::pending)
            if (eventLoop.run_one_until(readDeadline) == 0 && readState == ReadState::pending)
                readState = ReadState::timedOut;
    } catch (...) {
        readState = ReadState::failed;
        quiesce(readOutstanding, "cancel");
        throw;
    }

    // The outcome is decided; the completion delivered while quiescing only
    // clears its outstanding mark. A success has nothing outstanding.
    const ReadState outcome = readState;
    const std::uint32_t length = matchLength;
    error_code cancelError;
    if (outcome != ReadState::succeeded) {
        cancelPort(cancelError);
        quiesce(readOutstanding, "cancel");
    }

    switch (outcome) {
    case ReadState::succeeded: {
        const std::size_t n = length - delimiter.size();
        const auto begin = boost::asio::buffers_begin(readBuffer.data());
        std::string result(begin, begin + static_cast<std::ptrdiff_t>(n));
        readBuffer.consume(length);
        return result;
    }
    case ReadState::failed:
        // A full buffer without the delimiter would fail every later read
        // at once: it goes.
        if (readBuffer.size() >= kMaxBuffered)
            readBuffer.consume(readBuffer.size());
        if (cancelError)
            raise(cancelError, "cancel");
        static_assert(kMaxBuffered == 64 * 1024, "the text names the bound");
        // The bounded buffer ends the read with "not found", which would
        // say nothing to a reader of the last error.
        if (readError == boost::asio::error::not_found)
            throw std::runtime_error("Error while reading: the reply passed 64 KiB without a prompt");
        raise(readError, "Error while reading");
    default:
        if (cancelError)
            raise(cancelError, "cancel");
        throw timeout_exception("Timeout expired");
    }
}

}  // namespace opm
