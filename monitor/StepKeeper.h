// StepKeeper: keeps a monitor in step with its unit, so that a reply is only
// ever taken as the answer of its own line.
//
// The unit answers the lines it takes in the order they came, each answer
// beginning with the echo of its line (the line exactly as sent, CR LF
// included) and ending with the prompt; it may also drop a line unanswered,
// answer late, cut an answer off, or send a prompt of its own. After an
// exchange that got no reply of its own (a time-out, a reply without the
// line's echo, a failed read or a write that timed out; a line whose write
// the system refused never reached the unit) the reply of that line may still
// come, at any time: the monitor is out of step, and `owed` lists the lines
// sent since it was last in step, oldest first, all distinct. Two lines that
// read the same (two "rdpwr") have replies that cannot be told apart, so
//
//   a reply is taken as a line's own only when it begins with the whole
//   echo of that line and no earlier line of the same text may still be
//   answered.
//
// The rules that keep that:
//
// - In step, input the unit sent unasked is discarded; then the line goes
//   out and replies are read until its own, all by one deadline. Out of
//   step, nothing is discarded first, so that a late reply whose head has
//   already come is read whole and recognised.
// - A reply that begins with the whole echo of the line is its own: in step
//   again (every earlier line has been answered or dropped, since the unit
//   answers in order).
// - A reply that begins with the whole echo of an owed line is skipped; it
//   shows every line before that one answered or dropped, so they leave the
//   list with it. Inside such a reply, the echo of the line just sent starts
//   that line's reply: the unit cut the owed reply off and went on to the
//   next line (a reply cut off for good costs its own call only).
// - A reply that ends inside an echo, agreeing with it as far as it goes
//   (a bare prompt, an echo cut short, a stray second prompt), is no line's
//   reply: it is skipped, and a whole reply behind it within the limit is
//   the line's own. When none comes, the last such reply of the line is
//   handed back at the limit (the caller fails on it; a setting, whose
//   reply is never read, takes it as it is), and the line stays owed, so
//   that a whole reply coming later is skipped by the next call rather than
//   taken for that call's own.
// - Any other reply fails the call at once (kNoEchoText): the unit answered
//   garbage. The line is owed.
// - When the line is owed itself (the same reading asked again), a probe
//   goes first: a read-only query whose line is not owed (kProbes), read by
//   the same rules; its reply proves every earlier line answered or dropped,
//   and the line then goes out in step (a probe whose reply only ends inside
//   its echo proves nothing: the call times out). The probe and the line
//   share the call's one deadline.
// - A line may go out ahead of its exchange (sendAhead), in step only: the
//   discard and the write happen then, and the next exchange, when it is
//   of that line, reads the reply without writing it again (mostly already
//   in, so read without waiting); an exchange of any other line first
//   counts it owed, so that its reply is skipped as a late one.
// - When every probe is owed (a unit silent through that many calls), no
//   line can be sent whose reply could be told from a late one: the port is
//   given up (closed), the list is emptied, and the call fails with
//   out_of_step, "unit out of step: N replies outstanding; port closed" (a
//   lost port: the caller opens it anew). A port opened anew starts in step
//   (restart()): the open and the first exchange discard what waits. (What
//   a unit still holds back across that reopen and sends later is beyond
//   what the monitor can tell apart from new replies of the same text; the
//   reopen is the caller's, as after a hang-up.)
//
// So a reply that came once too late is skipped by the next call, which
// gives its own reading; a unit that dropped a line costs one short probe;
// a unit whose every reply comes after the limit makes every call fail with
// a time-out, and after eight of them the port is closed, and never hands a
// reply to the wrong call.
#pragma once

#include "link/SerialLink.h"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace opm {

// The failure of a call whose unit is so far out of step that no line can
// be told from a late reply: the port has been closed. A lost port.
class out_of_step : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the step keeper needs of a link: the link's write and read-until by
// a deadline, the discard of waiting input, and closing the port. A
// monitor's step keeper drives SerialLink itself; this interface is for a
// link of another kind (the table test's scripted unit).
class ReplyLink {
public:
    virtual void write(const std::string& line, asio_types::TimePoint deadline) = 0;
    virtual std::string readUntil(const std::string& delimiter, asio_types::TimePoint deadline) = 0;
    // What readUntil() gives when it is in already, without waiting; else
    // nothing.
    virtual std::optional<std::string> readIfIn(const std::string&) { return std::nullopt; }
    virtual void discardInput() = 0;
    virtual void close() = 0;

protected:
    ~ReplyLink() = default;
};

// What the step keeper tells of each line it sends (the wire trace): the
// line as it goes out, and everything read for it (the replies it skipped
// and its own, each with its prompt) with the outcome.
class StepObserver {
public:
    virtual void sent(const std::string& line) = 0;
    // `own` is false for a probe. `failure` is null when the line got its
    // reply. After a failure, `received` ends with the bytes the link holds.
    virtual void received(const std::string& line, const std::string& received, bool own,
                          const char* failure) = 0;

protected:
    ~StepObserver() = default;
};

// The read-only queries sent as probes, in the order they are tried.
inline constexpr const char* const kStepProbes[] = {"rdrev\r\n", "rdbatt\r\n", "rdrate\r\n", "rdmmode\r\n",
                                                   "rdpol\r\n", "rdlambda\r\n", "rdpwr\r\n", "rdinfo\r\n"};

// `Link` is the link type itself, so that an exchange in step calls the
// link directly: SerialLink for a monitor, ReplyLink (virtual) for a
// scripted one. Both are instantiated in StepKeeper.cpp.
template <class Link>
class BasicStepKeeper {
public:
    // The read-only queries sent as probes, in the order they are tried.
    static constexpr const char* const* kProbes = kStepProbes;
    static constexpr std::size_t kProbeCount = sizeof kStepProbes / sizeof kStepProbes[0];

    explicit BasicStepKeeper(Link& link) : link_(link) {}

    // Writes `line` (ending in CR LF) and returns its own reply, the text
    // before the prompt beginning with the whole echo (or, at `deadline`,
    // one ending inside it: the line stays owed), with a probe first when
    // the line is owed; all by `deadline`. Failures of the link
    // propagate (the line is then owed); a reply that begins with no echo
    // fails with std::runtime_error kNoEchoText; no safe probe left, with
    // out_of_step (the port closed).
    std::string exchange(const std::string& line, asio_types::TimePoint deadline,
                         StepObserver* observer = nullptr);

    // Sends `line` ahead of the exchange that will ask it, so that its
    // reply is on the way meanwhile: in step and with no line sent ahead
    // already, the discard and the write happen now (by `deadline`), and
    // the next exchange, when it is of the same line, reads that reply
    // without writing the line again (by its own deadline). The next
    // exchange of any other line first counts the line sent ahead as owed,
    // so that its reply is skipped as a late one. True when the line went
    // out; nothing fails.
    bool sendAhead(const std::string& line, asio_types::TimePoint deadline) noexcept;

    // The port was opened anew: in step.
    void restart()
    {
        owed_.clear();
        ahead_.clear();
    }

    bool inStep() const { return owed_.empty(); }
    // The lines whose replies may still come, oldest first.
    const std::vector<std::string>& owed() const { return owed_; }

private:
    // Sends `line` and reads until its own reply.
    // `written`: the line went out ahead.
    std::string send(const std::string& line, asio_types::TimePoint deadline, StepObserver* observer,
                     bool own, bool written = false);
    // Reads until the reply of `line`; every reply read goes to `received`
    // too, when given (for the observer).
    // `ahead`: the line went ahead, so its reply may be in already.
    std::string replyTo(const std::string& line, asio_types::TimePoint deadline, std::string* received,
                        bool ahead);
    bool isOwed(const std::string& line) const;

    Link& link_;
    std::vector<std::string> owed_;
    std::string ahead_;  // the line sent ahead, if any (empty: none)
};

extern template class BasicStepKeeper<ReplyLink>;
extern template class BasicStepKeeper<SerialLink>;

// The step keeper of a scripted link (the table test).
using StepKeeper = BasicStepKeeper<ReplyLink>;
// The step keeper of a monitor.
using SerialStepKeeper = BasicStepKeeper<SerialLink>;

}  // namespace opm
