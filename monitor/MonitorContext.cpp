#include "monitor/MonitorContext.h"

#include "monitor/Trace.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace opm {

const char kPrompt[] = "\r\nOK>";
const char kNoEchoText[] = "Reply does not echo the command";
const char kNoModelText[] = "Reply holds no model";
const char kNoRateText[] = "Reply holds no sample-rate code";
const char kNoModeText[] = "Reply holds no mode";
const char kNoPolarizationText[] = "Reply holds no polarization";
const char kFlushRefusedText[] = "flush: the queues were not discarded (port closed or gone)";
const char kModelUnknownText[] = "Model unknown (not read when the port opened): no power floor to read against";

namespace {

// Per thread, like errno: one thread's calls never change what another
// reads back.
thread_local CallStatus callStatusOfThread = CallStatus::ok;
thread_local FailureKind failureKindOfThread = FailureKind::none;

std::uint32_t packed(CallStatus status, FailureKind kind)
{
    return static_cast<std::uint32_t>(status) | static_cast<std::uint32_t>(kind) << 8;
}

// The unit echoes every command line before its answer, so a reply that
// does not begin with the line just sent belongs to something else: the
// tail of an answer that came too late for an earlier read (it arrived
// after this command's line went out), the echo of another command, or
// noise. Its bytes are never taken for this command's answer. A reply that
// ends inside the echo must agree with it as far as it goes; the operation
// then fails on the short reply by itself.
bool echoes(const std::string& reply, const std::string& line)
{
    const std::size_t n = std::min(reply.size(), line.size());
    return reply.compare(0, n, line, 0, n) == 0;
}

}  // namespace

void setCallStatus(CallStatus status) noexcept
{
    callStatusOfThread = status;
    failureKindOfThread = status == CallStatus::failed ? FailureKind::other : FailureKind::none;
}

void setCallFailure(FailureKind kind) noexcept
{
    callStatusOfThread = CallStatus::failed;
    failureKindOfThread = kind == FailureKind::none ? FailureKind::other : kind;
}

CallStatus currentCallStatus() noexcept
{
    return callStatusOfThread;
}

FailureKind currentFailureKind() noexcept
{
    return failureKindOfThread;
}

FailureKind kindOfCurrentFailure() noexcept
{
    try {
        throw;
    } catch (const timeout_exception&) {
        return FailureKind::timeout;
    } catch (const open_error& failure) {
        return platform::kindOfOpenFailure(failure.code);
    } catch (const boost::system::system_error&) {
        return FailureKind::portLost;
    } catch (const std::out_of_range&) {
        return FailureKind::badReply;
    } catch (const std::system_error&) {
        // A lock or a thread of the standard library, not the line.
        return FailureKind::other;
    } catch (const std::runtime_error&) {
        return FailureKind::badReply;
    } catch (...) {
        return FailureKind::other;
    }
}

void MonitorContext::noteOutcome() noexcept
{
    outcome.store(packed(callStatusOfThread, failureKindOfThread), std::memory_order_relaxed);
}

CallStatus MonitorContext::portStatus() const noexcept
{
    return static_cast<CallStatus>(outcome.load(std::memory_order_relaxed) & 0xff);
}

FailureKind MonitorContext::portFailureKind() const noexcept
{
    return static_cast<FailureKind>(outcome.load(std::memory_order_relaxed) >> 8);
}

std::string MonitorContext::lastErrorText() const
{
    const std::lock_guard<std::mutex> hold(stateLock);
    return lastError;
}

MonitorContext::MonitorContext(std::string port) : portName(std::move(port)) {}

UnitReply MonitorContext::transact(const std::string& line)
{
    // An answer that came too late for an earlier read, or anything else
    // the unit sent unasked, would otherwise be taken as this command's
    // reply, and every later reply would be one behind.
    link.discardInput();
    UnitReply reply{trace::exchange(portName, line, [&] {
                        link.write(line);
                        return link.readUntil(kPrompt);
                    }),
                    line.size()};
    if (!echoes(reply.text, line))
        throw std::runtime_error(kNoEchoText);
    return reply;
}

UnitReply MonitorContext::exchange(const std::string& command)
{
    return transact(command + "\r\n");
}

UnitReply MonitorContext::exchangeWithText(const std::string& command, const std::string& text)
{
    return transact(command + ' ' + text + "\r\n");
}

UnitReply MonitorContext::exchangeWithChar(const std::string& command, char ch)
{
    return transact(command + ' ' + ch + "\r\n");
}

std::string localTimeStamp()
{
    return boost::posix_time::to_simple_string(boost::posix_time::second_clock::local_time());
}

void MonitorContext::captureFailure() noexcept
{
    try {
        std::string text = localTimeStamp();
        try {
            throw;
        } catch (const std::exception& failure) {
            text += ' ';
            text += failure.what();
        } catch (...) {
            text += " unknown exception occurred.";
        }
        const std::lock_guard<std::mutex> hold(stateLock);
        lastError.swap(text);
    } catch (...) {
        // Out of memory or no clock: the previous text stays.
    }
}

void MonitorContext::recordFailure(const char* message) noexcept
{
    try {
        throw std::runtime_error(message);
    } catch (...) {
        captureFailure();
    }
}

bool MonitorContext::purge() noexcept
{
    return platform::purge(link.nativeHandle());
}

void MonitorContext::fail() noexcept
{
    captureFailure();
    purge();
}

}  // namespace opm
