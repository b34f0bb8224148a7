// The rules of opm-sim's stateful unit that need no line: counts, wire
// pacing, the power source and the answers.
#include "sim/ModelServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

using namespace opm::sim;
using std::chrono::milliseconds;

// A power in dBm and the count the simulated unit must report for it.
struct CountCase {
    double dbm;
    int count;
};

class SimPowerCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(SimPowerCount, IsDbmTimesFortyRoundedAndFitsFiveCharacters)
{
    // The table holds 40 counts per dBm: -30.85 gives -1234, and 0.93 gives 37.2, so 37. -30.8625
    // lands on the half, -1234.5, and goes away from zero to -1235. The last two rows pass the
    // limits: -300 would be -12000 and becomes -9999, 3000 would be 120000 and becomes 99999,
    // since the minus sign takes one of the five characters.
    EXPECT_EQ(powerCount(GetParam().dbm), GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(Table, SimPowerCount,
                         ::testing::Values(CountCase{-30.85, -1234}, CountCase{-30.8625, -1235}, CountCase{0.0, 0},
                                           CountCase{0.93, 37}, CountCase{-50.0, -2000}, CountCase{-300.0, -9999},
                                           CountCase{3000.0, 99999}));

struct PacingCase {
    std::string bytes;
    int baud;
    long firstPauseMs;  // pause of the piece before pacing
};

class SimPacing : public ::testing::TestWithParam<PacingCase> {};

// The chunks carry the same bytes in order, and their pauses add up to the
// original pause plus the whole wire time (10 bits per byte), never more.
TEST_P(SimPacing, SpreadsTheReplyOverItsWireTime)
{
    const PacingCase& c = GetParam();
    // The reply is one piece with its own pause, so the checks can tell that pause from the time
    // added by pacing.
    Reply reply = Reply::delayed(milliseconds{c.firstPauseMs}, Reply::raw(c.bytes));
    const Reply out = paced(reply, c.baud);
    std::string bytes;
    long total = 0;
    for (const Piece& piece : out.parts) {
        bytes += piece.bytes;
        total += static_cast<long>(piece.pause.count());
    }
    EXPECT_EQ(bytes, c.bytes);
    // Integer division drops the fraction: 17 bytes at 57600 baud take 2.95 ms and count as 2, 96
    // bytes at 9600 take exactly 100.
    const long wireMs = static_cast<long>(c.bytes.size()) * 10 * 1000 / c.baud;
    // Pauses are whole milliseconds, so the sum may fall 1 ms short of the wire time. The 96-byte
    // row allows 129 to 130 ms, its first pause of 30 included.
    EXPECT_GE(total, c.firstPauseMs + wireMs - 1);
    EXPECT_LE(total, c.firstPauseMs + wireMs);
    // The original pause must come before the first byte, not be spread over the later chunks.
    EXPECT_GE(out.parts.front().pause.count(), c.firstPauseMs);
}

INSTANTIATE_TEST_SUITE_P(Table, SimPacing,
                         ::testing::Values(PacingCase{"rdpwr\r\n-1234\r\nOK>", 57600, 0},
                                           PacingCase{std::string(5000, 'x'), 57600, 0},
                                           PacingCase{std::string(96, 'x'), 9600, 30},
                                           PacingCase{"a", 300, 0}));

TEST(SimPacingWithoutBaud, LeavesTheReplyAlone)
{
    // A baud rate of 0 turns pacing off: one piece, with no pause added.
    const Reply out = paced(Reply::raw("abc"), 0);
    ASSERT_EQ(out.parts.size(), 1u);
    EXPECT_EQ(out.parts[0].bytes, "abc");
    EXPECT_EQ(out.parts[0].pause.count(), 0);
}

// opm-sim's --trace shows the bytes as the library's trace does (a tab as
// \x09, as in OPM_TRACE's file), each line after its time and direction.
TEST(SimTraceText, ShowsTheBytesAsTheLibrarysTraceDoes)
{
    const std::string path = ::testing::TempDir() + "opm_sim_trace." + std::to_string(::getpid()) + ".log";
    {
        // The inner block ends the life of the trace before the file is read back.
        Trace trace(path);
        trace.received("rdpwr\r\n");
        // The length is given because the text holds a zero byte: built from the literal alone,
        // the string would end after the tab and lose the last two bytes.
        trace.sent(std::string("a\"\\\t\0\xff", 6), milliseconds(0));
    }
    std::ifstream in(path);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    std::remove(path.c_str());
    // Only the end of a line is compared, as the time at its start differs on each run. The size
    // check comes first: for a line shorter than the end, the unsigned subtraction would wrap
    // round.
    const auto endsWith = [](const std::string& line, const std::string& end) {
        return line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
    };
    EXPECT_TRUE(endsWith(first, R"( host->unit "rdpwr\r\n")")) << first;
    EXPECT_TRUE(endsWith(second, R"( unit->host "a\"\\\x09\x00\xff")")) << second;
}

class SimCsvSource : public ::testing::Test {
protected:
    // Runs after each test of the fixture, also when load() threw.
    void TearDown() override { std::remove(path.c_str()); }
    PowerSource load(const std::string& text)
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before fromCsv opens the file. Each call replaces the earlier text.
        std::ofstream(path) << text;
        return PowerSource::fromCsv(path);
    }
    // One file per process: the tests run side by side, and so do the suites.
    std::string path = ::testing::TempDir() + "opm_power_source." + std::to_string(::getpid()) + ".csv";
};

TEST_F(SimCsvSource, TakesTheLastFieldOfEachLineAndStartsOver)
{
    // The heading, the comment and the empty line give no value, which leaves two; the third
    // next() is therefore the first value again.
    PowerSource source = load("time,dbm\r\n# comment\n\n0,-10\n1,-20.5\n");
    EXPECT_EQ(source.next(), -10.0);
    EXPECT_EQ(source.next(), -20.5);
    EXPECT_EQ(source.next(), -10.0);
}

TEST_F(SimCsvSource, RefusesALineThatIsNotANumber)
{
    // A heading is accepted as the first line above, but text after a value is refused, as are
    // trailing characters and a file with no value at all.
    for (const char* text : {"-10\nabc\n", "-10\n-20x\n", "# only a comment\n", "nan\n"}) {
        EXPECT_THROW(load(text), std::runtime_error) << text;
    }
}

class SimModelUnit : public ::testing::Test {
protected:
    // Each test gets a fresh unit, so a setting changed in one does not reach the next.
    ModelUnit unit{UnitState{}, PowerSource::constant(-30.85)};
};

TEST_F(SimModelUnit, SettingsChangeWhatTheReadingsReport)
{
    // The values in `before` are those of a default UnitState.
    struct {
        const char* set;
        const char* read;
        const char* before;
        const char* after;
    } cases[] = {
        {"stlambda 1310\r\n", "rdlambda\r\n", "1550", "1310"},
        {"strate s\r\n", "rdrate\r\n", "f", "s"},
        {"stmmode rel\r\n", "rdmmode\r\n", "abs", "rel"},
        {"stpol p2\r\n", "rdpol\r\n", "p1", "p2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unit.answer(c.read), c.before) << c.read;
        // An accepted setting answers with empty text, which tells it from "invalid value".
        EXPECT_EQ(unit.answer(c.set), "") << c.set;
        EXPECT_EQ(unit.answer(c.read), c.after) << c.read;
    }
}

TEST_F(SimModelUnit, InvalidValuesChangeNothing)
{
    // The values must match exactly: "F" is refused although "f" is a valid rate, and "ab"
    // although it begins "abs".
    for (const char* line : {"stlambda 15500\r\n", "stlambda x\r\n", "strate F\r\n", "stmmode ab\r\n", "stpol p3\r\n"}) {
        EXPECT_EQ(unit.answer(line), "invalid value") << line;
    }
    EXPECT_EQ(unit.answer("rdlambda\r\n"), "1550");
    EXPECT_EQ(unit.answer("rdrate\r\n"), "f");
    EXPECT_EQ(unit.answer("rdmmode\r\n"), "abs");
    EXPECT_EQ(unit.answer("rdpol\r\n"), "p1");
}

TEST_F(SimModelUnit, AnswersReadingsWhereTheLibraryReadsThem)
{
    EXPECT_EQ(unit.answer("rdpwr\r\n"), "-1234");
    // The leading space is part of the answer.
    EXPECT_EQ(unit.answer("rdbatt\r\n"), " 85");
    EXPECT_EQ(unit.answer("rdinfo\r\n"), "Model : SU12 A0B\r\nSerialNumber : SIM0001");
    EXPECT_EQ(unit.answer("rdrev\r\n").front(), 'H');
    EXPECT_EQ(unit.answer("rdfoo\r\n"), "unknown command");
}

}  // namespace
