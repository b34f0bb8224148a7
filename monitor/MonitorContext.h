// MonitorContext: all state of one unit, its lock, the command exchange, and
// the one guard through which every member talks to it.
#pragma once

#include "link/SerialLink.h"
#include "monitor/ResultBuffer.h"
#include "monitor/StepKeeper.h"
#include "monitor/TurnLock.h"
#include "monitor/UnitReply.h"
#include "opm/PowerMonitor.h"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace opm {

// The unit's prompt, which ends every answer.
extern const char kPrompt[];
// The failure of a reply that does not begin with the echo of its line.
extern const char kNoEchoText[];

// The failure of a call that waited for its turn behind an exchange that
// timed out: it sends nothing into a unit that did not answer.
extern const char kUnansweredBeforeText[];

// The failures of an answer without the value asked for, of a discard the
// system refused, and of a power reading on a monitor whose model could not
// be read when it opened (its power floor is unknown).
extern const char kNoModelText[];
extern const char kNoRateText[];
extern const char kNoModeText[];
extern const char kNoPolarizationText[];
extern const char kFlushRefusedText[];
extern const char kModelUnknownText[];

// The calling thread's outcome of its last call into the library: its
// status and, for a failure, its kind. setCallStatus() of any status but
// "failed" clears the kind; of "failed" it sets the kind "other".
void setCallStatus(CallStatus status) noexcept;
void setCallFailure(FailureKind kind) noexcept;
CallStatus currentCallStatus() noexcept;
FailureKind currentFailureKind() noexcept;

// A refusal on the host (nothing sent, nothing recorded): `value` with the
// status "refused".
template <class T>
T refuse(T value) noexcept
{
    setCallStatus(CallStatus::refused);
    return value;
}

// The failure of opening the port: the link's system error, kept whole (its
// code and its text), but known to come from the open, where the system's
// code tells a missing, busy or forbidden port from a file that is none.
class open_error : public std::runtime_error {
public:
    open_error(const boost::system::error_code& error, const char* what)
        : std::runtime_error(what), code(error)
    {
    }
    boost::system::error_code code;
};

// The failure of a call queued behind an exchange that timed out
// (kUnansweredBeforeText): nothing was sent. A time-out.
class unanswered_before : public timeout_exception {
public:
    using timeout_exception::timeout_exception;
};

// The kind of the failure being handled. Call only inside a catch block.
//   timeout_exception                     timeout
//   out_of_step                           portLost (the port was closed)
//   open_error                            by the system's code (link/Platform)
//   any other system error of the link    portLost (a read, write, cancel
//                                         or the loop itself failed)
//   std::out_of_range                     badReply (too short for its field)
//   any other std::runtime_error          badReply (no echo, no value, past
//                                         the bound without the prompt)
//   anything else (std::bad_alloc, ...)   other
FailureKind kindOfCurrentFailure() noexcept;

class MonitorContext;

// The port-keyed functions' way to a monitor's context.
struct ContextAccess {
    static MonitorContext* of(const PowerMonitor& monitor) noexcept { return monitor.context.get(); }
};

class MonitorContext {
public:
    explicit MonitorContext(std::string port);

    // One command/reply exchange: writes the command line (the word; a
    // blank and the argument when there is one; CR LF) and returns its own
    // reply, everything the unit sent before the prompt, beginning with the
    // whole echo of the line. The whole call, a probe included, ends within
    // one time limit of the link. Failures of the link propagate; a reply
    // that begins with no echo fails with std::runtime_error kNoEchoText; a
    // unit too far out of step with out_of_step (the port closed); a call
    // that waited for its turn behind an exchange that timed out with
    // unanswered_before, sending nothing. StepKeeper.h tells how the
    // exchange stays in step.
    UnitReply exchange(const std::string& command);
    // Sends the line of `command` ahead of its exchange (StepKeeper.h), when
    // the unit's lock is free at once and the port open and in step; not
    // while the wire is traced, whose lines go in the order of the calls.
    // Sets no status and records nothing: a line that could not go out ahead
    // is written by its exchange, which tells any failure.
    bool sendAhead(const std::string& command) noexcept;
    UnitReply exchangeWithText(const std::string& command, const std::string& text);
    UnitReply exchangeWithChar(const std::string& command, char ch);

    // Runs `body`, the work of one public member that talks to the unit,
    // under the unit's lock (taken in the order the calls came) and hands
    // back its result with the status "ok" (unless the body set another, as
    // refuse() does). Whatever `body` throws takes the failure path (fail())
    // and gives `failure` with the status "failed" and the kind of what was
    // thrown. The outcome becomes the port's (settle()). Nothing escapes.
    // Not nested: a body never calls another guarded member.
    //
    // A call that finds, once it has its turn, that an exchange timed out
    // while it waited (unansweredExchanges moved) sends nothing: its
    // exchange fails at once (unanswered_before). Calls behind a unit that
    // answers, however slowly, keep their turn.
    template <class T, class F>
    T guarded(T failure, F body) noexcept
    {
        std::unique_lock<TurnLock> hold(unitLock, std::defer_lock);
        const std::uint64_t unansweredBefore = unansweredExchanges.load(std::memory_order_relaxed);
        try {
            hold.lock();
            setCallStatus(CallStatus::ok);
            queuedBehindTimeout = unansweredExchanges.load(std::memory_order_relaxed) != unansweredBefore;
            underGuard = true;
            T result = body();
            endCall();
            settle();
            return result;
        } catch (...) {
            // Without the lock (it could not be taken) nothing of the unit
            // may be touched.
            if (!hold.owns_lock()) {
                setCallFailure(FailureKind::other);
                return failure;
            }
            const FailureKind kind = kindOfCurrentFailure();
            // A call that sent nothing has nothing of its own to discard,
            // while a late reply may be coming in.
            if (sentNothing)
                captureFailure();
            else
                fail();
            setCallFailure(kind);
            endCall();
            settle();
            return failure;
        }
    }

    // A failure that is no exception of the link: the answer holds no value
    // the member can hand back, or the system refused a discard. `message`
    // becomes the last-error text, as any failure's does, so that a caller
    // who sees the status "failed" also reads why; `discard` says whether the
    // port's pending input and output go too (only under the unit's lock).
    // `failure` comes back with the status "failed" and `kind`.
    template <class T>
    T failWithout(T failure, const char* message, bool discard = true,
                  FailureKind kind = FailureKind::badReply) noexcept
    {
        recordFailure(message);
        if (discard)
            purge();
        setCallFailure(kind);
        return failure;
    }

    // A refusal on the host, before the unit's lock: `value`, status
    // "refused", and the port's outcome.
    template <class T>
    T refuseOnHost(T value) noexcept
    {
        setCallStatus(CallStatus::refused);
        noteOutcome();
        return value;
    }

    // Whether the model could not be read when the port opened ("error"):
    // what the unit supports is unknown, which is no missing capability.
    bool modelUnknown() const noexcept { return modelText == kErrorText; }

    // A member that needs the model on a monitor whose model is unknown:
    // `failure`, recorded as kModelUnknownText, kind modelUnknown, nothing
    // sent, without the unit's lock.
    template <class T>
    T failModelUnknown(T failure) noexcept
    {
        recordFailure(kModelUnknownText);
        setCallFailure(FailureKind::modelUnknown);
        noteOutcome();
        return failure;
    }

    // Makes the calling thread's outcome the port's (what getPortStatus()
    // and getPortFailureKind() report), and notes whether the port is open.
    // Under the unit's lock.
    void settle() noexcept
    {
        portOpen.store(link.isOpen(), std::memory_order_relaxed);
        noteOutcome();
    }

    // The time limit of the link's later operations. Under the unit's lock.
    void setTimeLimit(asio_types::Duration limit) { link.setTimeLimit(limit); }

    // Makes the calling thread's outcome the port's; any thread, any time.
    void noteOutcome() noexcept;

    // The status and kind of the last call on this unit that noted its
    // outcome.
    CallStatus portStatus() const noexcept;
    FailureKind portFailureKind() const noexcept;

    // Whether the port was open when the last call on it ended: read
    // without the unit's lock.
    bool isPortOpen() const noexcept { return portOpen.load(std::memory_order_relaxed); }

    // A copy of the last-error text, without the unit's lock.
    std::string lastErrorText() const;
    // The same without its time stamp: the cause alone, as a record of a
    // long run carries it (the record has a time of its own).
    std::string lastCauseText() const;

    // Records `message` as the last-error text, with its time stamp.
    void recordFailure(const char* message) noexcept;

    // Records the failure being handled as the last-error text: the local
    // time stamp, a blank and the message. Call only inside a catch block.
    void captureFailure() noexcept;

    // Discards the port's pending input and output. False when refused
    // (for example on a closed port).
    bool purge() noexcept;

    // The standard failure path of an operation: capture, then purge.
    // Call only inside a catch block.
    void fail() noexcept;

    // Serialises the calls on this unit that talk to it, first come first
    // served: every object that shares the context shares it. Calls on
    // different units take different locks and run in parallel. Calls that
    // send nothing never take it.
    TurnLock unitLock;

    SerialLink link;
    std::string portName;

    // Under the unit's lock, by open(): the port opened (it starts in step
    // with the unit), or the open failed with the system's `code` and the
    // text `what`. A call on a port
    // that never opened fails with why its last open failed (open_error,
    // "port never opened: " and the open's text) rather than with a write's
    // failure on the closed port.
    void portOpened();
    void openFailed(const boost::system::error_code& code, const char* what);
    // Written once, by the constructor, before any other object or thread
    // can see the context; read without the lock.
    std::string modelText;
    // Guarded by stateLock, not by the unit's lock, so that it can be read
    // while an exchange runs.
    std::string lastError;
    std::size_t causeAt = 0;  // where the cause begins in lastError, behind the stamp
    mutable std::mutex stateLock;

private:
    UnitReply transact(const std::string& line);
    // The end of a guarded call: the trace of its exchange, with the call's
    // outcome.
    void endCall() noexcept
    {
        underGuard = false;
        sentNothing = false;
        if (tracePending)
            traceOutcome();
    }
    void traceOutcome() noexcept;

    // The wire trace of the step keeper's lines. The reply of a guarded
    // call's own line is traced when the call ends, with its outcome.
    class Tracer final : public StepObserver {
    public:
        explicit Tracer(MonitorContext& context) : context_(context) {}
        void sent(const std::string& line) override;
        void received(const std::string& line, const std::string& received, bool own,
                      const char* failure) override;

    private:
        MonitorContext& context_;
        std::chrono::steady_clock::time_point start_;
    };

    Tracer tracer{*this};
    // Keeps the exchange in step with the unit, calling the link directly.
    SerialStepKeeper steps{link};

    bool everOpened = false;
    bool openFailure = false;
    boost::system::error_code neverOpenedCode;
    std::string neverOpenedText;
    // The reply of the call's own line, until the call ends.
    bool tracePending = false;
    std::string pendingReply;
    std::chrono::steady_clock::duration pendingElapsed{};

    // Under the unit's lock: whether the call under way runs in the guard,
    // waited for its turn behind an exchange that timed out, failed without
    // sending anything.
    bool underGuard = false;
    bool queuedBehindTimeout = false;
    bool sentNothing = false;
    // Counts the exchanges that timed out; written under the unit's lock,
    // read by a call before it takes its turn.
    std::atomic<std::uint64_t> unansweredExchanges{0};

    // Open or closed, as the last call under the unit's lock left the link.
    std::atomic<bool> portOpen{false};
    // The last call's status and kind, packed so that they are read as one.
    std::atomic<std::uint32_t> outcome{0};
};

// A member called on an object without a context (its construction ran
// out of memory): `failure` with the status "failed".
template <class T>
T withoutContext(T failure) noexcept
{
    setCallFailure(FailureKind::other);
    return failure;
}

// The local time to the second, as 2016-Mar-07 09:05:03.
std::string localTimeStamp();

}  // namespace opm
