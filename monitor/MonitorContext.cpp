/*
 * Runs one command line against a unit and keeps what became of it. The exchange functions build
 * the line and pass it to transact(), which refuses at once or hands it to the step keeper and
 * counts time-outs. A failure is classified while its exception is still in flight, stored as text
 * under stateLock, and followed by a purge. Status and kind live first in the calling thread, and
 * noteOutcome() then copies them to the context for other threads to read.
 */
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
const char kUnansweredBeforeText[] = "not sent: the unit did not answer the call before it (Timeout expired)";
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
    // The status takes the low 8 bits and the kind those above, so status 1 with kind 2 gives 1 +
    // 512 = 513. A status above 255 would spill into the kind.
    return static_cast<std::uint32_t>(status) | static_cast<std::uint32_t>(kind) << 8;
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
    // Keeps the rule that a failed status comes with a kind other than none.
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
    // Rethrows to sort by type, and the order of the handlers matters: open_error and
    // std::system_error derive from std::runtime_error, so behind that handler they would come out
    // as badReply. unanswered_before counts as a time-out through its base.
    try {
        throw;
    } catch (const timeout_exception&) {
        return FailureKind::timeout;
    } catch (const out_of_step&) {
        return FailureKind::portLost;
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

std::string MonitorContext::lastCauseText() const
{
    const std::lock_guard<std::mutex> hold(stateLock);
    // substr() throws when its start lies past the end, hence the clamp. Before the first failure
    // the text is empty and the offset 0, which gives an empty cause.
    return lastError.substr(std::min(causeAt, lastError.size()));
}

MonitorContext::MonitorContext(std::string port) : portName(std::move(port)) {}

void MonitorContext::portOpened()
{
    // Stays set after a close, so a later call on the closed port meets the link's own failure and
    // not an old open failure.
    everOpened = true;
    steps.restart();
}

void MonitorContext::openFailed(const boost::system::error_code& code, const char* what)
{
    if (everOpened)
        return;
    try {
        neverOpenedText = what;
        neverOpenedCode = code;
        // Set last: if copying the text throws on the first failed open, transact() does not use
        // the incomplete record.
        openFailure = true;
    } catch (...) {
        // Without memory the write's own failure tells.
    }
}

void MonitorContext::Tracer::sent(const std::string& line)
{
    if (!trace::enabled())
        return;
    trace::sent(context_.portName, line);
    start_ = std::chrono::steady_clock::now();
}

void MonitorContext::Tracer::received(const std::string&, const std::string& received, bool own,
                                      const char* failure)
{
    if (!trace::enabled())
        return;
    try {
        const auto elapsed = std::chrono::steady_clock::now() - start_;
        // What did arrive of a failed reply the link holds for the next read.
        const std::string bytes = failure ? received + context_.link.bufferedBytes() : received;
        // A probe's reply, or one outside guarded(), is traced at once, as no endCall() is due to
        // write it with the outcome.
        if (own && context_.underGuard) {
            // The call's outcome decides: the reply may be its own and still
            // hold no value.
            context_.pendingReply = bytes;
            context_.pendingElapsed = elapsed;
            context_.tracePending = true;
            return;
        }
        trace::received(context_.portName, bytes, elapsed, failure ? std::string("failed: ") + failure : "ok");
    } catch (...) {
        // A trace that cannot be written never changes the exchange.
    }
}

void MonitorContext::traceOutcome() noexcept
{
    // Cleared before the work, so a trace that throws is not tried again for a later call.
    tracePending = false;
    try {
        std::string outcome = "ok";
        if (currentCallStatus() == CallStatus::failed) {
            // The message of the failure just recorded, behind its time stamp.
            const std::string text = lastErrorText();
            // Drops the 20 characters of the stamp and the blank: "2016-Mar-07 09:05:03 Timeout
            // expired" becomes "failed: Timeout expired".
            outcome = "failed: " + (text.size() > 21 ? text.substr(21) : text);
        }
        trace::received(portName, pendingReply, pendingElapsed, outcome);
    } catch (...) {
    }
}

UnitReply MonitorContext::transact(const std::string& line)
{
    if (queuedBehindTimeout) {
        queuedBehindTimeout = false;
        // Tells guarded() to record the failure without purging, since a late reply to the earlier
        // line may be arriving.
        sentNothing = true;
        throw unanswered_before(kUnansweredBeforeText);
    }
    if (!everOpened && openFailure && !link.isOpen()) {
        sentNothing = true;
        throw open_error(neverOpenedCode, ("port never opened: " + neverOpenedText).c_str());
    }
    try {
        // The line's length, CR LF included, goes along because the reply begins with the echo. A
        // reply cut short can be shorter than that length.
        return UnitReply{steps.exchange(line, link.deadlineFromNow(), trace::enabled() ? &tracer : nullptr),
                         line.size()};
    } catch (const timeout_exception&) {
        // Counted while the unit's lock is held, so a waiting call that read 4 before its turn now
        // finds 5 and sends nothing, while a call arriving later reads 5 and goes ahead. The
        // refusals above are thrown outside this try and do not count.
        unansweredExchanges.fetch_add(1, std::memory_order_relaxed);
        throw;
    }
}

UnitReply MonitorContext::exchange(const std::string& command)
{
    return transact(command + "\r\n");
}

bool MonitorContext::sendAhead(const std::string& command) noexcept
{
    if (trace::enabled())
        return false;
    std::unique_lock<TurnLock> hold(unitLock, std::try_to_lock);
    // The link is looked at only once the lock is owned.
    if (!hold.owns_lock() || !link.isOpen())
        return false;
    try {
        // The line must match byte for byte what the exchange builds later. If it differs, the
        // step keeper counts it as still owed a reply and writes the new line as well.
        return steps.sendAhead(command + "\r\n", link.deadlineFromNow());
    } catch (...) {
        return false;  // no memory for the line
    }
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
        // The cause starts behind the stamp and one blank: 20 + 1 = 21.
        const std::size_t cause = text.size() + 1;
        try {
            // With no exception being handled, this rethrow would end the program.
            throw;
        } catch (const std::exception& failure) {
            text += ' ';
            text += failure.what();
        } catch (...) {
            text += " unknown exception occurred.";
        }
        // The text is complete before the lock is taken, and swap() cannot throw, so the text and
        // its offset change together.
        const std::lock_guard<std::mutex> hold(stateLock);
        lastError.swap(text);
        causeAt = cause;
    } catch (...) {
        // Out of memory or no clock: the previous text stays.
    }
}

void MonitorContext::recordFailure(const char* message) noexcept
{
    try {
        // Thrown just to give captureFailure() an exception to read its message from.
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
    // The result is dropped: a refused discard does not replace the failure just recorded.
    purge();
}

}  // namespace opm
