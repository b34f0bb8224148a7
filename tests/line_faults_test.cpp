// Faults of the line, through the simulated unit on a real pseudo-terminal:
// the unit going away in the middle of a read, a flood without a prompt, a
// trickle of single bytes, garbage, late answers and a write the line does
// not take. Every call ends in its failure value or in the right value, in
// time, and no answer is ever taken for that of a later command.
#include "opm/PowerMonitor.h"
#include "opm/opm.h"
#include "sim/SimUnit.h"
#include "tests/read_wait.h"
#include "tests/unit_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::DoubleEq;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using opm::CallStatus;
using opm::PowerMonitor;
using opm::sim::Piece;
using opm::sim::Reply;
using opm::sim::SimUnit;
using opm_test::UnitFixture;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kPrompt = opm::sim::kPrompt;
const std::string kEcho = "rdpwr\r\n";
const char kNoEcho[] = "Reply does not echo the command";

std::string info(const std::string& model)
{
    return "Model : " + model + "\r\nSerialNumber : 12345XY";
}

long long millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A port name of our own that can be pointed at another unit: a symbolic
// link in a fresh temporary directory.
class PortLink {
public:
    PortLink()
    {
        std::string pattern = (fs::temp_directory_path() / "opm-port-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        dir_ = pattern;
    }
    ~PortLink()
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Points the name at `target`, replacing the old link in one step.
    void pointAt(const std::string& target)
    {
        const fs::path fresh = dir_ / "port.new";
        fs::remove(fresh);
        fs::create_symlink(target, fresh);
        fs::rename(fresh, name());
    }

    std::string name() const { return (dir_ / "port").string(); }

private:
    fs::path dir_;
};

// Hangs the unit up once it has received `bytes` bytes and the calling
// thread, the host, waits inside its read. `gone` is when it happened.
std::thread hangUpAfter(SimUnit& unit, std::size_t bytes, Clock::time_point& gone)
{
    const pid_t host = opm_test::threadId();
    return std::thread([&unit, bytes, &gone, host] {
        EXPECT_TRUE(unit.waitReceived(bytes, 2s));
        // Well inside the read's own limit of 2 s.
        EXPECT_TRUE(opm_test::waitInReadWait(host, 1s)) << "the host never waited in its read";
        gone = Clock::now();
        unit.hangUp();
    });
}

// ---- The unit disappears ----------------------------------------------------

struct GoneCase {
    const char* name;
    std::function<bool(PowerMonitor&)> failed;  // true when the call gave its failure value
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

const std::vector<GoneCase> kAfterTheUnitWent = {
    {"Power", [](PowerMonitor& m) { return m.getPower() == 100.0; }},
    {"Wavelength", [](PowerMonitor& m) { return m.getWavelength() == 0; }},
    {"SetWavelength", [](PowerMonitor& m) { return !m.setWavelength(1550); }},
    {"Rate", [](PowerMonitor& m) { return m.getSampleRate() == 'e'; }},
    {"Mode", [](PowerMonitor& m) { return std::string(m.getMode()) == "error"; }},
    {"Model", [](PowerMonitor& m) { return std::string(m.getModel()) == "error"; }},
    {"Serial", [](PowerMonitor& m) { return std::string(m.getSerial()) == "error"; }},
    {"Channel", [](PowerMonitor& m) { return m.getChannel() == 0; }},
};

TEST(UnitGone, ReadFailsAtOnceLaterCallsFailCleanlyAndANewUnitRecovers)
{
    PortLink port;
    auto unit = std::make_unique<SimUnit>();
    unit->on("rdinfo", info("AB1C 10XY"));
    unit->on("rdpwr", Reply::silent());
    port.pointAt(unit->path());

    PowerMonitor monitor(port.name().c_str());
    ASSERT_TRUE(monitor.isOpen());

    Clock::time_point gone;
    std::thread hangUp = hangUpAfter(*unit, std::string("rdinfo\r\nrdpwr\r\n").size(), gone);
    const double power = monitor.getPower();
    const Clock::time_point ended = Clock::now();
    hangUp.join();

    EXPECT_EQ(power, 100.0);
    EXPECT_THAT(monitor.getLastError(), EndsWith(" Error while reading: End of file"));
    // The read ends with the line, not with the 2-second limit.
    const auto afterHangUp = std::chrono::duration_cast<std::chrono::milliseconds>(ended - gone);
    EXPECT_LT(afterHangUp, 1000ms);
    RecordProperty("ms_from_hang_up_to_failure", std::to_string(afterHangUp.count()));

    // Every later call fails at once with its failure value.
    for (const GoneCase& c : kAfterTheUnitWent) {
        monitor.getLastError();
        const auto start = Clock::now();
        EXPECT_TRUE(c.failed(monitor)) << c.name;
        EXPECT_LT(millisecondsSince(start), 1000) << c.name;
        EXPECT_STRNE(monitor.getLastError(), "") << c.name;
    }

    // A new unit behind the same name: closing and opening the port again is
    // all it takes.
    SimUnit back;
    back.on("rdinfo", info("AB1C 10XY"));
    back.on("rdpwr", "-1234");
    port.pointAt(back.path());
    unit.reset();
    EXPECT_TRUE(monitor.close());
    EXPECT_TRUE(monitor.open());
    EXPECT_EQ(monitor.getPower(), -30.85);
}

TEST(UnitGone, CloseMonitorAndOpenMonitorRecoverOnANewUnit)
{
    PortLink port;
    auto unit = std::make_unique<SimUnit>();
    unit->on("rdinfo", info("AB1C 10XY"));
    unit->on("rdpwr", Reply::silent());
    port.pointAt(unit->path());
    const std::string name = port.name();

    ASSERT_EQ(openMonitor(name.c_str()), 1);
    ASSERT_EQ(isOpen(name.c_str()), 1);
    Clock::time_point gone;
    std::thread hangUp = hangUpAfter(*unit, std::string("rdinfo\r\nrdpwr\r\n").size(), gone);
    EXPECT_EQ(getPower(name.c_str()), 100.0);
    hangUp.join();
    EXPECT_EQ(getWavelength(name.c_str()), 0);

    // The new unit is another model: openMonitor reads the model anew.
    SimUnit back;
    back.on("rdinfo", info("AB2C 10XY"));
    back.on("rdpwr", "-1700");
    port.pointAt(back.path());
    unit.reset();

    EXPECT_EQ(closeMonitor(name.c_str()), 1);
    ASSERT_EQ(openMonitor(name.c_str()), 1);
    EXPECT_EQ(isOpen(name.c_str()), 1);
    char model[32] = {};
    EXPECT_EQ(getModel(name.c_str(), model, sizeof model), 9);
    EXPECT_STREQ(model, "AB2C 10XY");
    // -1700 counts lie below the floor of this model (-1600).
    EXPECT_EQ(getPower(name.c_str()), 101.0);
    char error[64] = {};
    EXPECT_EQ(getLastError(name.c_str(), error, sizeof error), 0);
    EXPECT_EQ(closeMonitor(name.c_str()), 1);
}

// ---- Flood and trickle --------------------------------------------------------

// The peak resident size of this process in KiB, after resetting it where
// the system allows.
long peakKiB(bool reset)
{
    if (reset)
        std::ofstream("/proc/self/clear_refs") << "5";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

class LineFaults : public UnitFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(connect());
        unit.on("rdpwr", "-1234");
        unit.on("rdlambda", "1550");
    }

    static constexpr double kGoodPower = -30.85;  // -1234 counts
};

TEST_F(LineFaults, FloodWithoutAPromptFailsInBoundedMemory)
{
    constexpr std::uint64_t kFlood = 32u << 20;
    unit.onNth("rdpwr", 1, Reply::flood(kFlood));
    const long before = peakKiB(true);

    EXPECT_EQ(monitor->getPower(), 100.0);
    EXPECT_THAT(lastError(), EndsWith(" Error while reading: the reply passed 64 KiB without a prompt"));
    const long grown = peakKiB(false) - before;
    EXPECT_LT(grown, static_cast<long>(kFlood / 1024 / 4)) << "KiB";

    // The unit comes to its senses: the next exchange works.
    unit.cancelOutput();
    EXPECT_EQ(monitor->getPower(), kGoodPower);
}

TEST_F(LineFaults, TailOfAFloodIsNeverTakenForALaterAnswer)
{
    // An answer of 4 MiB of digits, then the prompt. Calls during the flood
    // fail; the one that reads the tail up to the prompt must not take those
    // digits for its reading. Probes that meet the flood stay owed, so the
    // monitor may give the port up meanwhile: opened anew, as a supervisor
    // does, it goes on.
    unit.onNth("rdpwr", 1, Reply::pieces({Piece{"rdpwr\r\n", 0ms, 4u << 20}, Piece{kPrompt}}));
    int failures = 0;
    double power = 100.0;
    const auto start = Clock::now();
    while (power == 100.0 && Clock::now() - start < 20s) {
        if (!monitor->isOpen())
            ASSERT_TRUE(monitor->open());
        power = monitor->getPower();
        failures += power == 100.0;
    }
    EXPECT_EQ(power, kGoodPower);
    EXPECT_GE(failures, 1);
}

TEST_F(LineFaults, OneByteEvery50msEndsAtTheLimit)
{
    // 72 bytes at 50 ms each would take 3.6 s to arrive whole.
    const std::string answer = "rdpwr\r\n" + std::string(60, '7') + kPrompt;
    std::vector<Piece> trickle;
    for (char c : answer)
        trickle.push_back(Piece{std::string(1, c), 50ms});
    unit.onNth("rdpwr", 1, Reply::pieces(trickle));
    const std::size_t linesBefore = unit.lines();

    const auto start = Clock::now();
    EXPECT_EQ(monitor->getPower(), 100.0);
    const long long took = millisecondsSince(start);
    EXPECT_THAT(lastError(), EndsWith("Timeout expired"));
    EXPECT_GE(took, 1900);
    EXPECT_LT(took, 3000);

    // The rest of the trickle reaches the next call: a failure or its own
    // answer, never "77777". The call after it starts once the unit has
    // said all it will to both (the trickle, the answer behind it), so
    // that nothing of theirs is still coming in during that call.
    EXPECT_THAT(monitor->getPower(), AnyOf(DoubleEq(100.0), DoubleEq(kGoodPower)));
    ASSERT_TRUE(unit.waitLines(linesBefore + 2, 10s));
    ASSERT_TRUE(unit.waitSent(10s));
    EXPECT_EQ(monitor->getPower(), kGoodPower) << lastError();
}

// ---- A reply that comes after the limit -------------------------------------

// A time-out leaves the reply of its "rdpwr" owed; the next "rdpwr" reads
// the same. Each case answers the first "rdpwr" its own way and the others
// at once with -1234 counts; the reading after the time-out is its own, and
// comes well inside one limit.
struct OwedCase {
    const char* name;
    Reply first;  // to the "rdpwr" that times out
};

void PrintTo(const OwedCase& c, std::ostream* os) { *os << c.name; }

class OwedReply : public LineFaults, public ::testing::WithParamInterface<OwedCase> {};

TEST_P(OwedReply, NextReadingIsItsOwnAndTheMonitorIsInStep)
{
    unit.onNth("rdpwr", 1, GetParam().first);
    EXPECT_EQ(monitor->getPower(), 100.0);
    EXPECT_EQ(PowerMonitor::callStatus(), CallStatus::failed);
    EXPECT_THAT(lastError(), EndsWith(" Timeout expired"));

    const auto start = Clock::now();
    EXPECT_EQ(monitor->getPower(), kGoodPower);
    EXPECT_EQ(PowerMonitor::callStatus(), CallStatus::ok);
    EXPECT_LT(millisecondsSince(start), 1500);
    EXPECT_EQ(monitor->getPower(), kGoodPower);
    EXPECT_EQ(monitor->getWavelength(), 1550);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, OwedReply,
    ::testing::Values(
        // Its answer (-25.0 dBm) 2.5 s after the line, holding back the next.
        OwedCase{"LateOnce", Reply::delayed(2500ms, Reply::raw(kEcho + "-1000" + kPrompt))},
        // Never answered.
        OwedCase{"Dropped", Reply::silent()},
        // The echo and part of the answer, and never the rest: the next call
        // finds its own reply behind the fragment.
        OwedCase{"CutOffForGood", Reply::raw(kEcho + "-12")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineFaults, GarbageAfterATimeOutFailsAtOnce)
{
    // Only replies to lines still owed are skipped: anything else is what
    // the unit answered, and fails the call without waiting for the limit.
    unit.onNth("rdpwr", 1, Reply::silent());
    unit.onNth("rdlambda", 1, opm_test::replyText("\xff garbage"));
    EXPECT_EQ(monitor->getPower(), 100.0);

    const auto start = Clock::now();
    EXPECT_EQ(monitor->getWavelength(), 0);
    EXPECT_LT(millisecondsSince(start), 1000);
    EXPECT_THAT(lastError(), EndsWith(kNoEcho));
    EXPECT_EQ(monitor->getWavelength(), 1550);
    EXPECT_EQ(monitor->getPower(), kGoodPower);
}

TEST_F(LineFaults, UnitLateEveryTimeNeverGivesAReadingOfAnEarlierCall)
{
    // Every reading 2.5 s after its line, each with a count of its own, so
    // any value handed back would be another call's.
    std::atomic<int> answered{0};
    unit.on("rdpwr", [&](const std::string& line) {
        return Reply::delayed(2500ms, Reply::standard(line, std::to_string(-1000 - ++answered)));
    });
    for (int call = 1; call <= 4; ++call) {
        EXPECT_EQ(monitor->getPower(), 100.0) << "call " << call;
        EXPECT_EQ(PowerMonitor::callStatus(), CallStatus::failed) << "call " << call;
        EXPECT_THAT(lastError(), EndsWith(" Timeout expired")) << "call " << call;
    }

    // The unit answers in time again: by the second call the reading is the
    // current one.
    unit.on("rdpwr", "-1234");
    const double next = monitor->getPower();
    EXPECT_THAT(next, AnyOf(DoubleEq(100.0), DoubleEq(kGoodPower)));
    EXPECT_EQ(PowerMonitor::callStatus(), next == 100.0 ? CallStatus::failed : CallStatus::ok);
    EXPECT_EQ(monitor->getPower(), kGoodPower);
    EXPECT_EQ(PowerMonitor::callStatus(), CallStatus::ok);
}

// A bare prompt (or an echo cut short, or a stray prompt) and the real
// reply a moment later: the prompt is no reply, the real one is the call's
// own, and the next call never takes it for its own.
struct PromptCase {
    const char* name;
    Reply first;  // to the first "rdpwr"; its real answer is -1000 counts
};

void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class PromptFirst : public LineFaults, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PromptFirst, TheRealReplyIsTheCallsOwnAndNoOneElses)
{
    unit.onNth("rdpwr", 1, GetParam().first);
    EXPECT_EQ(monitor->getPower(), -25.0) << lastError();
    EXPECT_EQ(PowerMonitor::callStatus(), CallStatus::ok);
    EXPECT_EQ(monitor->getPower(), kGoodPower) << lastError();
    EXPECT_EQ(monitor->getPower(), kGoodPower) << lastError();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PromptFirst,
    ::testing::Values(PromptCase{"BarePrompt", Reply::pieces({Piece{kPrompt}, Piece{kEcho + "-1000" + kPrompt, 300ms}})},
                      PromptCase{"EchoCutShort", Reply::pieces({Piece{"rdpwr\r" + kPrompt},
                                                                Piece{kEcho + "-1000" + kPrompt, 300ms}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineFaults, StrayPromptBehindEveryReplyShiftsNothing)
{
    // Each reply followed, a moment later, by a second prompt: it comes in
    // during the next call, and is no reply of that call's line.
    // The count lives with the script (on the unit's thread), not on this
    // test's stack, which is gone while the unit may still answer.
    auto answered = std::make_shared<std::atomic<int>>(0);
    unit.on("rdpwr", [answered](const std::string& line) {
        return Reply::pieces(
            {Piece{line + std::to_string(-1000 - 40 * ++*answered) + kPrompt}, Piece{kPrompt, 100ms}});
    });
    for (int call = 1; call <= 4; ++call) {
        const double power = monitor->getPower();
        EXPECT_EQ(power, -25.0 - unit.count("rdpwr")) << "call " << call << lastError();
    }
}

// A unit held still (as by SIGSTOP) through every probe, then answering
// every line in order: the monitor gives the port up rather than send a
// line whose reply it could not tell from a late one, and opened anew it
// reads the unit's current value, never one of the lines sent before.
TEST_F(LineFaults, UnitHeldThroughEveryProbeGivesThePortUpAndNeverAStaleValue)
{
    std::mutex holding;
    std::condition_variable changed;
    bool held = true;
    // Every reading a value of its own: -26, -27, ... dBm.
    std::atomic<int> readings{0};
    unit.on("rdpwr", [&](const std::string& line) {
        const int count = -1000 - 40 * ++readings;
        if (count == -1040) {
            // The unit's thread stops here: later lines wait on the line.
            std::unique_lock<std::mutex> lock(holding);
            changed.wait(lock, [&] { return !held; });
        }
        return Reply::standard(line, std::to_string(count));
    });
    const auto release = [&] {
        const std::lock_guard<std::mutex> lock(holding);
        held = false;
        changed.notify_all();
    };
    struct Releaser {
        std::function<void()> release;
        ~Releaser() { release(); }
    } releaseAtTheEnd{release};

    const std::size_t linesBefore = unit.lines();
    std::vector<opm::FailureKind> kinds;
    for (int call = 1; call <= 12 && (kinds.empty() || kinds.back() == opm::FailureKind::timeout); ++call) {
        EXPECT_EQ(monitor->getPower(), 100.0) << "call " << call;
        kinds.push_back(PowerMonitor::failureKind());
    }
    std::vector<opm::FailureKind> expected(8, opm::FailureKind::timeout);
    expected.push_back(opm::FailureKind::portLost);
    EXPECT_EQ(kinds, expected);
    EXPECT_THAT(lastError(), EndsWith(" unit out of step: 8 replies outstanding; port closed"));
    EXPECT_FALSE(monitor->isOpen());

    // The unit goes on and answers the eight lines it was sent.
    release();
    ASSERT_TRUE(unit.waitLines(linesBefore + 8, 10s));
    ASSERT_TRUE(unit.waitSent(10s));
    for (int call = 1; call <= 10; ++call) {
        if (!monitor->isOpen())
            ASSERT_TRUE(monitor->open());
        const double power = monitor->getPower();
        // Any value is the one the unit gave the line just sent.
        if (power != 100.0)
            EXPECT_EQ(power, -25.0 - readings.load()) << "call " << call;
        else
            ADD_FAILURE() << "call " << call << ": " << lastError();
    }
}

TEST_F(LineFaults, ACallWithItsProbeEndsWithinOneLimit)
{
    // The first reading comes after the limit; after it every line is
    // answered 1.9 s late, the probe of the next call too. That call may
    // not spend a limit on the probe and another on its own line.
    unit.onNth("rdpwr", 1, Reply::delayed(2500ms, Reply::raw(kEcho + "-1000" + kPrompt)));
    unit.on("rdpwr", [](const std::string& line) { return Reply::delayed(1900ms, Reply::standard(line, "-1234")); });
    unit.on("rdrev", [](const std::string& line) { return Reply::delayed(1900ms, Reply::standard(line, "H1")); });
    EXPECT_EQ(monitor->getPower(), 100.0);

    const auto start = Clock::now();
    const double power = monitor->getPower();
    const long long took = millisecondsSince(start);
    EXPECT_LT(took, 2600);
    RecordProperty("ms_of_the_call_with_its_probe", std::to_string(took));
    // Its own reading, or a time-out; never the late -25.0 dBm.
    EXPECT_THAT(power, AnyOf(DoubleEq(100.0), DoubleEq(kGoodPower)));
}

// ---- A write the line does not take -------------------------------------------

TEST_F(LineFaults, StalledWriteEndsTheCallAndClosesThePort)
{
    // Output of the terminal suspended: the host's write of a command line
    // waits for room that never comes.
    const int terminal = ::open(unit.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::tcflow(terminal, TCOOFF), 0);

    const auto start = Clock::now();
    EXPECT_EQ(monitor->getPower(), 100.0);
    const long long took = millisecondsSince(start);
    EXPECT_EQ(PowerMonitor::callStatus(), CallStatus::failed);
    EXPECT_THAT(lastError(), EndsWith(" write: Timeout expired (port closed)"));
    EXPECT_GE(took, 1900);
    EXPECT_LT(took, 4000);
    EXPECT_FALSE(monitor->isOpen());

    // The next call fails at once on the closed port.
    const auto again = Clock::now();
    EXPECT_EQ(monitor->getWavelength(), 0);
    EXPECT_LT(millisecondsSince(again), 1000);
    EXPECT_THAT(lastError(), EndsWith(" write: Bad file descriptor"));

    // The line flows again: opening the port anew is all it takes.
    ASSERT_EQ(::tcflow(terminal, TCOON), 0);
    ::close(terminal);
    EXPECT_TRUE(monitor->open());
    EXPECT_EQ(monitor->getPower(), kGoodPower);
}

// ---- Answers that are not what was asked for ------------------------------------

struct OddCase {
    const char* name;
    Reply answer;        // to the first "rdpwr"
    double power;        // what that call gives
    std::string failure; // the end of the last-error text; empty: nothing recorded
};

void PrintTo(const OddCase& c, std::ostream* os) { *os << c.name; }

class OddAnswer : public LineFaults, public ::testing::WithParamInterface<OddCase> {};

TEST_P(OddAnswer, GivesAFailureOrTheRightValueAndShiftsNothing)
{
    const OddCase& c = GetParam();
    unit.onNth("rdpwr", 1, c.answer);
    const std::size_t linesBefore = unit.lines();

    EXPECT_EQ(monitor->getPower(), c.power);
    if (c.failure.empty())
        EXPECT_EQ(lastError(), "");
    else
        EXPECT_THAT(lastError(), EndsWith(c.failure));

    // Whatever is left of that answer is not taken for the next command's,
    // nor for the one after. That one starts once the unit has said all it
    // will to both lines (a late part, the answer behind it): whatever
    // the first read left lies on the line then, rather than coming in
    // during the calls after it.
    EXPECT_THAT(monitor->getWavelength(), AnyOf(0, 1550));
    ASSERT_TRUE(unit.waitLines(linesBefore + 2, 10s));
    ASSERT_TRUE(unit.waitSent(10s));
    EXPECT_EQ(monitor->getWavelength(), 1550) << lastError();
    EXPECT_EQ(monitor->getPower(), kGoodPower) << lastError();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OddAnswer,
    ::testing::Values(
        OddCase{"Garbage", Reply::raw("\xff\xfe\x01 garbage \x7f\x80" + kPrompt), 100.0, kNoEcho},
        OddCase{"GarbageBehindTheEcho", Reply::raw(kEcho + "\xff\x80\x1b[2J" + kPrompt), 100.0,
                "Reply holds no number"},
        OddCase{"NulBytes", Reply::raw(kEcho + std::string(5, '\0') + kPrompt), 100.0, "Reply holds no number"},
        OddCase{"NulInsideTheValue", Reply::raw(kEcho + std::string("-12\0" "34", 6) + kPrompt), -0.3, ""},
        OddCase{"NulInsideTheEcho", Reply::raw(std::string("rd\0wr\r\n-1234", 12) + kPrompt), 100.0, kNoEcho},
        OddCase{"PromptInsideTheValue", Reply::raw(kEcho + "-12" + kPrompt + "34" + kPrompt), -0.3, ""},
        OddCase{"PromptInsideTheValueLateTail",
                Reply::pieces({Piece{kEcho + "-12" + kPrompt}, Piece{"34" + kPrompt, 300ms}}),
                -0.3, ""},
        OddCase{"EchoOfAnotherCommand", Reply::raw("rdbatt\r\n85" + kPrompt), 100.0, kNoEcho},
        OddCase{"EchoOfAnotherCommandOfTheSameLength", Reply::raw("rdpol\r\n-400" + kPrompt), 100.0, kNoEcho},
        OddCase{"EchoWithoutItsLineEnd", Reply::raw("rdpwr-1234" + kPrompt), 100.0, kNoEcho},
        OddCase{"AnswerAfter2500ms", Reply::delayed(2500ms, Reply::raw(kEcho + "-4001310" + kPrompt)), 100.0,
                "Timeout expired"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
