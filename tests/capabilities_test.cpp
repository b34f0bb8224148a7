// The model capability rules as decision tables: power floor, wavelength
// support and polarization, including model texts too short for a row.
#include "commands/Capabilities.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// What a rule gives for one model text.
enum class Answer { no, yes, fails };

const char* nameOf(Answer a)
{
    switch (a) {
    case Answer::no:
        return "No";
    case Answer::yes:
        return "Yes";
    default:
        return "Fails";
    }
}

template <class Rule>
Answer answerOf(Rule rule)
{
    try {
        return rule() ? Answer::yes : Answer::no;
    } catch (const std::out_of_range& failure) {
        EXPECT_STREQ(failure.what(), "invalid string position");
        return Answer::fails;
    }
}

std::string caseName(const std::string& text)
{
    std::string name;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += c;
        else if (c == ' ')
            name += '_';
        else if (c == '-')
            name += "minus";
    }
    return name.empty() ? "Empty" : name;
}

// ---- Power floor: position 2 ------------------------------------------

struct FloorCase {
    std::string model;
    int floor;  // ignored when the rule fails
    bool fails;
};

void PrintTo(const FloorCase& c, std::ostream* os) { *os << '"' << c.model << '"'; }

class PowerFloor : public ::testing::TestWithParam<FloorCase> {};

TEST_P(PowerFloor, FollowsTheCharacterAtPositionTwo)
{
    const FloorCase& c = GetParam();
    if (c.fails) {
        EXPECT_EQ(answerOf([&] { return opm::powerFloor(c.model) != 0; }), Answer::fails);
        return;
    }
    EXPECT_EQ(opm::powerFloor(c.model), c.floor);
}

INSTANTIATE_TEST_SUITE_P(
    Models, PowerFloor,
    ::testing::Values(FloorCase{"AB1C 2D3E", -2000, false},
                      FloorCase{"AB2C 2D3E", -1600, false},
                      FloorCase{"AB3C 2D3E", 0, false},
                      FloorCase{"AB0C 2D3E", 0, false},
                      FloorCase{"ABlC 2D3E", 0, false},  // a letter l, not the digit one
                      FloorCase{"error", 0, false},      // position 2 is r
                      FloorCase{"AB1", -2000, false},    // 3 characters are enough
                      FloorCase{"AB", 0, true},
                      FloorCase{"", 0, true}),
    [](const auto& info) { return caseName(info.param.model); });

// ---- Wavelength support -----------------------------------------------

struct WavelengthCase {
    std::string model;
    std::string wavelength;
    Answer answer;
};

void PrintTo(const WavelengthCase& c, std::ostream* os)
{
    *os << '"' << c.model << " / " << c.wavelength << '"';
}

// A model text with group `g` at position 3 and `p6` at position 6.
std::string model(char g, char p6)
{
    return std::string("XX1") + g + " X" + p6 + "XX";
}

// One row of the decision table for the groups that use position 6, checked
// for each of the group's characters.
struct GroupRow {
    const char* groups;
    char p6;
    const char* wavelength;
    Answer answer;
};

const GroupRow kGroupRows[] = {
    // 'C', 'E', 'G', 'K': the code at 6 names the one wavelength.
    {"CEGK", '0', "1550", Answer::yes},
    {"CEGK", '1', "1310", Answer::yes},
    {"CEGK", '3', "850", Answer::yes},
    {"CEGK", '4', "980", Answer::yes},
    {"CEGK", '1', "1550", Answer::no},
    {"CEGK", '3', "1550", Answer::no},
    {"CEGK", '0', "1310", Answer::no},
    {"CEGK", '4', "850", Answer::no},
    {"CEGK", '3', "980", Answer::no},
    {"CEGK", '2', "1550", Answer::no},  // a code that names nothing
    {"CEGK", '0', "1480", Answer::no},  // not a wavelength of these groups
    // '2', '4', '6': the same, without 850.
    {"246", '0', "1550", Answer::yes},
    {"246", '1', "1310", Answer::yes},
    {"246", '4', "980", Answer::yes},
    {"246", '3', "850", Answer::no},
    {"246", '0', "1480", Answer::no},
    {"246", '4', "1550", Answer::no},
    {"246", '0', "1310", Answer::no},
    // Any other character at 3, lower-case group letters included.
    {"13579ABDkcegZ", '0', "1550", Answer::no},
    {"kc", '3', "850", Answer::no},
    {"k", '4', "980", Answer::no},
};

std::vector<WavelengthCase> wavelengthCases()
{
    std::vector<WavelengthCase> cases;
    for (const GroupRow& row : kGroupRows)
        for (const char* g = row.groups; *g; ++g)
            cases.push_back({model(*g, row.p6), row.wavelength, row.answer});

    const std::vector<WavelengthCase> rest = {
        // Group '0': 1550 always, 1310 on '1' at 7, 1480 on '2' at 8.
        {"XX10 XXXX", "1550", Answer::yes},
        {"XX10 XXXX", "1310", Answer::no},
        {"XX10 XXXX", "1480", Answer::no},
        {"XX10 XXXX", "850", Answer::no},
        {"XX10 XXXX", "980", Answer::no},
        {"XX10 XX1X", "1310", Answer::yes},
        {"XX10 XX1X", "1480", Answer::no},
        {"XX10 XXX2", "1480", Answer::yes},
        {"XX10 XXX2", "1310", Answer::no},
        {"XX10 XX12", "1310", Answer::yes},
        {"XX10 XX12", "1480", Answer::yes},
        {"XX10 X0XX", "1310", Answer::no},  // position 6 means nothing here
        {"XX10 X4XX", "980", Answer::no},
        // Texts that match no row's wavelength exactly.
        {"XX10 XXXX", "-1550", Answer::no},
        {"XX10 XXXX", "0", Answer::no},
        {"XX10 XXXX", "01550", Answer::no},
        {"XX10 XXXX", "", Answer::no},
        {model('C', '0'), "-1550", Answer::no},
        {model('C', '0'), " 1550", Answer::no},
        // The text the monitor keeps when no model was read: 'o' at 3.
        {"error", "1550", Answer::no},
        {"error", "1310", Answer::no},
        // Too short. Position 3 is read on every call.
        {"XX1", "1550", Answer::fails},
        {"XX1", "850", Answer::fails},
        {"XX1", "-1", Answer::fails},
        // Group '0' needs 8 characters for 1310 and 9 for 1480; its other
        // rows read nothing further.
        {"XX10", "1550", Answer::yes},
        {"XX10", "850", Answer::no},
        {"XX10", "1310", Answer::fails},
        {"XX10 XX", "1310", Answer::fails},
        {"XX10 XX", "1480", Answer::fails},
        {"XX10 XX", "1550", Answer::yes},
        {"XX10 XX1", "1310", Answer::yes},
        {"XX10 XX1", "1480", Answer::fails},
        // The other groups need 7 characters for a row that reads 6.
        {"XX1E X", "1550", Answer::fails},
        {"XX1E X", "1310", Answer::fails},
        {"XX1E X", "850", Answer::fails},
        {"XX1E X", "980", Answer::fails},
        {"XX1E X", "1480", Answer::no},
        {"XX1E X0", "1550", Answer::yes},
        {"XX14 X", "980", Answer::fails},
        {"XX14 X", "850", Answer::no},
        {"XX14", "1480", Answer::no},
        // A short text of a group without rows answers normally.
        {"XX1k", "1550", Answer::no},
    };
    cases.insert(cases.end(), rest.begin(), rest.end());
    return cases;
}

class WavelengthSupport : public ::testing::TestWithParam<WavelengthCase> {};

TEST_P(WavelengthSupport, FollowsTheDecisionTable)
{
    const WavelengthCase& c = GetParam();
    EXPECT_EQ(nameOf(answerOf([&] { return opm::isWavelengthSupported(c.model, c.wavelength); })),
              std::string(nameOf(c.answer)));
}

INSTANTIATE_TEST_SUITE_P(
    Models, WavelengthSupport, ::testing::ValuesIn(wavelengthCases()),
    [](const auto& info) {
        return caseName(info.param.model) + "_" + caseName(info.param.wavelength) + "_" +
               std::to_string(info.index);
    });

// ---- Polarization: position 3 -----------------------------------------

struct PolarizationCase {
    std::string model;
    Answer answer;
};

void PrintTo(const PolarizationCase& c, std::ostream* os) { *os << '"' << c.model << '"'; }

class PolarizationSupport : public ::testing::TestWithParam<PolarizationCase> {};

TEST_P(PolarizationSupport, FollowsTheCharacterAtPositionThree)
{
    const PolarizationCase& c = GetParam();
    EXPECT_EQ(nameOf(answerOf([&] { return opm::isPolarizationSupported(c.model); })),
              std::string(nameOf(c.answer)));
}

INSTANTIATE_TEST_SUITE_P(
    Models, PolarizationSupport,
    ::testing::Values(PolarizationCase{"AB12 2D3E", Answer::yes},
                      PolarizationCase{"AB14 2D3E", Answer::yes},
                      PolarizationCase{"AB16 2D3E", Answer::yes},
                      PolarizationCase{"AB10 2D3E", Answer::no},
                      PolarizationCase{"AB1C 2D3E", Answer::no},
                      PolarizationCase{"AB13 2D3E", Answer::no},
                      PolarizationCase{"AB18 2D3E", Answer::no},
                      PolarizationCase{"error", Answer::no},
                      PolarizationCase{"AB12", Answer::yes},  // 4 characters are enough
                      PolarizationCase{"AB1", Answer::fails},
                      PolarizationCase{"", Answer::fails}),
    [](const auto& info) { return caseName(info.param.model) + "_" + std::to_string(info.index); });

}  // namespace
