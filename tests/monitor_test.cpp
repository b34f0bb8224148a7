// The monitor object: lifecycle, last-error text, shared contexts and the
// text buffer, through a simulated unit on a real pseudo-terminal.
#include "opm/PowerMonitor.h"
#include "sim/SimUnit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <string>

#include "tests/failing_new.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using opm::PowerMonitor;
using opm::sim::Reply;
using opm::sim::SimUnit;
using Clock = std::chrono::steady_clock;

// The unit's answer to rdinfo. Both text results come out of this one reply: the tests expect
// "AB1C 2D3E" from getModel and "12345XY" from getSerial.
const char kInfo[] = "Model : AB1C 2D3E\r\nSerialNumber : 12345XY";
// Pattern of the time stamp before a failure text. It covers 21 characters, 11 for the date, 8 for
// the time and 2 spaces, which is where the 21 in the substr and strlen checks below comes from.
const std::string kStamp =
    "[0-9]{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

class MonitorTest : public ::testing::Test {
protected:
    // Scripted before any monitor exists, because a monitor sends rdinfo from its constructor.
    MonitorTest() { unit.on("rdinfo", kInfo); }
    SimUnit unit;
};

// Ports that do not open, made at run time.
class FailedOpenFixture : public MonitorTest {
public:
    // The unit's port, held by a monitor of the fixture.
    std::string heldPort()
    {
        // Kept in a member so that the port stays held after this returns. As a member of the
        // derived fixture it is destroyed before the unit it talks to.
        holder = std::make_unique<PowerMonitor>(unit.path().c_str());
        EXPECT_TRUE(holder->isOpen());
        // Drops the holder's own rdinfo, so the test can expect that the refused monitor sent
        // nothing.
        unit.clearReceived();
        return unit.path();
    }

    // A file its owner may not read or write; empty when this user is not
    // bound by permissions (root).
    std::string unreadableFile()
    {
        // Root passes the permission check whatever the mode says, so the open would not fail with
        // the expected text.
        if (geteuid() == 0)
            return "";
        // mkdtemp writes the real name over the XXXXXX in place, so it needs a writable string
        // rather than a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "opm-monitor-test-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return "";
        const std::string folder = pattern;
        directory = folder;
        file = directory + "/port";
        // Mode 0 binds later opens only; the call that creates the file still gets its descriptor.
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0);
        EXPECT_GE(fd, 0);
        ::close(fd);
        return file;
    }

protected:
    ~FailedOpenFixture() override
    {
        // The file goes first, since rmdir removes only an empty directory. Both paths are still
        // empty in the cases that never made a file.
        if (!file.empty())
            std::remove(file.c_str());
        if (!directory.empty())
            ::rmdir(directory.c_str());
    }

    std::unique_ptr<PowerMonitor> holder;
    std::string directory;
    std::string file;
};

TEST_F(MonitorTest, ConstructionOpensAndReadsTheModelOnce)
{
    PowerMonitor monitor(unit.path().c_str());
    EXPECT_TRUE(monitor.isOpen());
    EXPECT_STREQ(monitor.getLastError(), "");
    EXPECT_EQ(unit.received(), "rdinfo\r\n");
}

// Why an open failed stays the last error: the constructor sends no model
// query on a port that did not open. Each case makes its port at run time.
struct FailedOpenCase {
    const char* name;
    // A function rather than a string: the parameter values are built before a fixture exists, so
    // the port has to be made inside the test body.
    std::string (*port)(FailedOpenFixture&);
    const char* failure;
};

// Found by gtest when it prints a parameter; a failing case then shows its name.
void PrintTo(const FailedOpenCase& c, std::ostream* os) { *os << c.name; }

class FailedOpen : public FailedOpenFixture, public ::testing::WithParamInterface<FailedOpenCase> {};

TEST_P(FailedOpen, KeepsTheReasonOfTheOpen)
{
    const std::string port = GetParam().port(*this);
    if (port.empty())
        GTEST_SKIP() << "permissions do not bind this user";
    PowerMonitor monitor(port.c_str());
    EXPECT_EQ(PowerMonitor::callStatus(), opm::CallStatus::failed);
    const opm::FailureKind kind = PowerMonitor::failureKind();
    EXPECT_FALSE(monitor.isOpen());
    EXPECT_THAT(monitor.getLastError(), MatchesRegex(kStamp + GetParam().failure));
    EXPECT_FALSE(monitor.supportsWavelength(1550));  // the model is "error"
    // Later calls say that the port never opened, and why, with the open's
    // kind, rather than how a write on the closed port fails.
    EXPECT_EQ(monitor.getPower(), opm::kNoReading);
    EXPECT_EQ(PowerMonitor::failureKind(), kind);
    EXPECT_THAT(monitor.getLastError(), MatchesRegex(kStamp + "port never opened: " + GetParam().failure));
    EXPECT_EQ(monitor.getWavelength(), 0);
    EXPECT_THAT(monitor.getLastError(), MatchesRegex(kStamp + "port never opened: " + GetParam().failure));
    EXPECT_EQ(unit.received(), "");
}

// The reasons after "open: " are the system's own texts for ENOENT, EAGAIN, ENOTTY and EACCES.
// /dev/null can be opened but is no terminal, hence the third.
INSTANTIATE_TEST_SUITE_P(
    Ports, FailedOpen,
    ::testing::Values(
        FailedOpenCase{"MissingPath", [](FailedOpenFixture&) { return std::string("/dev/opm-no-such-port"); },
                       "open: No such file or directory"},
        FailedOpenCase{"HeldByAnotherMonitor", [](FailedOpenFixture& f) { return f.heldPort(); },
                       "open: Resource temporarily unavailable"},
        FailedOpenCase{"NotASerialDevice", [](FailedOpenFixture&) { return std::string("/dev/null"); },
                       "open: Inappropriate ioctl for device"},
        FailedOpenCase{"WithoutPermission", [](FailedOpenFixture& f) { return f.unreadableFile(); },
                       "open: Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MonitorConstruction, SilentUnitTimesOutOnce)
{
    SimUnit unit;
    unit.onAny(Reply::silent());
    const auto start = Clock::now();
    PowerMonitor monitor(unit.path().c_str());
    const auto took = Clock::now() - start;
    // One time-out takes about two seconds. A second query in the constructor would bring it to
    // about four and break the upper bound.
    EXPECT_GT(took, 1900ms);
    EXPECT_LT(took, 3000ms);
    // A time-out is no failed open: the port stays open and only the last error tells of it.
    EXPECT_TRUE(monitor.isOpen());
    EXPECT_THAT(monitor.getLastError(), MatchesRegex(kStamp + "Timeout expired"));
    EXPECT_EQ(std::strlen(monitor.getLastError()), 21u + std::strlen("Timeout expired"));
}

TEST(MonitorConstruction, FailedAllocationOfTheContextDoesNotThrow)
{
    SimUnit unit;
    // Armed once the unit is built, so that the failure falls on the monitor and not on the unit's
    // own allocations.
    failNextAllocation();
    PowerMonitor monitor(unit.path().c_str());
    allocationsBeforeFailure = -1;
    EXPECT_FALSE(monitor.isOpen());
    EXPECT_FALSE(monitor.open());
    EXPECT_FALSE(monitor.close());
    EXPECT_FALSE(monitor.flush());
    EXPECT_STREQ(monitor.getModel(), "error");
    EXPECT_STREQ(monitor.getSerial(), "error");
    EXPECT_EQ(monitor.getChannel(), 0);
    // The failure text lives in the context, so a monitor without one has only an empty text to
    // give.
    EXPECT_STREQ(monitor.getLastError(), "");
    EXPECT_EQ(unit.received(), "");
}

TEST_F(MonitorTest, CloseAndFlushOnAClosedPort)
{
    PowerMonitor monitor(unit.path().c_str());
    EXPECT_TRUE(monitor.flush());
    EXPECT_TRUE(monitor.close());
    EXPECT_FALSE(monitor.isOpen());
    // Closing a closed port counts as success, while flush needs an open one and records its
    // failure.
    EXPECT_TRUE(monitor.close());
    EXPECT_FALSE(monitor.flush());
    EXPECT_THAT(monitor.getLastError(), ::testing::EndsWith(" flush: the queues were not discarded (port closed or gone)"));
    EXPECT_TRUE(monitor.open());
    EXPECT_TRUE(monitor.open());  // reopens an open port
    EXPECT_TRUE(monitor.isOpen());
    EXPECT_STREQ(monitor.getSerial(), "12345XY");
}

TEST_F(MonitorTest, LastErrorKeepsTheLatestFailureOnly)
{
    PowerMonitor monitor(unit.path().c_str());
    unit.onNth("rdrev", 1, Reply::silent());
    EXPECT_STREQ(monitor.getRevInfo(), "error");
    // Copied, because the pointer leads to text that a later failure may replace.
    const std::string first = monitor.getLastError();
    EXPECT_THAT(first, MatchesRegex(kStamp + "Timeout expired"));
    // A success leaves it, a new failure replaces it whole.
    EXPECT_STREQ(monitor.getModel(), "AB1C 2D3E");
    EXPECT_EQ(monitor.getLastError(), first);
    monitor.close();
    // The model is asked from the unit on each call, so it fails once the port is closed, although
    // the constructor has read it before.
    EXPECT_STREQ(monitor.getModel(), "error");
    EXPECT_THAT(monitor.getLastError(), MatchesRegex(kStamp + "write: Bad file descriptor"));
}

TEST_F(MonitorTest, TheTimeLimitIsTheCallersWithinItsBounds)
{
    PowerMonitor monitor(unit.path().c_str());
    PowerMonitor copy(monitor);
    unit.clearReceived();
    for (const int refused : {opm::kMinTimeLimitMs - 1, opm::kMaxTimeLimitMs + 1, 0, -1}) {
        EXPECT_FALSE(monitor.setTimeLimit(refused)) << refused;
        EXPECT_EQ(PowerMonitor::callStatus(), opm::CallStatus::refused);
    }
    EXPECT_STREQ(monitor.getLastError(), "");
    EXPECT_EQ(unit.received(), "");

    // Copies share the unit, and its limit.
    EXPECT_TRUE(copy.setTimeLimit(300));
    EXPECT_EQ(PowerMonitor::callStatus(), opm::CallStatus::ok);
    unit.onNth("rdpwr", 1, Reply::silent());
    auto start = Clock::now();
    EXPECT_EQ(monitor.getPower(), opm::kNoReading);
    auto took = Clock::now() - start;
    EXPECT_EQ(PowerMonitor::failureKind(), opm::FailureKind::timeout);
    EXPECT_GT(took, 290ms);
    EXPECT_LT(took, 1900ms);

    EXPECT_TRUE(monitor.setTimeLimit(3000));
    unit.onNth("rdlambda", 1, Reply::silent());
    start = Clock::now();
    EXPECT_EQ(copy.getWavelength(), 0);
    took = Clock::now() - start;
    EXPECT_EQ(PowerMonitor::failureKind(), opm::FailureKind::timeout);
    EXPECT_GT(took, 2900ms);
    EXPECT_EQ(unit.received(), "rdpwr\r\nrdlambda\r\n");
}

TEST_F(MonitorTest, SecondMonitorOnTheSamePortIsRefused)
{
    PowerMonitor first(unit.path().c_str());
    unit.clearReceived();
    PowerMonitor second(unit.path().c_str());
    EXPECT_TRUE(first.isOpen());
    EXPECT_FALSE(second.isOpen());
    EXPECT_THAT(std::string(second.getLastError()).substr(21), StartsWith("open: "));
    EXPECT_FALSE(second.open());
    EXPECT_THAT(std::string(second.getLastError()).substr(21), StartsWith("open: "));
    EXPECT_EQ(unit.received(), "");
    EXPECT_STREQ(first.getSerial(), "12345XY");
}

TEST_F(MonitorTest, AssignmentAndCopiesShareOneUnit)
{
    PowerMonitor a(unit.path().c_str());
    PowerMonitor b("/dev/opm-no-such-port");
    b = a;
    EXPECT_TRUE(b.isOpen());
    // The failed open of b is gone with its old context; b now reads the still empty error of a.
    EXPECT_STREQ(b.getLastError(), "");

    unit.onNth("rdrev", 1, Reply::silent());
    EXPECT_STREQ(b.getRevInfo(), "error");
    const std::string failure = a.getLastError();
    EXPECT_THAT(failure, EndsWith("Timeout expired"));

    {
        PowerMonitor c(a);
        EXPECT_EQ(c.getLastError(), failure);
        c.close();
        EXPECT_FALSE(a.isOpen());
        // Reopened through a while c still exists, so the end of the block shows that destroying c
        // does not close the shared port.
        EXPECT_TRUE(a.open());
    }
    // c is gone, a and b still drive the unit.
    EXPECT_TRUE(a.isOpen());
    EXPECT_STREQ(b.getSerial(), "12345XY");
}

TEST_F(MonitorTest, AssignmentReleasesThePreviousUnit)
{
    SimUnit other;
    // The fixture scripts only its own unit; this one needs its own answer for the constructor of
    // b.
    other.on("rdinfo", kInfo);
    PowerMonitor a(unit.path().c_str());
    PowerMonitor b(other.path().c_str());
    a = b;
    // Nothing refers to the first unit any more: its port is free again.
    PowerMonitor again(unit.path().c_str());
    EXPECT_TRUE(again.isOpen());
    EXPECT_TRUE(a.isOpen());
}

TEST_F(MonitorTest, LastOwnerClosesThePort)
{
    {
        PowerMonitor a(unit.path().c_str());
        PowerMonitor* b = new PowerMonitor(a);
        delete b;
        EXPECT_TRUE(a.isOpen());
        EXPECT_STREQ(a.getSerial(), "12345XY");
    }
    // A held port refuses a second monitor, so this open succeeds only if the last owner has
    // closed it.
    PowerMonitor again(unit.path().c_str());
    EXPECT_TRUE(again.isOpen());
}

TEST_F(MonitorTest, TextResultsShareOneBuffer)
{
    unit.on("rdrev", "xy H1.2\r\nz");
    PowerMonitor monitor(unit.path().c_str());
    const char* model = monitor.getModel();
    EXPECT_STREQ(model, "AB1C 2D3E");
    const char* revision = monitor.getRevInfo();
    // Both calls return the same address, so the earlier pointer now reads the revision. A caller
    // that needs both texts must copy the first.
    EXPECT_EQ(model, revision);
    EXPECT_STREQ(model, "H1.2\r\nz");

    // A failed text member returns "error" and leaves the buffer alone.
    unit.onNth("rdinfo", 3, Reply::silent());
    EXPECT_STREQ(monitor.getSerial(), "error");
    EXPECT_STREQ(revision, "H1.2\r\nz");
}

TEST_F(MonitorTest, LongTextIsCutAndStaysTerminated)
{
    const std::string revision = "H" + std::string(400, '7');
    unit.on("rdrev", revision);
    PowerMonitor monitor(unit.path().c_str());
    const char* text = monitor.getRevInfo();
    // Of the 401 characters sent, the "H" and 253 sevens remain, followed by the terminator.
    EXPECT_EQ(std::strlen(text), 254u);
    EXPECT_EQ(std::string(text), revision.substr(0, 254));
}

}  // namespace
