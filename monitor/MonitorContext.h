// MonitorContext: all state of one unit, its lock, the command exchange, and
// the one guard through which every member talks to it.
#pragma once

#include "link/SerialLink.h"
#include "monitor/UnitReply.h"
#include "opm/PowerMonitor.h"

#include <mutex>
#include <string>
#include <vector>

namespace opm {

// The unit's prompt, which ends every answer.
extern const char kPrompt[];
// The failure of a reply that does not begin with the echo of its line.
extern const char kNoEchoText[];

// The failures of an answer without the value asked for, of a discard the
// system refused, and of a power reading on a monitor whose model could not
// be read when it opened (its power floor is unknown).
extern const char kNoModelText[];
extern const char kNoRateText[];
extern const char kNoModeText[];
extern const char kNoPolarizationText[];
extern const char kFlushRefusedText[];
extern const char kModelUnknownText[];

// The calling thread's outcome of its last call into the library.
void setCallStatus(CallStatus status) noexcept;
CallStatus currentCallStatus() noexcept;

// A refusal on the host (nothing sent, nothing recorded): `value` with the
// status "refused".
template <class T>
T refuse(T value) noexcept
{
    setCallStatus(CallStatus::refused);
    return value;
}

class MonitorContext {
public:
    explicit MonitorContext(std::string port);

    // One command/reply exchange: discards stale input, writes the command
    // line (the word; a blank and the argument when there is one; CR LF)
    // and returns everything the unit sent before its prompt, beginning
    // with its echo of the line. Failures of the link propagate; a reply
    // that does not begin with the echo (as far as it goes) fails with
    // std::runtime_error kNoEchoText. After an exchange without a reply of
    // its own the next one skips the replies still owed (and discards
    // nothing), and first sends a read-only query when its own line is
    // among them (MonitorContext.cpp tells how it stays in step).
    UnitReply exchange(const std::string& command);
    UnitReply exchangeWithText(const std::string& command, const std::string& text);
    UnitReply exchangeWithChar(const std::string& command, char ch);

    // Runs `body`, the work of one public member, under the unit's lock
    // and hands back its result with the status "ok" (unless the body set
    // another, as refuse() does). Whatever `body` throws takes the failure
    // path (fail()) and gives `failure` with the status "failed". Nothing
    // escapes. Not nested: a body never calls another guarded member.
    template <class T, class F>
    T guarded(T failure, F body) noexcept
    {
        std::unique_lock<std::mutex> hold(unitLock, std::defer_lock);
        try {
            hold.lock();
            setCallStatus(CallStatus::ok);
            return body();
        } catch (...) {
            // Without the lock (it could not be taken) nothing of the unit
            // may be touched.
            if (hold.owns_lock())
                fail();
            setCallStatus(CallStatus::failed);
            return failure;
        }
    }

    // A failure that is no exception of the link: the answer holds no value
    // the member can hand back, or the system refused a discard. `message`
    // becomes the last-error text, as any failure's does, so that a caller
    // who sees the status "failed" also reads why; `discard` says whether the
    // port's pending input and output go too. `failure` comes back with the
    // status "failed".
    template <class T>
    T failWithout(T failure, const char* message, bool discard = true) noexcept
    {
        recordFailure(message);
        if (discard)
            purge();
        setCallStatus(CallStatus::failed);
        return failure;
    }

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

    // Serialises the calls on this unit: every object that shares the
    // context shares it. Calls on different units take different locks
    // and run in parallel.
    std::mutex unitLock;

    SerialLink link;
    std::string portName;
    // Written once, by the constructor, before any other object or thread
    // can see the context; read without the lock.
    std::string modelText;
    std::string lastError;

private:
    UnitReply transact(const std::string& line);
    // The first reply that begins with the whole of `line`, the last owed
    // line, within one time limit; replies to earlier owed lines before it
    // are skipped, any other fails with kNoEchoText.
    std::string replyTo(const std::string& line);
    // Sends a read-only query that is not owed and reads its reply: every
    // owed line has then been answered or dropped.
    void resynchronise();
    bool isOwed(const std::string& line) const;

    // The lines sent since the unit was last in step whose replies have not
    // been read, oldest first; all distinct. Empty: in step.
    std::vector<std::string> owed;
};

// A member called on an object without a context (its construction ran
// out of memory): `failure` with the status "failed".
template <class T>
T withoutContext(T failure) noexcept
{
    setCallStatus(CallStatus::failed);
    return failure;
}

// The local time to the second, as 2016-Mar-07 09:05:03.
std::string localTimeStamp();

}  // namespace opm
