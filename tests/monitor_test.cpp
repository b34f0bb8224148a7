// The monitor object: lifecycle, last-error text, shared contexts and the
// text buffer, through a simulated unit on a real pseudo-terminal.
#include "opm/PowerMonitor.h"
#include "sim/SimUnit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tests/failing_new.h"

namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using opm::PowerMonitor;
using opm::sim::Reply;
using opm::sim::SimUnit;
using Clock = std::chrono::steady_clock;

const char kInfo[] = "Model : AB1C 2D3E\r\nSerialNumber : 12345XY";
const std::string kStamp =
    "[0-9]{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

class MonitorTest : public ::testing::Test {
protected:
    MonitorTest() { unit.on("rdinfo", kInfo); }
    SimUnit unit;
};

TEST_F(MonitorTest, ConstructionOpensAndReadsTheModelOnce)
{
    PowerMonitor monitor(unit.path().c_str());
    EXPECT_TRUE(monitor.isOpen());
    EXPECT_STREQ(monitor.getLastError(), "");
    EXPECT_EQ(unit.received(), "rdinfo\r\n");
}

TEST(MonitorConstruction, MissingPortEndsWithTheFailedWrite)
{
    PowerMonitor monitor("/dev/opm-no-such-port");
    EXPECT_FALSE(monitor.isOpen());
    EXPECT_THAT(monitor.getLastError(), MatchesRegex(kStamp + "write: Bad file descriptor"));
    EXPECT_STREQ(monitor.getModel(), "error");
    EXPECT_FALSE(monitor.open());
    EXPECT_THAT(monitor.getLastError(), EndsWith("open: No such file or directory"));
}

TEST(MonitorConstruction, SilentUnitTimesOutOnce)
{
    SimUnit unit;
    unit.onAny(Reply::silent());
    const auto start = Clock::now();
    PowerMonitor monitor(unit.path().c_str());
    const auto took = Clock::now() - start;
    EXPECT_GT(took, 1900ms);
    EXPECT_LT(took, 3000ms);
    EXPECT_TRUE(monitor.isOpen());
    EXPECT_THAT(monitor.getLastError(), MatchesRegex(kStamp + "Timeout expired"));
    EXPECT_EQ(std::strlen(monitor.getLastError()), 21u + std::strlen("Timeout expired"));
}

TEST(MonitorConstruction, FailedAllocationOfTheContextDoesNotThrow)
{
    SimUnit unit;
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
    EXPECT_STREQ(monitor.getLastError(), "");
    EXPECT_EQ(unit.received(), "");
}

TEST_F(MonitorTest, CloseAndFlushOnAClosedPort)
{
    PowerMonitor monitor(unit.path().c_str());
    EXPECT_TRUE(monitor.flush());
    EXPECT_TRUE(monitor.close());
    EXPECT_FALSE(monitor.isOpen());
    EXPECT_TRUE(monitor.close());
    EXPECT_FALSE(monitor.flush());
    EXPECT_STREQ(monitor.getLastError(), "");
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
    const std::string first = monitor.getLastError();
    EXPECT_THAT(first, MatchesRegex(kStamp + "Timeout expired"));
    // A success leaves it, a new failure replaces it whole.
    EXPECT_STREQ(monitor.getModel(), "AB1C 2D3E");
    EXPECT_EQ(monitor.getLastError(), first);
    monitor.close();
    EXPECT_STREQ(monitor.getModel(), "error");
    EXPECT_THAT(monitor.getLastError(), MatchesRegex(kStamp + "write: Bad file descriptor"));
}

TEST_F(MonitorTest, SecondMonitorOnTheSamePortIsRefused)
{
    PowerMonitor first(unit.path().c_str());
    unit.clearReceived();
    PowerMonitor second(unit.path().c_str());
    EXPECT_TRUE(first.isOpen());
    EXPECT_FALSE(second.isOpen());
    EXPECT_THAT(std::string(second.getLastError()).substr(21), StartsWith("write: "));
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
        EXPECT_TRUE(a.open());
    }
    // c is gone, a and b still drive the unit.
    EXPECT_TRUE(a.isOpen());
    EXPECT_STREQ(b.getSerial(), "12345XY");
}

TEST_F(MonitorTest, AssignmentReleasesThePreviousUnit)
{
    SimUnit other;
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
    EXPECT_EQ(std::strlen(text), 254u);
    EXPECT_EQ(std::string(text), revision.substr(0, 254));
}

}  // namespace
