// Faults of the caller: null and empty names, null and short buffers, sizes
// of 0, below 0 and huge, texts of 10,000 bytes, many names at once, and
// monitors destroyed while others share their unit. No crash, the documented
// results, and nothing left behind.
#include "opm/PowerMonitor.h"
#include "opm/opm.h"
#include "sim/SimUnit.h"
#include "tests/descriptors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ::testing::EndsWith;
using opm::PowerMonitor;
using opm::sim::SimUnit;

// Gives a model of 9 characters and a serial number of 7; kTextFunctions below expects these
// lengths, so the two change together.
const char kInfo[] = "Model : AB14 10XY\r\nSerialNumber : 12345XY";
// Several cases keep only kLong.c_str(), which stays valid because the string lives until the
// program ends and is never changed.
const std::string kLong(10000, 'x');

// ---- Members on a port that is not there -------------------------------------

struct MemberCase {
    const char* name;
    std::function<bool(PowerMonitor&)> failed;  // true when the member gave its failure value
};

void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.name; }

// Run in this order on one monitor whose port never opened. The failure value differs by return
// type: 100.0 for a power, 0 for a number, 'e' for a character, "error" for a text, false for an
// action.
const std::vector<MemberCase> kMembers = {
    {"isOpen", [](PowerMonitor& m) { return !m.isOpen(); }},
    {"flush", [](PowerMonitor& m) { return !m.flush(); }},
    {"open", [](PowerMonitor& m) { return !m.open(); }},
    {"getPower", [](PowerMonitor& m) { return m.getPower() == 100.0; }},
    {"getBatteryPower", [](PowerMonitor& m) { return m.getBatteryPower() == 0; }},
    {"getWavelength", [](PowerMonitor& m) { return m.getWavelength() == 0; }},
    {"setWavelength", [](PowerMonitor& m) { return !m.setWavelength(1550); }},
    {"getSampleRate", [](PowerMonitor& m) { return m.getSampleRate() == 'e'; }},
    {"setSampleRate", [](PowerMonitor& m) { return !m.setSampleRate('f'); }},
    {"getMode", [](PowerMonitor& m) { return std::string(m.getMode()) == "error"; }},
    {"setMode", [](PowerMonitor& m) { return !m.setMode("abs"); }},
    {"getPolarization", [](PowerMonitor& m) { return std::string(m.getPolarization()) == "error"; }},
    {"setPolarization", [](PowerMonitor& m) { return !m.setPolarization("p1"); }},
    {"getModel", [](PowerMonitor& m) { return std::string(m.getModel()) == "error"; }},
    {"getSerial", [](PowerMonitor& m) { return std::string(m.getSerial()) == "error"; }},
    {"getRevInfo", [](PowerMonitor& m) { return std::string(m.getRevInfo()) == "error"; }},
    {"getChannel", [](PowerMonitor& m) { return m.getChannel() == 0; }},
    {"close", [](PowerMonitor& m) { return m.close(); }},  // a closed port closes fine
};

struct NameCase {
    const char* name;
    const char* port;
    // Only the end is compared, since the text begins with a time stamp that changes from run to
    // run.
    const char* openFailure;  // the end of the last-error text after open()
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class BadName : public ::testing::TestWithParam<NameCase> {};

TEST_P(BadName, EveryMemberGivesItsFailureValue)
{
    // The constructor already tries to open the port, so the failure is recorded before any member
    // is called.
    PowerMonitor monitor(GetParam().port);
    EXPECT_THAT(monitor.getLastError(), EndsWith(GetParam().openFailure));
    for (const MemberCase& c : kMembers)
        EXPECT_TRUE(c.failed(monitor)) << c.name;
    // Opened once more so that the text compared next comes from open() and not from whichever
    // member ran last in the loop.
    monitor.open();
    EXPECT_THAT(monitor.getLastError(), EndsWith(GetParam().openFailure));
}

// The pointers may be null, so each case carries a name of its own. It also becomes part of the
// test's name, where googletest wants letters, digits and underscores, without repeats.
INSTANTIATE_TEST_SUITE_P(
    Names, BadName,
    ::testing::Values(NameCase{"Null", nullptr, "open: No such file or directory"},
                      NameCase{"Empty", "", "open: No such file or directory"},
                      NameCase{"TenThousandBytes", kLong.c_str(), "open: File name too long"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Arguments of the members --------------------------------------------------

class CallerFaults : public ::testing::Test {
protected:
    // The rule has to be in place before the monitor is built, because construction already talks
    // to the unit. Clearing afterwards leaves received() with only what the test itself causes.
    CallerFaults()
    {
        unit.on("rdinfo", kInfo);
        monitor = std::make_unique<PowerMonitor>(unit.path().c_str());
        unit.clearReceived();
    }

    // Declared before the monitor, so it is built first and destroyed last: the monitor closes its
    // port while the unit is still there.
    SimUnit unit;
    std::unique_ptr<PowerMonitor> monitor;
};

TEST_F(CallerFaults, NullAndLongTextArgumentsAreRefusedWithoutTraffic)
{
    const std::vector<const char*> texts = {nullptr, "", kLong.c_str()};
    for (const char* text : texts) {
        EXPECT_FALSE(monitor->setMode(text));
        EXPECT_FALSE(monitor->setPolarization(text));
    }
    EXPECT_FALSE(PowerMonitor::assignChannel(nullptr, 1));
    // Length alone is no reason for refusal here: the same 10,000 bytes that setMode() turns down
    // are accepted as a name.
    EXPECT_TRUE(PowerMonitor::assignChannel(kLong.c_str(), 0));
    // A refused argument is not recorded as a failure.
    EXPECT_STREQ(monitor->getLastError(), "");
    // A probe shows that nothing went out before it.
    EXPECT_EQ(monitor->getWavelength(), 0);
    // No rule answers this command, so the unit sends echo and prompt without a number, which
    // reads as 0. One single line here means that none of the calls above sent anything.
    EXPECT_EQ(unit.received(), "rdlambda\r\n");
}

struct LongAnswerCase {
    const char* name;
    const char* command;
    std::string answer;  // behind the echo
    std::string text;    // what the member gives: cut at 254 bytes
    std::function<const char*(PowerMonitor&)> read;
};

void PrintTo(const LongAnswerCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from CallerFaults.
class LongAnswer : public CallerFaults, public ::testing::WithParamInterface<LongAnswerCase> {};

TEST_P(LongAnswer, IsCutToTheBufferAndStaysTerminated)
{
    const LongAnswerCase& c = GetParam();
    // Takes the place of the fixture's answer where the command is "rdinfo". The monitor was built
    // with the short answer, so the long text can only come from a new exchange.
    unit.on(c.command, c.answer);
    const char* text = c.read(*monitor);
    ASSERT_EQ(std::strlen(text), 254u);
    EXPECT_EQ(std::string(text), c.text);
    EXPECT_STREQ(monitor->getLastError(), "");
}

const std::string kToken(10000, 'A');

// Each cut falls inside the long run: the " B" after the model token is never reached, and the
// revision keeps "H" plus 253 of the x's, 254 in all.
INSTANTIATE_TEST_SUITE_P(
    Answers, LongAnswer,
    ::testing::Values(
        LongAnswerCase{"Model", "rdinfo", "Model : " + kToken + " B", kToken.substr(0, 254),
                       [](PowerMonitor& m) { return m.getModel(); }},
        LongAnswerCase{"Serial", "rdinfo", "SerialNumber : " + kToken, kToken.substr(0, 254),
                       [](PowerMonitor& m) { return m.getSerial(); }},
        LongAnswerCase{"Revision", "rdrev", "H" + kLong, "H" + kLong.substr(0, 253),
                       [](PowerMonitor& m) { return m.getRevInfo(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallerFaults, OriginalDestroyedWhileACopyDrivesTheUnit)
{
    unit.on("rdpwr", "-1234");
    auto copy = std::make_unique<PowerMonitor>(*monitor);
    // Starts on a port that cannot open, so the assignment below has to replace a closed monitor
    // by one that shares the unit.
    PowerMonitor assigned("/dev/opm-no-such-port");
    assigned = *copy;
    // Self-assignment must not let go of the shared port; the readings below would fail if it did.
    assigned = assigned;
    monitor.reset();
    // The answer -1234 reads as -1234 / 40 = -30.85. The original is gone by now, so the copy
    // alone keeps the port open.
    EXPECT_EQ(copy->getPower(), -30.85);
    copy.reset();
    EXPECT_TRUE(assigned.isOpen());
    EXPECT_EQ(assigned.getPower(), -30.85);
    EXPECT_STREQ(assigned.getLastError(), "");
    // The last one releases the port when it goes.
    assigned = PowerMonitor("/dev/opm-no-such-port");
    // The path still exists after the last close because the simulated unit keeps its own slave
    // descriptor open.
    PowerMonitor again(unit.path().c_str());
    EXPECT_TRUE(again.isOpen());
}

// ---- Caller buffers of the port-keyed functions --------------------------------

struct BufferCase {
    const char* name;
    // Passed on as it stands; the real buffer has 64 bytes whatever this says.
    int size;
    bool nullBuffer;
};

void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class CallerBuffer : public ::testing::TestWithParam<BufferCase> {
protected:
    // Set up here and not in a constructor because the ASSERT macros return from the function,
    // which a constructor does not allow.
    void SetUp() override
    {
        unit.on("rdinfo", kInfo);
        unit.on("rdrev", "HW 1.2");
        ASSERT_EQ(openMonitor(port()), 1);
        // One failure, so that the last-error text is not empty.
        unit.on("rdpwr", opm::sim::Reply::raw("noise\r\nOK>"));
        // The raw reply lacks the echo of the command, so the reading fails and gives 100.0.
        ASSERT_EQ(::getPower(port()), 100.0);
    }
    // The port-keyed functions keep the monitor under its name beyond the test object, so it is
    // closed here, before the unit goes.
    void TearDown() override { closeMonitor(port()); }

    const char* port() const { return unit.path().c_str(); }

    SimUnit unit;
};

// The four functions with a caller buffer, each with the length of its text.
struct TextFunction {
    const char* name;
    int (*call)(const char*, char*, int);
    // Without the terminating zero, and the same for every buffer size.
    int length;
};

// getLastError comes last: the three successful queries before it must leave the recorded failure
// in place. Its length is 21 + 31 = 52.
const TextFunction kTextFunctions[] = {
    {"getModel", ::getModel, 9},
    {"getSerial", ::getSerial, 7},
    {"getRevInfo", ::getRevInfo, 6},
    {"getLastError", ::getLastError, 21 + 31},  // stamp, blank, "Reply does not echo the command"
};

TEST_P(CallerBuffer, WritesNothingOutsideSizeAndReturnsTheLength)
{
    const BufferCase& c = GetParam();
    constexpr std::size_t kRoom = 64;
    for (const TextFunction& f : kTextFunctions) {
        SCOPED_TRACE(f.name);
        std::vector<char> buffer(kRoom, '#');
        EXPECT_EQ(f.call(port(), c.nullBuffer ? nullptr : buffer.data(), c.size), f.length);
        // The number of bytes the call may touch. With size 1 only byte 0 is exempt and the other
        // 63 must still be '#'. Sizes of 0 and below are sorted out before the cast, which would
        // turn -1 into a huge number.
        const std::size_t written = c.nullBuffer || c.size <= 0 ? 0 : static_cast<std::size_t>(c.size);
        for (std::size_t i = written; i < kRoom; ++i)
            ASSERT_EQ(buffer[i], '#') << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CallerBuffer,
    ::testing::Values(BufferCase{"Zero", 0, false}, BufferCase{"MinusOne", -1, false},
                      BufferCase{"Lowest", INT_MIN, false}, BufferCase{"One", 1, false},
                      BufferCase{"NullWithSize", 64, true}, BufferCase{"NullWithHugeSize", INT_MAX, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Borrows the fixture but runs once, without a parameter, so neither this test nor SetUp() may
// call GetParam().
TEST_F(CallerBuffer, HugeBufferIsFilledWithZerosBehindTheText)
{
    constexpr int kHuge = 16 << 20;
    std::vector<char> buffer(kHuge, '#');
    for (const TextFunction& f : kTextFunctions) {
        SCOPED_TRACE(f.name);
        // Filled anew for each function, or the zeros left by the one before would satisfy the
        // check of the last byte.
        buffer.assign(kHuge, '#');
        EXPECT_EQ(f.call(port(), buffer.data(), kHuge), f.length);
        EXPECT_EQ(std::strlen(buffer.data()), static_cast<std::size_t>(f.length));
        EXPECT_EQ(buffer.back(), '\0');
    }
}

// ---- Names -------------------------------------------------------------------------

TEST(CallerNames, LongAndEmptyNamesAreRegisteredAndClosed)
{
    for (const char* name : {"", kLong.c_str()}) {
        // Traces the length, 0 or 10000, since the names themselves would be blank or flood the
        // output.
        SCOPED_TRACE(std::strlen(name));
        // Gives 1 although the port cannot open: the name gets a monitor, which stays closed.
        EXPECT_EQ(openMonitor(name), 1);
        EXPECT_EQ(isOpen(name), 0);
        EXPECT_EQ(getPower(name), 100.0);
        char error[128] = {};
        // More than 21 characters means that some text follows the time stamp and its blank.
        EXPECT_GT(getLastError(name, error, sizeof error), 21);
        EXPECT_EQ(closeMonitor(name), 1);
        EXPECT_EQ(closeMonitor(name), 0);
    }
}

TEST(CallerNames, TwoHundredNamesOpenAndCloseWithoutLeavingADescriptor)
{
    constexpr int kUnits = 120;
    constexpr int kMissing = 80;
    // Held by pointer because a SimUnit can be neither copied nor moved.
    std::vector<std::unique_ptr<SimUnit>> units;
    std::vector<std::string> names;
    for (int i = 0; i < kUnits; ++i) {
        units.push_back(std::make_unique<SimUnit>());
        units.back()->on("rdinfo", kInfo);
        names.push_back(units.back()->path());
    }
    for (int i = 0; i < kMissing; ++i)
        names.push_back("/dev/opm-no-such-port-" + std::to_string(i));

    // Counted once all units exist, so their own descriptors are part of both counts and only
    // those of the monitors can make a difference.
    const int before = openDescriptors();
    for (const std::string& name : names)
        ASSERT_EQ(openMonitor(name.c_str()), 1) << name;
    // The units' names were added first, so indexes 0 to 119 are open and 120 to 199 are closed.
    for (int i = 0; i < kUnits + kMissing; ++i)
        EXPECT_EQ(isOpen(names[i].c_str()), i < kUnits ? 1 : 0) << names[i];
    // Every seventh unit, 0 to 119, makes 18 exchanges while all 200 names are registered.
    for (int i = 0; i < kUnits; i += 7) {
        char model[16] = {};
        EXPECT_EQ(getModel(names[i].c_str(), model, sizeof model), 9);
    }
    for (const std::string& name : names) {
        EXPECT_EQ(closeMonitor(name.c_str()), 1) << name;
        EXPECT_EQ(closeMonitor(name.c_str()), 0) << name;
    }
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
