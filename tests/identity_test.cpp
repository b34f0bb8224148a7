// Identity: model text, serial number, revision text and channel number, as
// read from the unit's answers.
#include "opm/PowerMonitor.h"
#include "sim/SimUnit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using ::testing::EndsWith;
using opm::PowerMonitor;
using opm::sim::Reply;
using opm::sim::SimUnit;

// A `model` of "error" stands for an answer without a usable model, and an empty `serial` for one
// without a serial number; the test picks its last-error check by the former.
struct InfoCase {
    const char* name;
    std::string answer;  // behind the echo of "rdinfo"
    std::string model;
    std::string serial;
};

class InfoTest : public ::testing::TestWithParam<InfoCase> {};

TEST_P(InfoTest, ModelAndSerialAreTheLeftmostWholeMatches)
{
    SimUnit unit;
    // Set before the monitor is built, so that the constructor already meets this answer.
    unit.on("rdinfo", GetParam().answer);
    PowerMonitor monitor(unit.path().c_str());
    EXPECT_EQ(std::string(monitor.getModel()), GetParam().model);
    EXPECT_EQ(std::string(monitor.getSerial()), GetParam().serial);
    // No model is a failure with its own text; no serial number is none.
    if (GetParam().model == "error")
        EXPECT_THAT(monitor.getLastError(), ::testing::EndsWith(" Reply holds no model"));
    else
        EXPECT_STREQ(monitor.getLastError(), "");
}

// A model is two runs of capitals and digits with exactly one blank between them and one after the
// colon. "X1" has no second run, so the search moves on to the later label. A match ends at the
// first character that does not fit: "2D3E-R7" yields "2D3E", and "12ab" yields the serial number
// "12".
INSTANTIATE_TEST_SUITE_P(
    Replies, InfoTest,
    ::testing::Values(
        InfoCase{"ModelFirst", "Model : AB1C 2D3E\r\nSerialNumber : 12345XY", "AB1C 2D3E", "12345XY"},
        InfoCase{"SerialFirst", "SerialNumber : 12345XY\r\nModel : AB1C 2D3E", "AB1C 2D3E", "12345XY"},
        InfoCase{"OneToken", "Model : AB1C\r\nSerialNumber : 1", "error", "1"},
        InfoCase{"LowerCase", "Model : ab1c 2D3E", "error", ""},
        InfoCase{"TwoBlanksAfterColon", "Model :  AB1C 2D3E", "error", ""},
        InfoCase{"TwoBlanksBetween", "Model : AB1C  2D3E", "error", ""},
        InfoCase{"HyphenEndsToken", "Model : AB1C 2D3E-R7", "AB1C 2D3E", ""},
        InfoCase{"LaterLabelMatches", "Model : X1\r\nModel : AB1C 2D3E", "AB1C 2D3E", ""},
        InfoCase{"SerialLowerCaseTail", "SerialNumber : 12ab", "error", "12"},
        InfoCase{"NoLabels", "Name : AB1C 2D3E", "error", ""},
        InfoCase{"PromptLikeTextInside", "Model : AB1C 2D3E\r\nOK", "AB1C 2D3E", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct RevisionCase {
    const char* name;
    std::string answer;
    // Empty when the answer holds no capital H, which counts as a success and records no error.
    std::string revision;
};

class RevisionTest : public ::testing::TestWithParam<RevisionCase> {};

TEST_P(RevisionTest, RevisionRunsFromTheFirstCapitalH)
{
    SimUnit unit;
    unit.on("rdinfo", "Model : AB1C 2D3E");
    unit.on("rdrev", GetParam().answer);
    PowerMonitor monitor(unit.path().c_str());
    EXPECT_EQ(std::string(monitor.getRevInfo()), GetParam().revision);
    EXPECT_STREQ(monitor.getLastError(), "");
}

// The text runs to the end of the answer, line ends included: "xy H1\r\nz" loses only its first
// three characters. Later capitals do not matter, so "H1 H2" stays whole.
INSTANTIATE_TEST_SUITE_P(
    Replies, RevisionTest,
    ::testing::Values(RevisionCase{"MultiLine", "xy H1\r\nz", "H1\r\nz"},
                      RevisionCase{"LowerCaseOnly", "hw 1.0", ""},
                      RevisionCase{"FirstOfSeveral", "H1 H2", "H1 H2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Identity, TimeoutOnInfoGivesErrorAndChannelZero)
{
    SimUnit unit;
    unit.on("rdinfo", "Model : AB1C 2D3E\r\nSerialNumber : 12345XY");
    PowerMonitor monitor(unit.path().c_str());
    // A real assignment is made first, so that the 0 below can come only from the failed reading:
    // the channel is not remembered from the serial number the unit gave before.
    PowerMonitor::assignChannel("12345XY", 3);
    unit.on("rdinfo", Reply::silent());
    EXPECT_STREQ(monitor.getSerial(), "error");
    EXPECT_THAT(monitor.getLastError(), EndsWith("Timeout expired"));
    EXPECT_EQ(monitor.getChannel(), 0);
    // The table is static and outlives the monitor. The next test uses the same serial number and
    // expects channel 0 at its start.
    PowerMonitor::assignChannel("12345XY", 0);
}

TEST(Identity, ChannelComesFromTheAssignedTable)
{
    SimUnit unit;
    unit.on("rdinfo", "Model : AB1C 2D3E\r\nSerialNumber : 12345XY");
    PowerMonitor monitor(unit.path().c_str());

    EXPECT_EQ(monitor.getChannel(), 0);
    EXPECT_TRUE(PowerMonitor::assignChannel("12345XY", 1));
    EXPECT_EQ(monitor.getChannel(), 1);
    // Refused assignments must not disturb the stored one, hence the second look at channel 1.
    EXPECT_FALSE(PowerMonitor::assignChannel("12345XY", -1));
    EXPECT_FALSE(PowerMonitor::assignChannel(nullptr, 2));
    EXPECT_EQ(monitor.getChannel(), 1);
    // Serial numbers are compared with case, so this makes a second entry, which is reset to 0 at
    // the end of the block.
    EXPECT_TRUE(PowerMonitor::assignChannel("12345xy", 5));  // another serial
    EXPECT_EQ(monitor.getChannel(), 1);
    EXPECT_TRUE(PowerMonitor::assignChannel("12345XY", 0));
    EXPECT_EQ(monitor.getChannel(), 0);
    PowerMonitor::assignChannel("12345xy", 0);

    // A unit without a serial number has no channel.
    unit.on("rdinfo", "Model : AB1C 2D3E");
    // An empty serial number is a valid answer, unlike the "error" of a time-out. Both lead to
    // channel 0, and only the last error tells them apart.
    EXPECT_STREQ(monitor.getSerial(), "");
    EXPECT_EQ(monitor.getChannel(), 0);
    EXPECT_STREQ(monitor.getLastError(), "");
}

}  // namespace
