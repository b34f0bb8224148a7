// Optical power and battery level through a simulated unit: the reading's
// window, the power floor of the model, the rounding, and the failures.
#include "tests/unit_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using ::testing::EndsWith;
using opm::sim::Answer;
using opm::sim::Reply;
using opm_test::kDefaultModel;
using opm_test::kNoModel;
using opm_test::replyText;
using opm_test::UnitFixture;

using namespace std::string_literals;
using opm::CallStatus;
using opm::PowerMonitor;

const char kInvalidPosition[] = "invalid string position";
const char kNoNumber[] = "Reply holds no number";
const char kModelUnknown[] = "Model unknown (not read when the port opened): no power floor to read against";

struct PowerCase {
    const char* name;
    std::string model;
    Answer answer;        // to "rdpwr"; a text goes behind the echo
    double power;
    std::string failure;  // the end of the last-error text; empty: none
};

void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.name; }

class PowerTest : public UnitFixture, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerTest, ReadsScalesAndChecksTheFloor)
{
    const PowerCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect(c.model));
    unit.on("rdpwr", c.answer);

    EXPECT_DOUBLE_EQ(monitor->getPower(), c.power);
    // Whether 100.0 is a reading or a failure shows in the status alone.
    EXPECT_EQ(PowerMonitor::callStatus(), c.failure.empty() ? CallStatus::ok : CallStatus::failed);
    // The command goes out for every model, floor or not.
    EXPECT_EQ(unit.received(), "rdpwr\r\n");
    if (c.failure.empty())
        EXPECT_EQ(lastError(), "");
    else
        EXPECT_THAT(lastError(), EndsWith(c.failure));
}

const std::string kFloor1600 = "AB2C 10XY";

INSTANTIATE_TEST_SUITE_P(
    Replies, PowerTest,
    ::testing::Values(
        // Two decimals, an exact half going up.
        PowerCase{"Minus1234", kDefaultModel, "-1234", -30.85, ""},
        PowerCase{"Minus1235HalfGoesUp", kDefaultModel, "-1235", -30.87, ""},
        PowerCase{"ThirtySeven", kDefaultModel, "37", 0.93, ""},
        PowerCase{"One", kDefaultModel, "1", 0.03, ""},
        PowerCase{"MinusOne", kDefaultModel, "-1", -0.02, ""},
        PowerCase{"Zero", kDefaultModel, "0", 0.0, ""},
        // Floor -2000 for '1' at position 2: equal is valid, below is marked.
        PowerCase{"AtFloor2000", kDefaultModel, "-2000", -50.0, ""},
        PowerCase{"BelowFloor2000", kDefaultModel, "-2001", 101.0, ""},
        // Floor -1600 for '2'.
        PowerCase{"AtFloor1600", kFloor1600, "-1600", -40.0, ""},
        PowerCase{"BelowFloor1600", kFloor1600, "-1601", 101.0, ""},
        PowerCase{"FarBelowFloor1600", kFloor1600, "-1800", 101.0, ""},
        PowerCase{"AboveFloor1600", kFloor1600, "-1560", -39.0, ""},
        // No floor: no reading, but the command is sent and nothing recorded.
        PowerCase{"NoFloorDigit", "AB3C 10XY", "-1234", 100.0, ""},
        PowerCase{"NoFloorLetter", "ABZC 10XY", "37", 100.0, ""},
        // A model not read at the open: the floor is unknown, which fails.
        PowerCase{"NoModel", kNoModel, "-1234", 100.0, kModelUnknown},
        PowerCase{"ThreeCharacterModel", "A B", "-1234", 100.0, ""},
        // The window: five characters from position 7.
        PowerCase{"SixDigitsReadAsFive", kDefaultModel, "-123456", -30.85, ""},
        PowerCase{"LeadingBlanks", kDefaultModel, "  -12", -0.3, ""},
        PowerCase{"DigitsThenJunk", kDefaultModel, "12a34", 0.3, ""},
        // A window without a leading number is no reading, not 0 dBm.
        PowerCase{"NoDigits", kDefaultModel, "abc", 100.0, kNoNumber},
        PowerCase{"EchoAlone", kDefaultModel, "", 100.0, kNoNumber},
        PowerCase{"SignAlone", kDefaultModel, "- 12", 100.0, kNoNumber},
        PowerCase{"ZeroByteFirst", kDefaultModel, "\0" "123"s, 100.0, kNoNumber},
        PowerCase{"NoDigitsNoFloor", "AB3C 10XY", "abc", 100.0, kNoNumber},
        PowerCase{"SixCharacters", kDefaultModel, replyText("rdpwr\r"), 100.0, kInvalidPosition},
        PowerCase{"SixCharactersNoFloor", kNoModel, replyText("rdpwr\r"), 100.0, kInvalidPosition}),
    [](const auto& info) { return std::string(info.param.name); });

class PowerTimeout : public UnitFixture {};

TEST_F(PowerTimeout, GivesNoReading)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    unit.on("rdpwr", Reply::silent());
    EXPECT_DOUBLE_EQ(monitor->getPower(), 100.0);
    EXPECT_THAT(lastError(), EndsWith(" Timeout expired"));
}

struct BatteryCase {
    const char* name;
    Answer answer;  // to "rdbatt"; a text goes behind the echo
    int level;
    std::string failure;
};

void PrintTo(const BatteryCase& c, std::ostream* os) { *os << c.name; }

class BatteryTest : public UnitFixture, public ::testing::WithParamInterface<BatteryCase> {};

TEST_P(BatteryTest, ReadsFourCharactersFromPositionNine)
{
    const BatteryCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect());
    unit.on("rdbatt", c.answer);

    EXPECT_EQ(monitor->getBatteryPower(), c.level);
    EXPECT_EQ(PowerMonitor::callStatus(), c.failure.empty() ? CallStatus::ok : CallStatus::failed);
    EXPECT_EQ(unit.received(), "rdbatt\r\n");
    if (c.failure.empty())
        EXPECT_EQ(lastError(), "");
    else
        EXPECT_THAT(lastError(), EndsWith(c.failure));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, BatteryTest,
    ::testing::Values(BatteryCase{"SkipsOneCharacter", "x85", 85, ""},
                      BatteryCase{"FirstDigitIsSkipped", "85", 5, ""},
                      BatteryCase{"FourCharactersAtMost", "x12345", 1234, ""},
                      BatteryCase{"Negative", "x-7", -7, ""},
                      BatteryCase{"Zero", "x0", 0, ""},
                      BatteryCase{"DigitsThenJunk", "x4a2", 4, ""},
                      // No leading number: a failure, not a level of 0.
                      BatteryCase{"NoNumber", "xabcd", 0, kNoNumber},
                      BatteryCase{"ZeroByteFirst", "x\0" "85"s, 0, kNoNumber},
                      BatteryCase{"NineCharacters", "x", 0, kNoNumber},
                      BatteryCase{"EightCharacters", "", 0, kInvalidPosition}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
