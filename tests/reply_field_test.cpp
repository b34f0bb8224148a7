// Fixed-position fields of reply texts: the slice, the single character and
// the leading-integer conversion, and where each stops being readable.
#include "commands/ReplyField.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace {

using namespace std::string_literals;
namespace field = opm::field;

// The failure message of `read`, or the empty text when it succeeded.
std::string failureOf(const std::function<void()>& read)
{
    try {
        read();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

const char kNoNumber[] = "Reply holds no number";

struct NumberCase {
    std::string text;
    std::size_t position;
    std::size_t count;
    int value;
    bool holdsNumber = true;
};

void PrintTo(const NumberCase& c, std::ostream* os)
{
    *os << ::testing::PrintToString(c.text) << " at " << c.position;
}

class NumberField : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberField, ReadsTheLeadingIntegerOfTheWindow)
{
    const NumberCase& c = GetParam();
    int value = 0;
    EXPECT_EQ(failureOf([&] { value = field::number(c.text, c.position, c.count); }),
              c.holdsNumber ? "" : kNoNumber);
    if (c.holdsNumber)
        EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, NumberField,
    ::testing::Values(
        NumberCase{"rdpwr\r\n-1234", 7, 5, -1234},
        NumberCase{"rdpwr\r\n-123456", 7, 5, -1234},   // the window ends the number
        NumberCase{"rdpwr\r\n12345", 7, 4, 1234},
        NumberCase{"rdpwr\r\n  -12", 7, 5, -12},       // blanks skipped
        NumberCase{"rdpwr\r\n\t\r\n7", 7, 5, 7},       // any white space
        NumberCase{"rdpwr\r\n+42x", 7, 5, 42},
        NumberCase{"rdpwr\r\n12ab3", 7, 5, 12},        // stops at a non-digit
        NumberCase{"rdpwr\r\n0", 7, 5, 0},             // a reading of 0
        NumberCase{"rdpwr\r\n-0", 7, 5, 0},
        // No number at all: no reading, not 0.
        NumberCase{"rdpwr\r\nabc", 7, 5, 0, false},    // no digits
        NumberCase{"rdpwr\r\n- 5", 7, 5, 0, false},    // sign without digits
        NumberCase{"rdpwr\r\n+-5", 7, 5, 0, false},    // one sign only
        NumberCase{"rdpwr\r\n-", 7, 5, 0, false},
        NumberCase{"rdpwr\r\n", 7, 5, 0, false},       // ends exactly at the position
        NumberCase{"rdpwr\r\n      12", 7, 5, 0, false},  // the digits lie outside
        NumberCase{"rdpwr\r\n\0" "12"s, 7, 5, 0, false},  // a zero byte first
        NumberCase{"rd\0" "12"s, 3, 2, 12},            // a zero byte before the window
        NumberCase{"12\0" "34"s, 0, 5, 12},            // a zero byte ends the number
        NumberCase{"99999999999", 0, 11, INT_MAX},     // clamped, not undefined
        NumberCase{"-99999999999", 0, 12, INT_MIN}));

struct ShortCase {
    std::string text;
    std::size_t position;
    bool fails;
    const char* numberFailure = "";  // when the text reaches the position
};

void PrintTo(const ShortCase& c, std::ostream* os)
{
    *os << ::testing::PrintToString(c.text) << " at " << c.position;
}

class ShortText : public ::testing::TestWithParam<ShortCase> {};

// slice and number fail only when the text ends before the position; the
// single character fails already when the text ends at it.
TEST_P(ShortText, FailsWithInvalidStringPosition)
{
    const ShortCase& c = GetParam();
    const std::string expected = c.fails ? "invalid string position" : "";
    EXPECT_EQ(failureOf([&] { field::slice(c.text, c.position, 3); }), expected);
    EXPECT_EQ(failureOf([&] { field::number(c.text, c.position, 3); }), c.fails ? expected : c.numberFailure);
    const std::string atExpected = c.position >= c.text.size() ? "invalid string position" : "";
    EXPECT_EQ(failureOf([&] { field::at(c.text, c.position); }), atExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ShortText,
    ::testing::Values(ShortCase{"rdpwr\r", 7, true},     // one short of the echo
                      ShortCase{"rdpwr\r\n", 7, false, kNoNumber},  // exactly the echo
                      ShortCase{"rdpwr\r\n1", 7, false},
                      ShortCase{"", 0, false, kNoNumber},
                      ShortCase{"", 1, true}));

struct SliceCase {
    std::string text;
    std::size_t position;
    std::size_t count;
    std::string slice;
};

void PrintTo(const SliceCase& c, std::ostream* os)
{
    *os << ::testing::PrintToString(c.text) << " at " << c.position;
}

class SliceField : public ::testing::TestWithParam<SliceCase> {};

TEST_P(SliceField, TakesAtMostCountCharacters)
{
    const SliceCase& c = GetParam();
    EXPECT_EQ(field::slice(c.text, c.position, c.count), c.slice);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, SliceField,
    ::testing::Values(SliceCase{"rdmmode\r\nabs", 9, 3, "abs"},
                      SliceCase{"rdmmode\r\nrelative", 9, 3, "rel"},
                      SliceCase{"rdmmode\r\nab", 9, 3, "ab"},
                      SliceCase{"rdmmode\r\n", 9, 3, ""},
                      SliceCase{"rdpol\r\np\0" "1"s, 7, 2, "p\0"s}));

TEST(CharField, ReadsTheCharacterAtThePosition)
{
    EXPECT_EQ(field::at("rdrate\r\nf", 8), 'f');
    EXPECT_EQ(field::at("rdrate\r\nsxyz", 8), 's');
}

}  // namespace
