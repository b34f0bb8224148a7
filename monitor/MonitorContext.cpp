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

// Staying in step with the unit.
//
// The unit answers every line it takes in the order the lines came, each
// answer beginning with the echo of its line; it may also drop a line
// unanswered. After an exchange that got no reply of its own (a time-out, a
// reply that did not echo its line, a failed read or write), the reply of
// that line may still come, at any time: the monitor is out of step, and
// `owed` lists the lines sent since it was last in step, oldest first. Two
// lines that read the same (two "rdpwr") have replies that cannot be told
// apart, so a reply is taken as the answer to a line only when no earlier
// line that reads the same may still be answered:
//
// - In step, the line goes out and its reply is read as it comes; a reply
//   that does not begin with the echo of the line fails the call
//   (kNoEchoText), and the line is then owed.
// - Out of step, with a line that is not owed, the line goes out and every
//   reply that begins with the whole echo of an owed line is skipped, all
//   within the read's one time limit. Its own reply comes behind every owed
//   one, so the first reply with its echo is its own: in step again. A
//   reply that echoes neither fails the call (kNoEchoText), as in step: the
//   unit answers garbage, and the call says so at once. Input is not
//   discarded first while out of step, so that a late reply whose head has
//   already come is read whole and recognised.
// - Out of step, with a line that is owed (the same reading asked again),
//   the monitor first resynchronises: it sends a read-only query whose line
//   is not owed (kResyncQueries), skipping as above, within a time limit of
//   its own; once the query's reply is in, every earlier line has been
//   answered or dropped, and the line goes out in step with its own limit.
//
// So a reply that came once too late is skipped by the next call, which
// gives its own reading; a unit that dropped the timed-out line costs one
// short query; and a unit whose every reply comes after the limit makes
// every call fail with a time-out and never hands a reply to the wrong
// call. A skipped reply echoing an owed line also shows that every line
// before it has been answered or dropped: they leave the list. Should every
// query be owed (a unit silent through that many calls), the oldest owed
// lines are taken as dropped: their replies would be many seconds late.
namespace {

const char* const kResyncQueries[] = {"rdrev\r\n", "rdbatt\r\n", "rdrate\r\n", "rdmmode\r\n",
                                      "rdpol\r\n", "rdlambda\r\n", "rdpwr\r\n", "rdinfo\r\n"};

bool beginsWith(const std::string& reply, const std::string& line)
{
    return reply.size() >= line.size() && reply.compare(0, line.size(), line) == 0;
}

}  // namespace

bool MonitorContext::isOwed(const std::string& line) const
{
    return std::find(owed.begin(), owed.end(), line) != owed.end();
}

std::string MonitorContext::replyTo(const std::string& line)
{
    const asio_types::TimePoint deadline = link.deadlineFromNow();
    for (;;) {
        std::string reply = link.readUntil(kPrompt, deadline);
        if (beginsWith(reply, line))
            return reply;
        // Owed lines are distinct, and the last is `line` itself.
        const auto answered = std::find_if(owed.begin(), owed.end() - 1,
                                           [&](const std::string& sent) { return beginsWith(reply, sent); });
        if (answered == owed.end() - 1)
            throw std::runtime_error(kNoEchoText);
        owed.erase(owed.begin(), answered + 1);
    }
}

void MonitorContext::resynchronise()
{
    const char* query = nullptr;
    while (!query) {
        for (const char* candidate : kResyncQueries)
            if (!isOwed(candidate)) {
                query = candidate;
                break;
            }
        if (!query)
            owed.erase(owed.begin());
    }
    const std::string line = query;
    owed.push_back(line);
    trace::exchange(portName, line, link, [&] {
        link.write(line);
        return replyTo(line);
    });
    owed.clear();
}

UnitReply MonitorContext::transact(const std::string& line)
{
    // In step, input the unit sent unasked goes first.
    if (owed.empty())
        link.discardInput();
    if (isOwed(line))
        resynchronise();
    if (!owed.empty()) {
        owed.push_back(line);
        UnitReply reply{trace::exchange(portName, line, link,
                                        [&] {
                                            link.write(line);
                                            return replyTo(line);
                                        }),
                        line.size()};
        owed.clear();
        return reply;
    }

    // In step: the line is owed only when its exchange fails.
    try {
        UnitReply reply{trace::exchange(portName, line, link,
                                        [&] {
                                            link.write(line);
                                            return link.readUntil(kPrompt);
                                        }),
                        line.size()};
        if (!echoes(reply.text, line))
            throw std::runtime_error(kNoEchoText);
        return reply;
    } catch (...) {
        owed.push_back(line);
        throw;
    }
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
    return link.purge();
}

void MonitorContext::fail() noexcept
{
    captureFailure();
    purge();
}

}  // namespace opm
