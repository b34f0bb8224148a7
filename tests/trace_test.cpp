// The wire trace: OPM_TRACE is read when the library is loaded, so main()
// runs this program again with it set to a file in a fresh folder, and the
// cases read that file back.
#include "monitor/MonitorContext.h"
#include "monitor/Trace.h"
#include "opm/PowerMonitor.h"
#include "sim/SimUnit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Regular expressions for the parts of a line that differ on each run: date and time to the
// microsecond here, a duration to the thousandth of a millisecond below.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";
const std::string kDuration = R"(\d+\.\d{3} ms)";

// Empty when the variable is not set, which is how main() tells its first run from the second.
std::string tracePath()
{
    const char* path = std::getenv("OPM_TRACE");
    return path ? path : "";
}

// The lines of the trace written since `from` lines.
std::vector<std::string> traceLines(std::size_t from = 0)
{
    // The whole file is read anew on each call. A test notes the number of lines before its
    // exchanges and passes it as `from`, so that lines of earlier tests are left out.
    std::ifstream in(tracePath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // The limit keeps the start inside the vector: a `from` past the end gives no lines instead of
    // an invalid iterator.
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())),
                                    lines.end());
}

// Makes a port's path match literally inside a regular expression: each special character gets a
// backslash before it ($& stands for the match), so "a.b" becomes "a\.b".
std::string quoted(const std::string& pattern)
{
    return std::regex_replace(pattern, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)");
}

TEST(Trace, EscapesEveryByteThatIsNotPlainText)
{
    // The tab is expected as \x09, unlike \r and \n, which keep their short forms. The explicit
    // length of 3 keeps the zero byte and the b after it.
    const std::pair<std::string, std::string> cases[] = {
        {"rdpwr\r\n", R"("rdpwr\r\n")"},
        {std::string("a\0b", 3), R"("a\x00b")"},
        {"\x7f\xff\t", R"("\x7f\xff\x09")"},
        {"say \"hi\" \\ OK>", R"("say \"hi\" \\ OK>")"},
        {"", R"("")"},
    };
    for (const auto& [bytes, shown] : cases)
        EXPECT_EQ(opm::trace::escaped(bytes), shown);
}

TEST(Trace, EachCommandAndItsReplyInOrderWithDurationAndOutcome)
{
    ASSERT_TRUE(opm::trace::enabled());
    opm::sim::SimUnit unit;
    unit.on("rdpwr", "-1234");
    unit.on("stlambda 1310", "");
    unit.on("rdbatt", opm::sim::Reply::silent());
    opm::MonitorContext context(unit.path());
    context.link.open(unit.path());
    // Counted after the port is open, so only the three exchanges below are compared.
    const std::size_t before = traceLines().size();

    context.exchange("rdpwr");
    context.exchangeWithText("stlambda", "1310");
    // No byte comes back, so this waits out the time limit; the expected line still has a reply,
    // shown as empty quotes, with a duration from 2000 to 2999 ms.
    EXPECT_THROW(context.exchange("rdbatt"), opm::timeout_exception);

    const std::string port = " " + quoted(unit.path()) + " ";
    // The file shows a carriage return as a backslash and an r, so the pattern needs two
    // backslashes to match the one in the file.
    const std::vector<std::string> expected = {
        kStamp + port + R"(host->unit "rdpwr\\r\\n")",
        kStamp + port + R"(unit->host "rdpwr\\r\\n-1234\\r\\nOK>" )" + kDuration + " ok",
        kStamp + port + R"(host->unit "stlambda 1310\\r\\n")",
        kStamp + port + R"(unit->host "stlambda 1310\\r\\n\\r\\nOK>" )" + kDuration + " ok",
        kStamp + port + R"(host->unit "rdbatt\\r\\n")",
        kStamp + port + R"(unit->host "" 2\d{3}\.\d{3} ms failed: Timeout expired)",
    };
    const std::vector<std::string> lines = traceLines(before);
    // Must stop the test on a difference, because the loop uses the index of one list in the
    // other.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i] << "\n  against " << expected[i];
}

// A reply that stops part-way shows what did come of it in the line of its
// failure.
TEST(Trace, AFailedReplyShowsTheBytesThatArrived)
{
    opm::sim::SimUnit unit;
    // Without the closing "OK>" the reply is never complete, so the exchange ends by the time
    // limit with these bytes in hand.
    unit.on("rdpwr", opm::sim::Reply::raw("rdpwr\r\n-12\xff"));
    opm::MonitorContext context(unit.path());
    context.link.open(unit.path());
    const std::size_t before = traceLines().size();

    EXPECT_THROW(context.exchange("rdpwr"), opm::timeout_exception);

    const std::vector<std::string> lines = traceLines(before);
    // The command's line comes first and the failed reply's second; the test stops here if
    // lines[1] does not exist.
    ASSERT_EQ(lines.size(), 2u);
    const std::string expected = kStamp + " " + quoted(unit.path()) +
                                 R"( unit->host "rdpwr\\r\\n-12\\xff" 2\d{3}\.\d{3} ms failed: Timeout expired)";
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(expected))) << lines[1] << "\n  against " << expected;
}

// A reply is marked by its call's outcome: another line's reply, or the
// line's own without a value, is no "ok".
TEST(Trace, AReplyIsMarkedByTheOutcomeOfItsCall)
{
    opm::sim::SimUnit unit;
    unit.on("rdinfo", "Model : AB1C 10XY\r\nSerialNumber : 1");
    // A complete reply, prompt included, but with the echo of another command: it fails for its
    // echo and not by the time limit.
    unit.onNth("rdpwr", 1, opm::sim::Reply::raw("rdbatt\r\n85\r\nOK>"));
    // Only the first wavelength query gets text without a number; the second falls back to the
    // 1550 set below.
    unit.onNth("rdlambda", 1, "xyz");
    unit.on("rdlambda", "1550");
    opm::PowerMonitor monitor(unit.path().c_str());
    ASSERT_TRUE(monitor.isOpen());
    const std::size_t before = traceLines().size();

    // The monitor reports these failures by its return value, kNoReading or 0, and the trace alone
    // tells the cause.
    EXPECT_EQ(monitor.getPower(), opm::kNoReading);
    EXPECT_EQ(monitor.getWavelength(), 0);
    EXPECT_EQ(monitor.getWavelength(), 1550);

    const std::string port = " " + quoted(unit.path()) + " ";
    const std::vector<std::string> expected = {
        kStamp + port + R"(host->unit "rdpwr\\r\\n")",
        kStamp + port + R"(unit->host "rdbatt\\r\\n85\\r\\nOK>" )" + kDuration +
            " failed: Reply does not echo the command",
        kStamp + port + R"(host->unit "rdlambda\\r\\n")",
        kStamp + port + R"(unit->host "rdlambda\\r\\nxyz\\r\\nOK>" )" + kDuration +
            " failed: Reply holds no number",
        kStamp + port + R"(host->unit "rdlambda\\r\\n")",
        kStamp + port + R"(unit->host "rdlambda\\r\\n1550\\r\\nOK>" )" + kDuration + " ok",
    };
    const std::vector<std::string> lines = traceLines(before);
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i] << "\n  against " << expected[i];
}

TEST(Trace, LinesOfSeveralThreadsStayWhole)
{
    constexpr int kUnits = 3, kExchanges = 100;
    std::vector<std::unique_ptr<opm::sim::SimUnit>> units;
    for (int i = 0; i < kUnits; ++i) {
        units.push_back(std::make_unique<opm::sim::SimUnit>());
        units.back()->on("rdpwr", "-1234");
    }
    const std::size_t before = traceLines().size();
    std::vector<std::thread> threads;
    // The index is captured by value, as the loop changes it while the threads run. Each thread
    // has its own unit and context; the trace file is what they share.
    for (int i = 0; i < kUnits; ++i)
        threads.emplace_back([&, i] {
            opm::MonitorContext context(units[i]->path());
            context.link.open(units[i]->path());
            for (int n = 0; n < kExchanges; ++n)
                context.exchange("rdpwr");
        });
    // Joined before the file is read, so that every exchange has written its lines.
    for (std::thread& thread : threads)
        thread.join();

    // One pattern for both directions: threads interleave, so the order of lines is not fixed, but
    // each must be a whole command or a whole reply.
    const std::regex line(kStamp + R"( \S+ (host->unit "rdpwr\\r\\n"|unit->host "rdpwr\\r\\n-1234\\r\\nOK>" )" +
                          kDuration + " ok)");
    const std::vector<std::string> lines = traceLines(before);
    // Two lines for each exchange: 2 x 3 x 100 = 600. A lost or split line changes this count or
    // fails the match below.
    EXPECT_EQ(lines.size(), 2u * kUnits * kExchanges);
    for (const std::string& text : lines)
        ASSERT_TRUE(std::regex_match(text, line)) << text;
}

}  // namespace

int main(int argc, char** argv)
{
    // The first run only prepares the environment and replaces itself; the second finds the path
    // set and goes on to the tests, so this cannot repeat. argv is passed on untouched, before
    // GoogleTest takes its flags out of it.
    if (tracePath().empty()) {
        std::string folder = (fs::temp_directory_path() / "opm-trace-XXXXXX").string();
        // mkdtemp writes the name it chose over the X's, hence the writable buffer; `folder` holds
        // the real path from here on.
        if (!::mkdtemp(folder.data()))
            return 1;
        const std::string file = folder + "/trace.log";
        ::setenv("OPM_TRACE", file.c_str(), 1);
        ::setenv("OPM_TRACE_TEST_FOLDER", folder.c_str(), 1);
        ::execv("/proc/self/exe", argv);
        // Reached only if execv failed, as it does not return otherwise.
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Set only by the first run above: when the caller had set OPM_TRACE, there is no such folder
    // and the caller's file is kept.
    if (const char* folder = std::getenv("OPM_TRACE_TEST_FOLDER")) {
        // With an error code remove_all does not throw on a file system error, so a failed removal
        // leaves the result of the tests as it is.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    return result;
}
