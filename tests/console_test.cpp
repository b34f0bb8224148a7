// A line as typed (exchangeLine): the bytes on the wire, the answer behind
// the echo, the refusals on the host, and which lines change a setting.
#include "opm/PowerMonitor.h"
#include "tests/unit_fixture.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using opm::CallStatus;
using opm::FailureKind;
using opm::PowerMonitor;
using opm::sim::Reply;
using opm_test::UnitFixture;

struct LineCase {
    const char* name;
    // The text up to the first blank also picks the command the scripted answer is hung on.
    std::string line;
    const char* answer;   // scripted for the line's command word; null: none
    CallStatus status;
    std::string result;
    // Without echo or answer. Empty for a refused line, which must put nothing on the port.
    std::string wire;     // what the host wrote
};

// GoogleTest finds this by argument-dependent lookup and shows the name instead of dumping the
// struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ExchangeLineTest : public UnitFixture, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ExchangeLineTest, SendsTheLineAndGivesTheAnswer)
{
    const LineCase& c = GetParam();
    // A fatal failure inside connect() returns only from connect(), so the macro is needed to end
    // the test here.
    ASSERT_NO_FATAL_FAILURE(connect());
    // "stlambda 1310" has its blank at 8, which gives "stlambda"; "rdbatt" has none, so find gives
    // npos and substr keeps the whole line.
    if (c.answer)
        unit.on(c.line.substr(0, c.line.find(' ')), c.answer);
    const std::string result = monitor->exchangeLine(c.line.c_str());
    // Asked before lastError(), since reading the error text is a call too.
    EXPECT_EQ(PowerMonitor::callStatus(), c.status);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(sent(), c.wire);
    // Holds for the refused lines as well: a refusal leaves no error text, unlike the timeout
    // below.
    EXPECT_EQ(lastError(), "");
}

// The limit is 64 characters without the line end: 64 go out as 66 bytes, 65 are refused. In
// "rd\x01pwr" the escape stops at p, which is no hex digit.
INSTANTIATE_TEST_SUITE_P(
    Lines, ExchangeLineTest,
    ::testing::Values(
        LineCase{"query", "rdbatt", " 97", CallStatus::ok, " 97", "rdbatt\r\n"},
        LineCase{"setting", "stlambda 1310", "", CallStatus::ok, "", "stlambda 1310\r\n"},
        LineCase{"answerOfLines", "rdinfo", "Model : AB1C 10XY\r\nSerialNumber : 1", CallStatus::ok,
                 "Model : AB1C 10XY\r\nSerialNumber : 1", "rdinfo\r\n"},
        LineCase{"empty", "", nullptr, CallStatus::refused, "error", ""},
        LineCase{"lineEndInside", "rdpwr\r\nstmmode rel", nullptr, CallStatus::refused, "error", ""},
        LineCase{"controlByte", std::string("rd\x01pwr"), nullptr, CallStatus::refused, "error", ""},
        LineCase{"tooLong", std::string(65, 'r'), nullptr, CallStatus::refused, "error", ""},
        LineCase{"longest", std::string(64, 'r'), "x", CallStatus::ok, "x", std::string(64, 'r') + "\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeLineTest, AFailedExchangeIsAFailureOfItsKind)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    unit.on("rdpwr", Reply::silent());
    EXPECT_STREQ(monitor->exchangeLine("rdpwr"), "error");
    EXPECT_EQ(PowerMonitor::callStatus(), CallStatus::failed);
    EXPECT_EQ(PowerMonitor::failureKind(), FailureKind::timeout);
    EXPECT_NE(lastError().find("Timeout expired"), std::string::npos) << lastError();
}

TEST(ChangesSetting, TheSettingWordsOnly)
{
    // The whole first word must match, so "stlambdax" does not count, while a bare "stmmode" does.
    // A line end inside gives false even behind a setting word.
    const struct {
        const char* line;
        bool changes;
    } cases[] = {
        {"stlambda 1310", true}, {"strate f", true}, {"stmmode rel", true}, {"stpol p2", true},
        {"stmmode", true},       {"rdlambda", false}, {"rdpwr", false},     {"stlambdax 1", false},
        {"", false},             {nullptr, false},    {"strate f\r\n", false},
    };
    // The message needs its own text for null, as streaming a null char pointer is undefined.
    for (const auto& c : cases)
        EXPECT_EQ(PowerMonitor::changesSetting(c.line), c.changes) << (c.line ? c.line : "null");
}

}  // namespace
