// Staying in step, against a scripted unit: each row a unit that misbehaves
// in its own way and a sequence of calls with the outcome each must have:
// its own answer or a failure of a given kind, never another line's answer.
//
// The fake link stands for the line and the unit together. Time is counted
// in writes: the unit queues a reply for each line it receives, and a reply
// is on the line now, a moment later (within the same call's limit, once
// the host has read all that came before it), after some more lines have
// arrived, or never. Replies leave in the order of their lines. A read that
// finds no prompt and nothing more coming within its call has reached its
// limit. The pty tests (line_faults_test) show the same through the real
// link.
#include "monitor/MonitorContext.h"
#include "monitor/StepKeeper.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using opm::FailureKind;
using opm::StepKeeper;
using opm::asio_types::TimePoint;

const std::string kPrompt = opm::kPrompt;

// When a queued reply reaches the line.
struct When {
    enum Kind { now, soon, afterLines, never } kind = now;
    int lines = 0;  // afterLines: once this many more lines have come
};
const When kNow{When::now};
const When kSoon{When::soon};
const When kNever{When::never};
When afterLines(int n) { return When{When::afterLines, n}; }

class FakeUnit;

// How the unit treats the lines it receives: `queue` the reply of `line`
// (the `number`-th line, from 1, probes counted) as it likes.
using Script = std::function<void(FakeUnit& unit, const std::string& line, int number)>;

class FakeUnit final : public opm::ReplyLink {
public:
    explicit FakeUnit(Script script) : script_(std::move(script)) {}

    // The call under way, which the answers name so that any value handed
    // back tells whose it is.
    int call = 0;

    // The standard reply of `line`: its echo, an answer naming the line's
    // word and the call, the prompt.
    std::string replyOf(const std::string& line) const { return line + answerOf(line, call) + kPrompt; }
    static std::string answerOf(const std::string& line, int call)
    {
        return line.substr(0, line.size() - 2) + "#" + std::to_string(call);
    }

    void queue(std::string bytes, When when) { queue_.push_back(Queued{std::move(bytes), when}); }

    void write(const std::string& line, TimePoint deadline) override
    {
        deadlines.insert(deadline);
        if (closed)
            throw boost::system::system_error(boost::asio::error::bad_descriptor, "write");
        lines.push_back(line);
        for (Queued& held : queue_)
            if (held.when.kind == When::afterLines)
                --held.when.lines;
        script_(*this, line, static_cast<int>(lines.size()));
        release(false);
    }

    std::string readUntil(const std::string& delimiter, TimePoint deadline) override
    {
        deadlines.insert(deadline);
        for (;;) {
            const std::size_t at = input_.find(delimiter);
            if (at != std::string::npos) {
                std::string reply = input_.substr(0, at);
                input_.erase(0, at + delimiter.size());
                return reply;
            }
            if (!release(true))
                throw opm::timeout_exception("Timeout expired");
        }
    }

    // Only what is on the line already: the host does not wait.
    std::optional<std::string> readIfIn(const std::string& delimiter) override
    {
        ++readsWithoutWaiting;
        const std::size_t at = input_.find(delimiter);
        if (at == std::string::npos)
            return std::nullopt;
        std::string reply = input_.substr(0, at);
        input_.erase(0, at + delimiter.size());
        return reply;
    }

    void discardInput() override { input_.clear(); }
    void close() override { closed = true; }

    std::vector<std::string> lines;
    std::set<TimePoint> deadlines;
    int readsWithoutWaiting = 0;
    bool closed = false;

private:
    struct Queued {
        std::string bytes;
        When when;
    };

    // Puts the replies that are due on the line, in order; `waiting`: the
    // host waits for more, so the next reply coming a moment later comes.
    // Whether anything came.
    bool release(bool waiting)
    {
        bool came = false;
        while (!queue_.empty()) {
            Queued& head = queue_.front();
            const bool due = head.when.kind == When::now || head.when.kind == When::never ||
                             (head.when.kind == When::afterLines && head.when.lines <= 0) ||
                             (head.when.kind == When::soon && waiting && !came);
            if (!due)
                break;
            if (head.when.kind != When::never) {
                input_ += head.bytes;
                came = true;
            }
            queue_.pop_front();
        }
        return came;
    }

    Script script_;
    std::deque<Queued> queue_;
    std::string input_;
};

// ---- The rows ---------------------------------------------------------------

// What a call must give: its own answer, or a failure of this kind.
enum class Outcome { own, timeout, badReply, portLost };

const char* nameOf(Outcome outcome)
{
    switch (outcome) {
    case Outcome::own: return "own";
    case Outcome::timeout: return "timeout";
    case Outcome::badReply: return "badReply";
    case Outcome::portLost: return "portLost";
    }
    return "?";
}

struct Call {
    std::string line;  // without CR LF
    Outcome outcome;
    std::string ahead = {};  // a line sent ahead before the call, if any
};

struct Row {
    const char* name;
    Script unit;
    std::vector<Call> calls;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Every line answered at once, but the first (line number 1) as `first`.
Script firstLine(std::function<void(FakeUnit&, const std::string&)> first)
{
    return [first](FakeUnit& unit, const std::string& line, int number) {
        if (number == 1)
            first(unit, line);
        else
            unit.queue(unit.replyOf(line), kNow);
    };
}

// Every line's reply held until line `released` has come; later lines
// answered at once.
Script heldUntilLine(int released)
{
    return [released](FakeUnit& unit, const std::string& line, int number) {
        unit.queue(unit.replyOf(line), number < released ? afterLines(released - number) : kNow);
    };
}

std::vector<Call> readings(std::vector<Outcome> outcomes, const std::string& line = "rdpwr")
{
    std::vector<Call> calls;
    for (Outcome outcome : outcomes)
        calls.push_back(Call{line, outcome});
    return calls;
}

constexpr Outcome own = Outcome::own, timeout = Outcome::timeout, badReply = Outcome::badReply,
                  portLost = Outcome::portLost;

const std::vector<Row> kRows = {
    {"InStep", heldUntilLine(0), readings({own, own, own})},
    // The first reply comes with the next line: the next call skips it.
    {"LateByOneCall",
     firstLine([](FakeUnit& u, const std::string& l) { u.queue(u.replyOf(l), afterLines(1)); }),
     readings({timeout, own, own})},
    {"LateByOneCallOtherLineNext",
     firstLine([](FakeUnit& u, const std::string& l) { u.queue(u.replyOf(l), afterLines(1)); }),
     {{"rdpwr", timeout}, {"rdlambda", own}, {"rdpwr", own}}},
    // Held for three more lines, and every reply behind it with it.
    {"LateBySeveralCalls",
     firstLine([](FakeUnit& u, const std::string& l) { u.queue(u.replyOf(l), afterLines(3)); }),
     {{"rdpwr", timeout}, {"rdlambda", timeout}, {"rdpwr", timeout}, {"rdpwr", own}, {"rdlambda", own}}},
    {"Dropped", firstLine([](FakeUnit& u, const std::string& l) { u.queue(u.replyOf(l), kNever); }),
     readings({timeout, own, own})},
    // The echo and part of the answer, never the rest: the next call reads
    // its own reply behind the fragment.
    {"CutOffForGood", firstLine([](FakeUnit& u, const std::string& l) { u.queue(l + "-12", kNow); }),
     readings({timeout, own, own})},
    {"CutOffForGoodOtherLineNext", firstLine([](FakeUnit& u, const std::string& l) { u.queue(l + "-12", kNow); }),
     {{"rdpwr", timeout}, {"rdlambda", own}, {"rdpwr", own}}},
    // A bare prompt, and the real reply a moment later: the prompt is no
    // reply, the real one is the call's own.
    {"BarePromptBeforeTheReply",
     firstLine([](FakeUnit& u, const std::string& l) {
         u.queue(kPrompt, kNow);
         u.queue(u.replyOf(l), kSoon);
     }),
     readings({own, own, own})},
    // The real reply only after the limit: the call fails on the prompt,
    // and the reply is never taken for the next call's.
    {"BarePromptReplyWithTheNextLine",
     firstLine([](FakeUnit& u, const std::string& l) {
         u.queue(kPrompt, kNow);
         u.queue(u.replyOf(l), afterLines(1));
     }),
     readings({badReply, own, own})},
    {"EchoCutShortBeforeTheReply",
     firstLine([](FakeUnit& u, const std::string& l) {
         u.queue(l.substr(0, l.size() - 1) + kPrompt, kNow);
         u.queue(u.replyOf(l), kSoon);
     }),
     {{"rdpwr", own}, {"rdpwr", own}, {"rdlambda", own}}},
    {"EchoCutShortReplyAfterTheLimit",
     firstLine([](FakeUnit& u, const std::string& l) {
         u.queue(l.substr(0, l.size() - 1) + kPrompt, kNow);
         u.queue(u.replyOf(l), afterLines(1));
     }),
     {{"rdpwr", badReply}, {"rdpwr", own}, {"rdlambda", own}}},
    // A setting's reply is not read: a bare prompt passes at the limit, and
    // its late reply is skipped by the next call.
    {"SettingAnsweredWithABarePrompt",
     firstLine([](FakeUnit& u, const std::string& l) {
         u.queue(kPrompt, kNow);
         u.queue(u.replyOf(l), afterLines(1));
     }),
     {{"stlambda 1550", own}, {"stlambda 1550", own}, {"rdpwr", own}}},
    // The first reply late, together with the second.
    {"TwoRepliesAtOnce",
     firstLine([](FakeUnit& u, const std::string& l) { u.queue(u.replyOf(l), afterLines(1)); }),
     {{"rdpwr", timeout}, {"rdpwr", own}, {"rdlambda", own}}},
    // Every reply held until the fifth line, then all in order.
    {"HeldForFourCallsThenReleasedInOrder", heldUntilLine(5),
     readings({timeout, timeout, timeout, timeout, own, own})},
    // Held through every probe: no line can be told from a late reply, so
    // the port is given up, before anything is sent.
    {"HeldPastEveryProbe", heldUntilLine(20),
     readings({timeout, timeout, timeout, timeout, timeout, timeout, timeout, timeout, portLost, portLost})},
    {"AnsweringGarbage",
     firstLine([](FakeUnit& u, const std::string&) { u.queue("\xff garbage" + kPrompt, kNow); }),
     readings({badReply, own, own})},
    {"AnsweringGarbageEveryTime",
     [](FakeUnit& u, const std::string&, int) { u.queue("\xff garbage" + kPrompt, kNow); },
     readings({badReply, badReply, badReply})},
    {"AnsweringAnotherLine",
     firstLine([](FakeUnit& u, const std::string&) { u.queue(u.replyOf("rdbatt\r\n"), kNow); }),
     readings({badReply, own, own})},
    // Lines sent ahead of their calls: the reply is the call's own, also
    // when it comes late; a call of another line skips it.
    {"SentAhead", heldUntilLine(0), {{"rdpwr", own, "rdpwr"}, {"rdpwr", own, "rdpwr"}, {"rdlambda", own}}},
    {"SentAheadAnsweredLate",
     firstLine([](FakeUnit& u, const std::string& l) { u.queue(u.replyOf(l), kSoon); }),
     {{"rdpwr", own, "rdpwr"}, {"rdpwr", own, "rdpwr"}}},
    {"SentAheadAnotherLineAsked", heldUntilLine(0),
     {{"rdlambda", own, "rdpwr"}, {"rdpwr", own, "rdpwr"}, {"rdpwr", own}}},
    {"SentAheadAnotherLineAskedReplyLate",
     firstLine([](FakeUnit& u, const std::string& l) { u.queue(u.replyOf(l), afterLines(1)); }),
     {{"rdlambda", own, "rdpwr"}, {"rdpwr", own}}},
    // Out of step nothing goes ahead: the call probes and sends as ever.
    {"SentAheadWhileOutOfStep",
     firstLine([](FakeUnit& u, const std::string& l) { u.queue(u.replyOf(l), kNever); }),
     {{"rdpwr", timeout}, {"rdpwr", own, "rdpwr"}, {"rdpwr", own, "rdpwr"}}},
    {"SentAheadNeverAnswered",
     firstLine([](FakeUnit& u, const std::string& l) { u.queue(u.replyOf(l), kNever); }),
     {{"rdpwr", timeout, "rdpwr"}, {"rdpwr", own, "rdpwr"}, {"rdpwr", own}}},
    // Each reply followed by a stray prompt that comes with the next line.
    {"TwoPrompts",
     [](FakeUnit& u, const std::string& l, int) {
         u.queue(u.replyOf(l), kNow);
         u.queue(kPrompt, afterLines(1));
     },
     readings({own, own, own, own, own})},
};

class StepKeeperTable : public ::testing::TestWithParam<Row> {};

TEST_P(StepKeeperTable, EachCallGetsItsOwnAnswerOrFails)
{
    const Row& row = GetParam();
    FakeUnit unit(row.unit);
    StepKeeper keeper(unit);
    for (std::size_t i = 0; i < row.calls.size(); ++i) {
        const Call& call = row.calls[i];
        unit.call = static_cast<int>(i) + 1;
        unit.deadlines.clear();
        const std::string line = call.line + "\r\n";
        const TimePoint deadline = opm::asio_types::Clock::now() + std::chrono::seconds(2);
        if (!call.ahead.empty())
            keeper.sendAhead(call.ahead + "\r\n", deadline);
        Outcome outcome = Outcome::own;
        std::string answer;
        try {
            const std::string reply = keeper.exchange(line, deadline);
            // A reply cut short inside its echo fails a query's field read;
            // a setting's reply is not read.
            if (reply.size() >= line.size())
                answer = reply.substr(line.size());
            else if (line.compare(0, 2, "st") == 0)
                answer = FakeUnit::answerOf(line, unit.call);
            else
                outcome = Outcome::badReply;
        } catch (...) {
            switch (opm::kindOfCurrentFailure()) {
            case FailureKind::timeout: outcome = Outcome::timeout; break;
            case FailureKind::badReply: outcome = Outcome::badReply; break;
            case FailureKind::portLost: outcome = Outcome::portLost; break;
            default: FAIL() << "call " << i + 1 << ": another kind of failure";
            }
        }
        EXPECT_EQ(nameOf(outcome), std::string(nameOf(call.outcome))) << "call " << i + 1 << " " << call.line;
        // A value is always the call's own.
        if (outcome == Outcome::own)
            EXPECT_EQ(answer, FakeUnit::answerOf(line, unit.call)) << "call " << i + 1;
        // The probe and the line within one limit.
        EXPECT_LE(unit.deadlines.size(), 1u) << "call " << i + 1;
        if (!unit.deadlines.empty())
            EXPECT_EQ(*unit.deadlines.begin(), deadline) << "call " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Units, StepKeeperTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A line sent ahead in step goes out once, with the discard before it, and
// its exchange reads the reply without waiting when it is in; out of step
// nothing goes ahead.
TEST(StepKeeper, ALineSentAheadGoesOutOnce)
{
    FakeUnit unit(heldUntilLine(0));
    StepKeeper keeper(unit);
    const TimePoint deadline = opm::asio_types::Clock::now() + std::chrono::seconds(2);
    unit.call = 1;
    ASSERT_TRUE(keeper.sendAhead("rdpwr\r\n", deadline));
    EXPECT_FALSE(keeper.sendAhead("rdpwr\r\n", deadline));  // one at a time
    EXPECT_EQ(unit.lines.size(), 1u);
    EXPECT_EQ(keeper.exchange("rdpwr\r\n", deadline), "rdpwr\r\n" + FakeUnit::answerOf("rdpwr\r\n", 1));
    EXPECT_EQ(unit.lines.size(), 1u);
    EXPECT_EQ(unit.readsWithoutWaiting, 1);
    EXPECT_TRUE(keeper.inStep());

    FakeUnit late(firstLine([](FakeUnit& u, const std::string& l) { u.queue(u.replyOf(l), kNever); }));
    StepKeeper behind(late);
    EXPECT_THROW(behind.exchange("rdpwr\r\n", deadline), opm::timeout_exception);
    EXPECT_FALSE(behind.sendAhead("rdlambda\r\n", deadline));
    EXPECT_EQ(late.lines.size(), 1u);
    behind.restart();
    EXPECT_TRUE(behind.sendAhead("rdlambda\r\n", deadline));
}

// After giving up, the port is closed, nothing more went out, and the text
// says why; a port opened anew starts in step.
TEST(StepKeeper, GivesThePortUpWhenNoProbeIsLeft)
{
    FakeUnit unit(heldUntilLine(100));
    StepKeeper keeper(unit);
    const TimePoint deadline = opm::asio_types::Clock::now() + std::chrono::seconds(2);
    for (std::size_t i = 0; i < StepKeeper::kProbeCount; ++i)
        EXPECT_THROW(keeper.exchange("rdpwr\r\n", deadline), opm::timeout_exception);
    const std::size_t sent = unit.lines.size();
    EXPECT_EQ(keeper.owed().size(), StepKeeper::kProbeCount);
    try {
        keeper.exchange("rdpwr\r\n", deadline);
        ADD_FAILURE() << "no failure";
    } catch (const opm::out_of_step& failure) {
        EXPECT_STREQ(failure.what(), "unit out of step: 8 replies outstanding; port closed");
    }
    EXPECT_TRUE(unit.closed);
    EXPECT_EQ(unit.lines.size(), sent);
    EXPECT_TRUE(keeper.inStep());
}

// A line whose write the system refused never reached the unit: it is not
// owed, and a unit gone away is no unit out of step.
TEST(StepKeeper, RefusedWritesOweNothing)
{
    FakeUnit unit(heldUntilLine(0));
    StepKeeper keeper(unit);
    unit.closed = true;
    const TimePoint deadline = opm::asio_types::Clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < 20; ++i)
        EXPECT_THROW(keeper.exchange("rdpwr\r\n", deadline), boost::system::system_error);
    EXPECT_TRUE(keeper.inStep());
}

}  // namespace
