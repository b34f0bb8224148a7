// The port-keyed functions of libopm.so, driven through a simulated unit on a
// real pseudo-terminal: the registry, the fixed values for a name without a
// monitor, the caller-buffer copies and the argument and result conversions.
#include "opm/opm.h"
#include "sim/SimUnit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ::testing::EndsWith;
using ::testing::MatchesRegex;
using opm::sim::SimUnit;

// '1' at 2 (floor -2000), group '4' at 3 (polarization), '0' at 6 (1550).
const char kInfo[] = "Model : AB14 10XY\r\nSerialNumber : 12345678";
// Must agree with the labels in kInfo: 9 characters here and 8 in kSerial are the lengths the
// tests below expect getModel and getSerial to return.
const char kModel[] = "AB14 10XY";
const char kSerial[] = "12345678";
const char kMissingPort[] = "/dev/opm-no-such-port";
// The closing blank belongs to the stamp, so a message can be appended directly. MatchesRegex has
// to match the whole text, which pins the stamp's position as well as its form.
const std::string kStamp =
    "[0-9]{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// A caller buffer filled with '#', so that every byte written shows.
struct CallerBuffer {
    // Longer than the model (9) and the serial number (8), so bytes past the copied text stay
    // visible. The expected strings below are written out to 24 characters and have to change
    // along with this value.
    static constexpr int kSize = 24;
    // No zero byte is left in the array, so `bytes` is a C string only after a call has written a
    // terminator into it; EXPECT_STREQ on it relies on that.
    CallerBuffer() { std::memset(bytes, '#', sizeof bytes); }
    // The bytes, with '.' for a zero.
    std::string shown() const
    {
        // The length is passed because the array may hold no terminator, or several zeros;
        // building from the pointer alone would run past the end or stop at the first zero.
        std::string text(bytes, sizeof bytes);
        for (char& c : text)
            if (c == '\0')
                c = '.';
        return text;
    }
    char bytes[kSize];
};

// The name of a port with a monitor on a simulated unit; the monitor goes
// with the fixture.
class FlatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Scripted before the open, because openMonitor sends "rdinfo" itself and takes the model
        // from the answer.
        unit.on("rdinfo", kInfo);
        ASSERT_EQ(openMonitor(port()), 1);
        // A result of 1 from openMonitor only says that the name is registered, which also happens
        // without a device; isOpen tells whether the port was really opened.
        ASSERT_EQ(isOpen(port()), 1);
        // Drops the "rdinfo" of the opening, so that sent() reports only what the test itself
        // caused.
        unit.clearReceived();
    }

    // The registry outlives the fixture, so a name left in it would still be registered in the
    // next test. Closing a name that is not registered just returns 0, so tests that closed their
    // monitor, or never used kMissingPort, need no special case.
    void TearDown() override
    {
        closeMonitor(port());
        closeMonitor(kMissingPort);
    }

    const char* port() const { return unit.path().c_str(); }

    // The port name in upper case: another key, and no device.
    std::string otherCase() const
    {
        // Works on a copy and changes only a to z, so a path such as /dev/pts/3 becomes
        // /DEV/PTS/3, with digits and slashes kept.
        std::string name = unit.path();
        for (char& c : name)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return name;
    }

    // Everything the host wrote since SetUp. A probe exchange ("rdrev",
    // answered with its bare echo) goes behind it, so whatever was written
    // before has reached the unit when the probe returns.
    std::string sent()
    {
        char revision[8];
        // The bare echo holds no capital H, so the revision text is empty and the length 0. A name
        // without a monitor gives 0 as well, but then no probe is written and the EndsWith check
        // below fails: port() must still be registered and open when sent() is called.
        EXPECT_EQ(getRevInfo(port(), revision, sizeof revision), 0);
        std::string bytes = unit.received();
        const std::string probe = "rdrev\r\n";
        EXPECT_THAT(bytes, EndsWith(probe));
        // The expectation above does not stop the function, and with fewer bytes than the probe
        // the unsigned subtraction would wrap round to a huge size.
        if (bytes.size() >= probe.size())
            bytes.resize(bytes.size() - probe.size());
        // The next call of sent() in the same test starts from here, not from SetUp.
        unit.clearReceived();
        return bytes;
    }

    SimUnit unit;
};

// ---- Registry ---------------------------------------------------------------

TEST_F(FlatTest, OpeningARegisteredNameAgainKeepsItsMonitorAndSendsNothing)
{
    EXPECT_EQ(openMonitor(port()), 1);
    // Building a second monitor would have sent its own "rdinfo", so silence shows that the first
    // one was kept.
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(isOpen(port()), 1);
    // One monitor only: one close unregisters the name.
    EXPECT_EQ(closeMonitor(port()), 1);
    EXPECT_EQ(isOpen(port()), 0);
    EXPECT_EQ(closeMonitor(port()), 0);
}

TEST_F(FlatTest, CloseMonitorReleasesThePortForANewMonitor)
{
    ASSERT_EQ(closeMonitor(port()), 1);
    EXPECT_EQ(closeMonitor(port()), 0);
    // The new monitor could not have taken the port had the old one kept it.
    EXPECT_EQ(openMonitor(port()), 1);
    EXPECT_EQ(isOpen(port()), 1);
    // Can be read without the probe of sent(): openMonitor has already had the answer to this
    // line, so the line has reached the unit. SetUp cleared the earlier one, which leaves exactly
    // the query of the new monitor.
    EXPECT_EQ(unit.received(), "rdinfo\r\n");
    CallerBuffer error;
    EXPECT_EQ(getLastError(port(), error.bytes, CallerBuffer::kSize), 0);
}

TEST_F(FlatTest, NamesThatDifferInCaseAreDifferentMonitors)
{
    const std::string upper = otherCase();
    ASSERT_NE(upper, unit.path());
    // Registered although nothing can be opened under that name, hence 1 here and 0 from isOpen.
    EXPECT_EQ(openMonitor(upper.c_str()), 1);
    EXPECT_EQ(isOpen(upper.c_str()), 0);
    EXPECT_EQ(isOpen(port()), 1);
    EXPECT_EQ(closeMonitor(upper.c_str()), 1);
    EXPECT_EQ(closeMonitor(upper.c_str()), 0);
    EXPECT_EQ(isOpen(port()), 1);
    EXPECT_EQ(sent(), "");
}

TEST_F(FlatTest, NameWithoutADeviceIsRegisteredWithTheFailureRecorded)
{
    EXPECT_EQ(openMonitor(kMissingPort), 1);
    EXPECT_EQ(isOpen(kMissingPort), 0);
    CallerBuffer error;
    // The result is the length of the whole text, not of the part copied: a stamp of 21 characters
    // and a message of 31 make 52, of which 24 fit. The second call returns the same number, so
    // reading the text does not remove it.
    const int length = getLastError(kMissingPort, error.bytes, CallerBuffer::kSize);
    char whole[256] = {};
    EXPECT_EQ(getLastError(kMissingPort, whole, sizeof whole), length);
    // Why the open failed; no model query went to the port that did not open.
    EXPECT_THAT(whole, MatchesRegex(kStamp + "open: No such file or directory"));

    // The identity texts of a unit that does not answer.
    CallerBuffer serial;
    // The serial number differs from the other two texts here: its failure gives 0 and an
    // untouched buffer, while model and revision copy the word "error" and return its length, 5,
    // even when only 3 bytes fit.
    EXPECT_EQ(getSerial(kMissingPort, serial.bytes, CallerBuffer::kSize), 0);
    EXPECT_EQ(serial.shown(), CallerBuffer().shown());
    CallerBuffer model;
    EXPECT_EQ(getModel(kMissingPort, model.bytes, CallerBuffer::kSize), 5);
    EXPECT_EQ(model.shown(), "error...................");
    CallerBuffer revision;
    EXPECT_EQ(getRevInfo(kMissingPort, revision.bytes, 3), 5);
    EXPECT_EQ(revision.shown(), "err#####################");
}

TEST(FlatOpen, NullNameCreatesNothing)
{
    EXPECT_EQ(openMonitor(nullptr), 0);
    EXPECT_EQ(closeMonitor(nullptr), 0);
}

// ---- A name without a monitor -----------------------------------------------

struct AbsentCase {
    const char* function;
    // Returns double so that int, char and double results fit one table; all of them convert
    // exactly, so 'e' is compared as its character code 101. The second argument is the caller
    // buffer, which functions without a text result ignore.
    std::function<double(const char*, char*)> call;
    double expected;
};

TEST_F(FlatTest, NameWithoutAMonitorGivesTheFixedValuesAndSendsNothing)
{
    // The setters get 1550, 1 and 'a', which the Settings cases show to be accepted on a live
    // monitor, so their 0 comes from the name and not from a refused argument.
    const std::vector<AbsentCase> cases = {
        {"closeMonitor", [](const char* p, char*) { return closeMonitor(p); }, 0},
        {"isOpen", [](const char* p, char*) { return isOpen(p); }, 0},
        {"flush", [](const char* p, char*) { return flush(p); }, 0},
        {"getWavelength", [](const char* p, char*) { return getWavelength(p); }, 0},
        {"setWavelength", [](const char* p, char*) { return setWavelength(p, 1550); }, 0},
        {"getPower", [](const char* p, char*) { return getPower(p); }, 100.0},
        {"getChannel", [](const char* p, char*) { return getChannel(p); }, 0},
        {"getSampleRate", [](const char* p, char*) { return getSampleRate(p); }, 'e'},
        {"setSampleRate", [](const char* p, char*) { return setSampleRate(p, 'f'); }, 0},
        {"getPolarization", [](const char* p, char*) { return getPolarization(p); }, 0},
        {"setPolarization", [](const char* p, char*) { return setPolarization(p, 1); }, 0},
        {"getMode", [](const char* p, char*) { return getMode(p); }, 'e'},
        {"setMode", [](const char* p, char*) { return setMode(p, 'a'); }, 0},
        {"getBatteryPower", [](const char* p, char*) { return getBatteryPower(p); }, 0},
        {"getSerial", [](const char* p, char* b) { return getSerial(p, b, CallerBuffer::kSize); }, 0},
        {"getModel", [](const char* p, char* b) { return getModel(p, b, CallerBuffer::kSize); }, 0},
        {"getRevInfo", [](const char* p, char* b) { return getRevInfo(p, b, CallerBuffer::kSize); }, 0},
        {"getLastError", [](const char* p, char* b) { return getLastError(p, b, CallerBuffer::kSize); }, 0},
    };
    // Kept in a variable of its own because `names` stores only the pointer, which has to stay
    // valid through the loops.
    const std::string upper = otherCase();
    const std::vector<const char*> names = {"never-opened", nullptr, upper.c_str(), ""};
    for (const char* name : names) {
        for (const AbsentCase& c : cases) {
            SCOPED_TRACE(std::string(c.function) + " on " + (name ? "\"" + std::string(name) + "\"" : "null"));
            CallerBuffer buffer;
            EXPECT_EQ(c.call(name, buffer.bytes), c.expected);
            // Not even a terminator is written, so a caller can't rely on the buffer being a
            // string after a 0 from these functions.
            EXPECT_EQ(buffer.shown(), CallerBuffer().shown());
        }
    }
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(isOpen(port()), 1);
}

// ---- Caller buffers ---------------------------------------------------------

struct CopyCase {
    int size;
    // Passes a null pointer while `size` stays positive, so the null check is tested apart from
    // the size check.
    bool nullBuffer;
    const char* shown;  // the buffer afterwards, '.' for a zero
};

// GoogleTest finds this by argument type and uses it to describe the parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const CopyCase& c, std::ostream* os)
{
    *os << (c.nullBuffer ? "null buffer, size " : "size ") << c.size;
}

// FlatTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class SerialCopy : public FlatTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(SerialCopy, CopiesAsStrncpyAndReturnsTheFullLength)
{
    CallerBuffer buffer;
    const CopyCase& c = GetParam();
    // The result is 8 whatever the size, which is how a caller detects a cut: a result equal to or
    // above the size means there is no terminator. Size 8 is just full, and size 9 is the first to
    // hold the closing zero.
    EXPECT_EQ(getSerial(port(), c.nullBuffer ? nullptr : buffer.bytes, c.size), 8);
    EXPECT_EQ(buffer.shown(), c.shown);
    // The serial number is asked of the unit even when the size or the null buffer lets nothing be
    // copied.
    EXPECT_EQ(sent(), "rdinfo\r\n");
}

// The smallest int is written as -2147483647 - 1 because the literal 2147483648 does not fit an
// int.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SerialCopy,
    ::testing::Values(CopyCase{4, false, "1234####################"},   // cut, no terminator
                      CopyCase{8, false, "12345678################"},   // exactly full, no terminator
                      CopyCase{9, false, "12345678.###############"},
                      CopyCase{20, false, "12345678............####"},  // zeros up to size
                      CopyCase{1, false, "1#######################"},
                      CopyCase{0, false, "########################"},
                      CopyCase{-1, false, "########################"},
                      CopyCase{-2147483647 - 1, false, "########################"},
                      CopyCase{20, true, "########################"}),
    [](const auto& info) {
        const CopyCase& c = info.param;
        // Test names may hold only letters, digits and underscores and must differ: -1 becomes
        // SizeMinus1, and the two cases of size 20 become Size20 and Null20. The value is widened
        // before the sign is turned, since negating the smallest int would overflow.
        return std::string(c.nullBuffer ? "Null" : "Size") + (c.size < 0 ? "Minus" : "") +
               std::to_string(c.size < 0 ? -static_cast<long long>(c.size) : c.size);
    });

TEST_F(FlatTest, LastErrorAfterAGoodOpenIsEmptyAndZeroFilled)
{
    CallerBuffer buffer;
    // An empty last error is still copied, so 20 zeros are written and the last 4 bytes stay. A
    // serial number that could not be read also returns 0 but leaves the buffer alone.
    EXPECT_EQ(getLastError(port(), buffer.bytes, 20), 0);
    EXPECT_EQ(buffer.shown(), "....................####");
}

TEST_F(FlatTest, ModelAndSerialReadBackWhole)
{
    CallerBuffer model;
    EXPECT_EQ(getModel(port(), model.bytes, CallerBuffer::kSize), 9);
    EXPECT_STREQ(model.bytes, kModel);
    CallerBuffer serial;
    EXPECT_EQ(getSerial(port(), serial.bytes, CallerBuffer::kSize), 8);
    EXPECT_STREQ(serial.bytes, kSerial);
}

TEST_F(FlatTest, SerialOfASilentUnitLeavesTheBufferAlone)
{
    // Replaces the answer only after SetUp, so the port is open and the model known; it is the
    // later query alone that times out.
    unit.on("rdinfo", opm::sim::Reply::silent());
    CallerBuffer serial;
    EXPECT_EQ(getSerial(port(), serial.bytes, CallerBuffer::kSize), 0);
    EXPECT_EQ(serial.shown(), CallerBuffer().shown());
    char error[64] = {};
    getLastError(port(), error, sizeof error);
    EXPECT_THAT(error, EndsWith("Timeout expired"));
}

// ---- Forwarding and conversions ------------------------------------------------

struct ReadCase {
    const char* name;
    // Given without the line end, which the test adds when it compares the traffic; `answer` is
    // what the unit sends behind the echo.
    const char* command;
    const char* answer;
    std::function<double(const char*)> call;
    double expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class Reads : public FlatTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Reads, ForwardAndConvert)
{
    const ReadCase& c = GetParam();
    unit.on(c.command, c.answer);
    EXPECT_EQ(c.call(port()), c.expected);
    // One line and no more: a reading neither repeats its command nor asks for the model again.
    EXPECT_EQ(sent(), std::string(c.command) + "\r\n");
}

// Named functions because several cases share them; a char result widens to its code, so 'e'
// arrives as 101.
double polarization(const char* p) { return getPolarization(p); }
double mode(const char* p) { return getMode(p); }
double sampleRate(const char* p) { return getSampleRate(p); }

// Power is counts divided by 40: -1234 / 40 = -30.85. The count -2001 lies one below the floor of
// -2000 for this model and gives 101.0, which is distinct from the 100.0 of a failed call. Answers
// outside the known texts, such as "p3", "ABS" or "F", give the error value of their function.
INSTANTIATE_TEST_SUITE_P(
    Answers, Reads,
    ::testing::Values(ReadCase{"PolarizationP1", "rdpol", "p1", polarization, 1},
                      ReadCase{"PolarizationP2", "rdpol", "p2", polarization, 2},
                      ReadCase{"PolarizationError", "rdpol", "p3", polarization, 0},
                      ReadCase{"ModeRel", "rdmmode", "rel", mode, 'r'},
                      ReadCase{"ModeAbs", "rdmmode", "abs", mode, 'a'},
                      ReadCase{"ModeError", "rdmmode", "ABS", mode, 'e'},
                      ReadCase{"RateFast", "rdrate", "f", sampleRate, 'f'},
                      ReadCase{"RateError", "rdrate", "F", sampleRate, 'e'},
                      ReadCase{"Power", "rdpwr", "-1234", [](const char* p) { return getPower(p); }, -30.85},
                      ReadCase{"PowerBelowFloor", "rdpwr", "-2001", [](const char* p) { return getPower(p); }, 101.0},
                      ReadCase{"Wavelength", "rdlambda", "1550", [](const char* p) { return getWavelength(p); }, 1550},
                      ReadCase{"Battery", "rdbatt", " 85", [](const char* p) { return getBatteryPower(p); }, 85}),
    [](const auto& info) { return std::string(info.param.name); });

struct SetCase {
    const char* name;
    std::function<int(const char*)> call;
    int expected;
    // The exact bytes expected on the line; empty when the argument is refused before anything is
    // written.
    const char* sent;
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class Settings : public FlatTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(Settings, ConvertTheArgumentOrRefuseWithoutTraffic)
{
    const SetCase& c = GetParam();
    EXPECT_EQ(c.call(port()), c.expected);
    EXPECT_EQ(sent(), c.sent);
    CallerBuffer error;
    // Holds for refused arguments too: the caller learns of them from the 0 alone, and no last
    // error is recorded.
    EXPECT_EQ(getLastError(port(), error.bytes, CallerBuffer::kSize), 0);
}

// The argument is a template parameter, so each value yields a plain function that fits
// SetCase::call without a lambda per case.
template <int Polarization>
int polarizationTo(const char* p) { return setPolarization(p, Polarization); }
template <char Mode>
int modeTo(const char* p) { return setMode(p, Mode); }

// Number 12 guards against looking at the first digit only: its text is "p12", which must not pass
// as "p1". The upper-case modes and rate are refused rather than folded to lower case, and 850 is
// refused for the model in kInfo.
INSTANTIATE_TEST_SUITE_P(
    Arguments, Settings,
    ::testing::Values(SetCase{"Polarization1", polarizationTo<1>, 1, "stpol p1\r\n"},
                      SetCase{"Polarization2", polarizationTo<2>, 1, "stpol p2\r\n"},
                      SetCase{"Polarization0", polarizationTo<0>, 0, ""},
                      SetCase{"Polarization3", polarizationTo<3>, 0, ""},
                      SetCase{"Polarization12", polarizationTo<12>, 0, ""},
                      SetCase{"PolarizationMinus1", polarizationTo<-1>, 0, ""},
                      SetCase{"ModeA", modeTo<'a'>, 1, "stmmode abs\r\n"},
                      SetCase{"ModeR", modeTo<'r'>, 1, "stmmode rel\r\n"},
                      SetCase{"ModeX", modeTo<'x'>, 0, ""},
                      SetCase{"ModeUpperA", modeTo<'A'>, 0, ""},
                      SetCase{"ModeUpperR", modeTo<'R'>, 0, ""},
                      SetCase{"ModeZero", modeTo<'\0'>, 0, ""},
                      SetCase{"Wavelength1550", [](const char* p) { return setWavelength(p, 1550); }, 1, "stlambda 1550\r\n"},
                      SetCase{"Wavelength850", [](const char* p) { return setWavelength(p, 850); }, 0, ""},
                      SetCase{"RateSlow", [](const char* p) { return setSampleRate(p, 's'); }, 1, "strate s\r\n"},
                      SetCase{"RateUpperF", [](const char* p) { return setSampleRate(p, 'F'); }, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlatTest, ChannelFollowsTheAssignmentOfTheSerialNumber)
{
    EXPECT_EQ(getChannel(port()), 0);
    // The assignment is keyed by serial number, not by port name, and can be made or changed while
    // the monitor is open.
    EXPECT_EQ(assignChannel(kSerial, 3), 1);
    EXPECT_EQ(getChannel(port()), 3);
    EXPECT_EQ(assignChannel("12345679", 4), 1);
    EXPECT_EQ(getChannel(port()), 3);
    // A negative channel or a null serial number is refused and leaves the 3 in place; 0 is
    // accepted below and puts the unit back to having no channel.
    EXPECT_EQ(assignChannel(kSerial, -1), 0);
    EXPECT_EQ(assignChannel(nullptr, 1), 0);
    EXPECT_EQ(getChannel(port()), 3);
    EXPECT_EQ(assignChannel(kSerial, 0), 1);
    EXPECT_EQ(getChannel(port()), 0);
    assignChannel("12345679", 0);
    // One "rdinfo" for each of the five getChannel calls: the serial number is read anew every
    // time, while assignChannel sends nothing.
    EXPECT_EQ(sent(), "rdinfo\r\nrdinfo\r\nrdinfo\r\nrdinfo\r\nrdinfo\r\n");
}

TEST_F(FlatTest, FlushForwardsWithoutTraffic)
{
    // The 1 shows that a monitor was found; the same call on an unregistered name gives 0.
    EXPECT_EQ(flush(port()), 1);
    EXPECT_EQ(sent(), "");
}

}  // namespace
