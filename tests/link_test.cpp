// The serial link and the command exchange, driven through a simulated unit
// on a real pseudo-terminal.
#include "link/SerialLink.h"
#include "monitor/MonitorContext.h"
#include "sim/SimUnit.h"
#include "tests/read_wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using opm::SerialLink;
using opm::sim::Piece;
using opm::sim::Reply;
using opm::sim::SimUnit;
using Clock = std::chrono::steady_clock;

const std::string kPrompt = "\r\nOK>";

// Waits until `bytes` bytes that no read has taken have come in on the link,
// in its buffer or still on the port; false when `timeout` passes first.
bool waitUnread(SerialLink& link, std::size_t bytes, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    for (;;) {
        int queued = 0;
        if (::ioctl(link.nativeHandle(), FIONREAD, &queued) != 0)
            return false;
        if (link.buffered() + static_cast<std::size_t>(queued) >= bytes)
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
}

// The text of the exception `action` raises, or "" when it raises none.
template <class F>
std::string failureOf(F&& action)
{
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override { link.open(unit.path()); }

    // Sends a command line that the unit answers with `reply`.
    void answerNext(Reply reply)
    {
        unit.onAny(reply);
        link.write("x\r\n");
    }

    SimUnit unit;
    SerialLink link;
};

struct SplitCase {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
};

class LinkSplitTest : public LinkTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(LinkSplitTest, ReplyComesBackWholeOnceThePromptIsComplete)
{
    std::vector<Piece> pieces;
    for (const auto& bytes : GetParam().pieces)
        pieces.push_back(Piece{bytes, 30ms});
    answerNext(Reply::pieces(pieces));
    EXPECT_EQ(link.readUntil(kPrompt), GetParam().expected);
    EXPECT_EQ(link.buffered(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, LinkSplitTest,
    ::testing::Values(
        SplitCase{"OnePiece", {"rdpol\r\np1\r\nOK>"}, "rdpol\r\np1"},
        SplitCase{"PromptSplit", {"rdpol\r\np1\r", "\nO", "K>"}, "rdpol\r\np1"},
        SplitCase{"ByteByByte", {"A", "B", "\r", "\n", "O", "K", ">"}, "AB"},
        SplitCase{"MultiLine", {"rdinfo\r\nModel : X\r\n", "Serial : Y\r\nOK>"},
                  "rdinfo\r\nModel : X\r\nSerial : Y"},
        SplitCase{"PromptAlone", {"\r\nOK>"}, ""},
        SplitCase{"FalsePromptStart", {"a\r\nOK", "!\r\nOK>"}, "a\r\nOK!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, ZeroBytesInsideAReplyAreKept)
{
    const std::string body("a\0b\0\0c", 6);
    answerNext(Reply::raw(body + kPrompt));
    const std::string reply = link.readUntil(kPrompt);
    EXPECT_EQ(reply, body);
    EXPECT_EQ(reply.size(), 6u);
}

TEST_F(LinkTest, TwoRepliesInOnePieceAreReadOneAfterTheOther)
{
    answerNext(Reply::raw("first\r\nOK>second\r\nOK>tail"));
    EXPECT_EQ(link.readUntil(kPrompt), "first");
    // The second is already buffered: no wait for the port.
    const auto start = Clock::now();
    EXPECT_EQ(link.readUntil(kPrompt), "second");
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_EQ(link.buffered(), 4u);
}

// The read without waiting takes a reply only once its prompt is in; what
// it read before keeps its place, also a prompt split across two reads.
TEST_F(LinkTest, ReadWithoutWaitingTakesOnlyAWholeReply)
{
    EXPECT_EQ(link.readIfIn(kPrompt), std::nullopt);  // nothing came
    answerNext(Reply::pieces({Piece{"rdpol\r\np1\r", 0ms}, Piece{"\nOK>tail", 200ms}}));
    ASSERT_TRUE(waitUnread(link, 10, 2s));
    EXPECT_EQ(link.readIfIn(kPrompt), std::nullopt);
    EXPECT_EQ(link.buffered(), 10u);
    ASSERT_TRUE(waitUnread(link, 18, 2s));
    EXPECT_EQ(link.readIfIn(kPrompt), "rdpol\r\np1");
    EXPECT_EQ(link.bufferedBytes(), "tail");
    EXPECT_EQ(link.readIfIn(kPrompt), std::nullopt);
}

TEST_F(LinkTest, TimeoutAfterTwoSecondsLeavesItsBytesForTheNextRead)
{
    answerNext(Reply::raw("partial"));
    const auto start = Clock::now();
    try {
        link.readUntil(kPrompt);
        FAIL() << "no time-out";
    } catch (const opm::timeout_exception& e) {
        EXPECT_STREQ(e.what(), "Timeout expired");
    }
    const auto took = Clock::now() - start;
    EXPECT_GT(took, 1900ms);
    EXPECT_LT(took, 3000ms);

    // The cancelled read of the time-out changes nothing: this read waits
    // for its own prompt.
    unit.send(Reply::pieces({Piece{" rest", 300ms}, Piece{kPrompt, 0ms}}));
    EXPECT_EQ(link.readUntil(kPrompt), "partial rest");
}

TEST_F(LinkTest, OpenOnAnOpenLinkReopens)
{
    ASSERT_TRUE(link.isOpen());
    link.open(unit.path());
    EXPECT_TRUE(link.isOpen());
    answerNext(Reply::raw("ok\r\nOK>"));
    EXPECT_EQ(link.readUntil(kPrompt), "ok");
}

TEST_F(LinkTest, ClosedLinkFailsToWriteAndClosesQuietly)
{
    link.close();
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(failureOf([&] { link.close(); }), "");
    EXPECT_EQ(failureOf([&] { link.write("rdpwr\r\n"); }), "write: Bad file descriptor");
}

TEST_F(LinkTest, SecondLinkOnTheSamePortIsRefused)
{
    SerialLink second;
    EXPECT_THAT(failureOf([&] { second.open(unit.path()); }), ::testing::StartsWith("open: "));
    EXPECT_FALSE(second.isOpen());
    // Released with the first link's close.
    link.close();
    EXPECT_EQ(failureOf([&] { second.open(unit.path()); }), "");
}

TEST_F(LinkTest, HangUpEndsTheReadAtOnce)
{
    answerNext(Reply::silent());
    const pid_t reader = opm_test::threadId();
    std::thread hang([&] {
        EXPECT_TRUE(opm_test::waitInReadWait(reader, 1s)) << "the read never waited";
        unit.hangUp();
    });
    const auto start = Clock::now();
    // What the read saw, never ": Success".
    EXPECT_EQ(failureOf([&] { link.readUntil(kPrompt); }), "Error while reading: End of file");
    EXPECT_LT(Clock::now() - start, 1500ms);
    hang.join();
}

TEST_F(LinkTest, FloodWithoutPromptIsBoundedAndFails)
{
    answerNext(Reply::flood(32u << 20));
    EXPECT_EQ(failureOf([&] { link.readUntil(kPrompt); }),
              "Error while reading: the reply passed 64 KiB without a prompt");
    EXPECT_LE(link.buffered(), SerialLink::kMaxBuffered);
    // Once the flood is over, the line works again.
    unit.cancelOutput();
    link.discardInput();
    answerNext(Reply::raw("fine\r\nOK>"));
    EXPECT_EQ(link.readUntil(kPrompt), "fine");
}

TEST(LinkOpen, MissingPortFailsToOpen)
{
    SerialLink link;
    EXPECT_EQ(failureOf([&] { link.open("/dev/opm-no-such-port"); }), "open: No such file or directory");
    EXPECT_FALSE(link.isOpen());
}

// ---- The exchange ---------------------------------------------------------

class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override { context.link.open(unit.path()); }

    // Counters of the scripted answers, written on the unit's thread; they
    // outlive it.
    std::atomic<int> counters[2] = {};
    SimUnit unit;
    opm::MonitorContext context{""};
};

struct FormCase {
    const char* name;
    opm::UnitReply (*exchange)(opm::MonitorContext&);
    std::string wire;
};

class ExchangeFormTest : public ExchangeTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(ExchangeFormTest, WritesTheCommandLineAndReturnsTheReplyWithItsEcho)
{
    unit.onAny([](const std::string& line) { return Reply::standard(line, "42"); });
    const opm::UnitReply reply = GetParam().exchange(context);
    EXPECT_EQ(unit.received(), GetParam().wire);
    EXPECT_EQ(reply.text, GetParam().wire + "42");
    // The answer starts right behind the echo of the line.
    EXPECT_EQ(reply.text.substr(reply.answerStart), "42");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ExchangeFormTest,
    ::testing::Values(
        FormCase{"Word", [](opm::MonitorContext& c) { return c.exchange("rdinfo"); }, "rdinfo\r\n"},
        FormCase{"Text", [](opm::MonitorContext& c) { return c.exchangeWithText("stlambda", "1550"); },
                 "stlambda 1550\r\n"},
        FormCase{"Char", [](opm::MonitorContext& c) { return c.exchangeWithChar("strate", 'f'); },
                 "strate f\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, LateAnswerIsNotTakenForTheNextOne)
{
    const std::string late = "rdinfo\r\nLATE\r\nOK>";
    unit.onNth("rdinfo", 1, Reply::delayed(2500ms, Reply::raw(late)));
    unit.on("rdinfo", "GOOD");
    EXPECT_THROW(context.exchange("rdinfo").text, opm::timeout_exception);
    // At once: the late answer comes while this exchange reads, and reads
    // the same as its own would.
    EXPECT_EQ(context.exchange("rdinfo").text, "rdinfo\r\nGOOD");
    EXPECT_EQ(context.exchange("rdinfo").text, "rdinfo\r\nGOOD");
}

TEST_F(ExchangeTest, AfterATimeOutTheOwedReplyIsSkippedAndTheSameLineAskedAgainQueriesFirst)
{
    unit.onNth("rdpwr", 1, Reply::delayed(2500ms, Reply::raw("rdpwr\r\nLATE\r\nOK>")));
    unit.onNth("rdpwr", 3, Reply::silent());
    unit.on("rdpwr", "GOOD");
    unit.on("rdlambda", "1550");
    EXPECT_THROW(context.exchange("rdpwr"), opm::timeout_exception);

    // Another line: the late reply, which comes first, is skipped, and
    // nothing else goes out.
    unit.clearReceived();
    EXPECT_EQ(context.exchange("rdlambda").text, "rdlambda\r\n1550");
    EXPECT_EQ(unit.received(), "rdlambda\r\n");
    // In step again: the line alone.
    EXPECT_EQ(context.exchange("rdpwr").text, "rdpwr\r\nGOOD");
    EXPECT_EQ(unit.received(), "rdlambda\r\nrdpwr\r\n");

    // The same line after a time-out: a query whose reply cannot be taken
    // for the owed one goes first.
    EXPECT_THROW(context.exchange("rdpwr"), opm::timeout_exception);
    unit.clearReceived();
    EXPECT_EQ(context.exchange("rdpwr").text, "rdpwr\r\nGOOD");
    EXPECT_EQ(unit.received(), "rdrev\r\nrdpwr\r\n");
}

TEST_F(ExchangeTest, AnswerRightAtTheDeadlineNeverShiftsLaterAnswers)
{
    // Answers that arrive around the moment the deadline passes, so that the
    // answer and the deadline are often ready together: each call either
    // gets its own answer or times out, and the quick call after it (once a
    // late answer is in) always gets its own answer, at once.
    std::atomic<int>& slow = counters[0];
    std::atomic<int>& fast = counters[1];
    unit.on("slow", [&](const std::string& line) {
        const int n = ++slow;
        return Reply::delayed(std::chrono::milliseconds(1997 + n % 7),
                              Reply::standard(line, "S" + std::to_string(n)));
    });
    unit.on("fast", [&](const std::string& line) { return Reply::standard(line, "F" + std::to_string(++fast)); });

    for (int round = 1; round <= 12; ++round) {
        try {
            EXPECT_EQ(context.exchange("slow").text, "slow\r\nS" + std::to_string(round));
        } catch (const opm::timeout_exception&) {
            // Its answer comes all the same: the quick call goes once it is in.
            const std::string late = "slow\r\nS" + std::to_string(round) + kPrompt;
            ASSERT_TRUE(waitUnread(context.link, late.size(), 10s)) << "round " << round;
        }
        const auto start = Clock::now();
        EXPECT_EQ(context.exchange("fast").text, "fast\r\nF" + std::to_string(round)) << "round " << round;
        EXPECT_LT(Clock::now() - start, 1000ms) << "round " << round;
    }
}

// Holds the thread it interrupts for two seconds.
void holdThread(int)
{
    timespec pause{2, 0};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

TEST_F(ExchangeTest, CallerHeldPastTheDeadlineNeverShiftsLaterAnswers)
{
    // The caller's thread is held while both the answer and the deadline
    // fall due, so both are ready when it runs again. Whatever the held call
    // reports, it leaves nothing behind: the next call gets its own answer
    // and no false time-out.
    struct sigaction hold = {};
    hold.sa_handler = holdThread;
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGUSR1, &hold, &previous), 0);

    std::atomic<int>& answers = counters[0];
    unit.on("held", [&](const std::string& line) {
        return Reply::delayed(800ms, Reply::standard(line, "H" + std::to_string(++answers)));
    });
    unit.on("next", [&](const std::string& line) { return Reply::standard(line, "N" + std::to_string(answers.load())); });

    const pthread_t caller = pthread_self();
    const pid_t callerId = opm_test::threadId();
    for (int round = 1; round <= 3; ++round) {
        // Held inside the call: once the unit has its line (after a probe,
        // when the last one timed out) and the caller waits to read.
        std::thread interrupter([&, caller, round] {
            const auto end = Clock::now() + 2s;
            while (unit.count("held") < round && Clock::now() < end)
                std::this_thread::sleep_for(1ms);
            EXPECT_EQ(unit.count("held"), round);
            EXPECT_TRUE(opm_test::waitInReadWait(callerId, 1s)) << "round " << round;
            pthread_kill(caller, SIGUSR1);
        });
        try {
            EXPECT_EQ(context.exchange("held").text, "held\r\nH" + std::to_string(round));
        } catch (const opm::timeout_exception&) {
        }
        interrupter.join();
        const auto start = Clock::now();
        EXPECT_EQ(context.exchange("next").text, "next\r\nN" + std::to_string(round)) << "round " << round;
        EXPECT_LT(Clock::now() - start, 1000ms) << "round " << round;
    }
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(CaptureFailure, RecordsStampAndMessageOrUnknown)
{
    opm::MonitorContext context("");
    const std::string stamp = "[0-9]{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{2} "
                              "[0-9]{2}:[0-9]{2}:[0-9]{2}";
    try {
        throw opm::timeout_exception("Timeout expired");
    } catch (...) {
        context.captureFailure();
    }
    EXPECT_THAT(context.lastError, ::testing::MatchesRegex(stamp + " Timeout expired"));
    EXPECT_EQ(context.lastError.size(), 21u + 15u);
    try {
        throw 42;
    } catch (...) {
        context.captureFailure();
    }
    EXPECT_THAT(context.lastError, ::testing::MatchesRegex(stamp + " unknown exception occurred\\."));
}

}  // namespace
