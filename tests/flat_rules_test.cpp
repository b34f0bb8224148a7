// The rules behind the port-keyed functions, called directly: the argument
// and result conversions, the caller-buffer copy, the registry's keys, and
// what openMonitor leaves in the registry when memory runs out.
#include "flat/Conversions.h"
#include "flat/MonitorRegistry.h"
#include "opm/opm.h"
#include "sim/SimUnit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tests/failing_new.h"

namespace {

using namespace opm::flat;

TEST(ModeText, OnlyLowerCaseAAndRHaveAText)
{
    struct Case { char mode; const char* text; };
    const Case cases[] = {{'a', "abs"}, {'r', "rel"}, {'A', nullptr}, {'R', nullptr},
                          {'e', nullptr}, {'\0', nullptr}, {'\xe1', nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        if (c.text)
            EXPECT_STREQ(modeText(c.mode), c.text);
        else
            EXPECT_EQ(modeText(c.mode), nullptr);
    }
}

TEST(ModeCode, IsTheFirstCharacterOfTheText)
{
    struct Case { const char* text; char code; };
    const Case cases[] = {{"abs", 'a'}, {"rel", 'r'}, {"error", 'e'}, {"", 'e'}, {nullptr, 'e'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        EXPECT_EQ(modeCode(c.text), c.code);
    }
}

TEST(PolarizationText, IsPFollowedByTheDecimalNumber)
{
    struct Case { int number; const char* text; };
    const Case cases[] = {{1, "p1"}, {2, "p2"}, {0, "p0"}, {-1, "p-1"}, {12, "p12"},
                          {-2147483647 - 1, "p-2147483648"}};
    for (const Case& c : cases)
        EXPECT_EQ(polarizationText(c.number), c.text);
}

TEST(PolarizationNumber, IsTheDigitBehindThePOrZero)
{
    struct Case { const char* text; int number; };
    const Case cases[] = {{"p1", 1}, {"p2", 2}, {"error", 0}, {"p", 0}, {"", 0},
                          {"px", 0}, {"p9", 9}, {nullptr, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        EXPECT_EQ(polarizationNumber(c.text), c.number);
    }
}

TEST(CopyOut, WritesAtMostSizeBytesAndReturnsTheWholeLength)
{
    struct Case { const char* text; int size; bool nullBuffer; const char* shown; };
    const Case cases[] = {
        {"abcdef", 3, false, "abc#####"},
        {"abcdef", 6, false, "abcdef##"},
        {"abcdef", 7, false, "abcdef.#"},
        {"ab", 8, false, "ab......"},
        {"", 4, false, "....####"},
        {"abcdef", 0, false, "########"},
        {"abcdef", -5, false, "########"},
        {"abcdef", 8, true, "########"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " into " + std::to_string(c.size));
        char buffer[8];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(copyOut(c.text, c.nullBuffer ? nullptr : buffer, c.size), static_cast<int>(std::strlen(c.text)));
        std::string shown(buffer, sizeof buffer);
        for (char& ch : shown)
            if (ch == '\0')
                ch = '.';
        EXPECT_EQ(shown, c.shown);
    }
}

// Monitors on names without a device: construction fails at once, so the
// keys can be studied without a unit.
TEST(MonitorRegistry, KeysAreTheExactBytesOfTheName)
{
    opm::MonitorRegistry registry;
    const char* names[] = {"/dev/opm-none-a", "/dev/OPM-none-a", "/dev/opm-none-a ", "/dev/opm-none-\xe4", ""};
    for (const char* name : names)
        registry.obtain(name);
    EXPECT_EQ(registry.size(), 5u);
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ASSERT_NE(registry.find(name), nullptr);
        EXPECT_EQ(registry.obtain(name), registry.find(name));
    }
    EXPECT_EQ(registry.size(), 5u);
    EXPECT_EQ(registry.find("/dev/opm-none-"), nullptr);
    EXPECT_EQ(registry.find(nullptr), nullptr);

    EXPECT_TRUE(registry.remove("/dev/OPM-none-a"));
    EXPECT_FALSE(registry.remove("/dev/OPM-none-a"));
    EXPECT_FALSE(registry.remove(nullptr));
    EXPECT_NE(registry.find("/dev/opm-none-a"), nullptr);
    EXPECT_EQ(registry.size(), 4u);

    registry.clear();
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(registry.find("/dev/opm-none-a"), nullptr);
}

// Every allocation that opening a monitor makes fails in turn (alone, or with
// all that follow it): the result is 1 with the name registered, or 0 with
// nothing registered, and no exception gets out.
class OpenOutOfMemory : public ::testing::TestWithParam<bool> {};

TEST_P(OpenOutOfMemory, LeavesNothingHalfRegistered)
{
    opm::sim::SimUnit unit;
    unit.on("rdinfo", "Model : AB14 10XY\r\nSerialNumber : 12345678");
    const char* port = unit.path().c_str();
    opm::MonitorRegistry& registry = opm::registry();
    ASSERT_EQ(registry.size(), 0u);
    bool refused = false;   // a failure that ended in 0
    bool survived = false;  // a failure inside the monitor, which still registered
    for (long n = 0; n < 10000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        allocationFailed = false;
        failOnlyOnce = GetParam();
        allocationsBeforeFailure = n;
        int opened = -1;
        try {
            opened = openMonitor(port);
        } catch (...) {
            opened = -2;
        }
        allocationsBeforeFailure = -1;
        ASSERT_NE(opened, -2) << "an exception left openMonitor";
        ASSERT_TRUE(opened == 0 || opened == 1);
        EXPECT_EQ(registry.size(), static_cast<std::size_t>(opened));
        EXPECT_EQ(registry.find(port) != nullptr, opened == 1);
        refused = refused || opened == 0;
        survived = survived || (opened == 1 && allocationFailed);
        closeMonitor(port);
        ASSERT_EQ(registry.size(), 0u);
        if (!allocationFailed)
            break;
    }
    EXPECT_TRUE(refused);
    // A single failure inside the monitor's construction is the monitor's
    // own to record: it is registered all the same. (The name's place in the
    // registry is taken before the monitor is built, so a monitor may also
    // survive when every allocation after its own failure fails.)
    if (GetParam())
        EXPECT_TRUE(survived);
    // The port is free again, and a monitor on it works.
    ASSERT_EQ(openMonitor(port), 1);
    EXPECT_EQ(isOpen(port), 1);
    char model[16] = {};
    EXPECT_EQ(getModel(port, model, sizeof model), 9);
    EXPECT_STREQ(model, "AB14 10XY");
    EXPECT_EQ(closeMonitor(port), 1);
}

INSTANTIATE_TEST_SUITE_P(Allocations, OpenOutOfMemory, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OneFails" : "AllFailFromThere"; });

}  // namespace
