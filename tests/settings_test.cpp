// Wavelength, sample rate, measurement mode and polarization through a
// simulated unit: where each value is read, what each setter sends, what is
// refused on the host, and the failures.
#include "tests/unit_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using opm::PowerMonitor;
using opm::sim::Answer;
using opm::sim::Reply;
using opm_test::kDefaultModel;
using opm_test::kNoModel;
using opm_test::replyText;
using opm_test::UnitFixture;

const char kInvalidPosition[] = "invalid string position";
const char kNoNumber[] = "Reply holds no number";

// Models besides the default ('C' at 3, '0' at 6: 1550 only, no polarization).
const std::string kPolarized = "AB14 10XY";    // '4' at 3: polarization, 1550
const std::string kGroupZero = "AB10 XX1Y";    // '0' at 3: 1550, and 1310 by '1' at 7
const std::string kThreeChars = "A B";

// ---- Reads -------------------------------------------------------------

using Read = std::function<std::string(PowerMonitor&)>;

const Read wavelength = [](PowerMonitor& m) { return std::to_string(m.getWavelength()); };
const Read rate = [](PowerMonitor& m) { return std::string(1, m.getSampleRate()); };
const Read mode = [](PowerMonitor& m) { return std::string(m.getMode()); };
const Read polarization = [](PowerMonitor& m) { return std::string(m.getPolarization()); };

struct ReadCase {
    const char* name;
    std::string model;
    const char* command;
    Answer answer;  // a text goes behind the echo
    Read read;
    std::string result;
    std::string failure;  // the end of the last-error text; empty: none
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadTest : public UnitFixture, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTest, TakesTheValueBehindTheEcho)
{
    const ReadCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect(c.model));
    unit.on(c.command, c.answer);

    EXPECT_EQ(c.read(*monitor), c.result);
    EXPECT_EQ(unit.received(), std::string(c.command) + "\r\n");
    if (c.failure.empty())
        EXPECT_EQ(lastError(), "");
    else
        EXPECT_THAT(lastError(), EndsWith(c.failure));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReadTest,
    ::testing::Values(
        // From 10, at most 4 characters; not checked against known values.
        ReadCase{"Wavelength1550", kDefaultModel, "rdlambda", "1550", wavelength, "1550", ""},
        ReadCase{"WavelengthShortValue", kDefaultModel, "rdlambda", "850", wavelength, "850", ""},
        ReadCase{"WavelengthFourOfFive", kDefaultModel, "rdlambda", "15501", wavelength, "1550", ""},
        ReadCase{"WavelengthLeadingBlank", kDefaultModel, "rdlambda", " 980", wavelength, "980", ""},
        ReadCase{"WavelengthUnknownValue", kDefaultModel, "rdlambda", "1234", wavelength, "1234", ""},
        ReadCase{"WavelengthDigitsThenJunk", kDefaultModel, "rdlambda", "98x0", wavelength, "98", ""},
        // No leading number: a failure, not a wavelength of 0.
        ReadCase{"WavelengthNoNumber", kDefaultModel, "rdlambda", "nm", wavelength, "0", kNoNumber},
        ReadCase{"WavelengthEchoAlone", kDefaultModel, "rdlambda", "", wavelength, "0", kNoNumber},
        ReadCase{"WavelengthZeroByteFirst", kDefaultModel, "rdlambda", std::string("\0" "1550", 5), wavelength,
                 "0", kNoNumber},
        ReadCase{"WavelengthNineCharacters", kDefaultModel, "rdlambda", replyText("rdlambda\r"),
                 wavelength, "0", kInvalidPosition},
        ReadCase{"WavelengthSixCharacters", kDefaultModel, "rdlambda", replyText("rdlamb"),
                 wavelength, "0", kInvalidPosition},
        // The one character at 8.
        ReadCase{"RateFast", kDefaultModel, "rdrate", "f", rate, "f", ""},
        ReadCase{"RateSlowAndMore", kDefaultModel, "rdrate", "sXYZ", rate, "s", ""},
        ReadCase{"RateUpperCase", kDefaultModel, "rdrate", "F", rate, "e", "Reply holds no sample-rate code"},
        ReadCase{"RateOtherCode", kDefaultModel, "rdrate", "e", rate, "e", "Reply holds no sample-rate code"},
        ReadCase{"RateEchoAlone", kDefaultModel, "rdrate", "", rate, "e", kInvalidPosition},
        // From 9, at most 3 characters, exactly "abs" or "rel".
        ReadCase{"ModeAbs", kDefaultModel, "rdmmode", "abs", mode, "abs", ""},
        ReadCase{"ModeRelAndMore", kDefaultModel, "rdmmode", "relative", mode, "rel", ""},
        ReadCase{"ModeUpperCase", kDefaultModel, "rdmmode", "ABS", mode, "error", "Reply holds no mode"},
        ReadCase{"ModeCutShort", kDefaultModel, "rdmmode", "ab", mode, "error", "Reply holds no mode"},
        ReadCase{"ModeEchoAlone", kDefaultModel, "rdmmode", "", mode, "error", "Reply holds no mode"},
        ReadCase{"ModeEightCharacters", kDefaultModel, "rdmmode", replyText("rdmmode\r"), mode,
                 "error", kInvalidPosition},
        // From 7, at most 2 characters, exactly "p1" or "p2".
        ReadCase{"PolarizationP2", kPolarized, "rdpol", "p2", polarization, "p2", ""},
        ReadCase{"PolarizationP1AndMore", kPolarized, "rdpol", "p1x", polarization, "p1", ""},
        ReadCase{"PolarizationP3", kPolarized, "rdpol", "p3", polarization, "error", "Reply holds no polarization"},
        ReadCase{"PolarizationUpperCase", kPolarized, "rdpol", "P1", polarization, "error", "Reply holds no polarization"},
        ReadCase{"PolarizationEchoAlone", kPolarized, "rdpol", "", polarization, "error", "Reply holds no polarization"},
        ReadCase{"PolarizationSixCharacters", kPolarized, "rdpol", replyText("rdpol\r"),
                 polarization, "error", kInvalidPosition}),
    [](const auto& info) { return std::string(info.param.name); });

class TextResult : public UnitFixture {};

// A text read clears the whole shared buffer before it copies; a failed one
// leaves the buffer alone.
TEST_F(TextResult, SuccessClearsTheBufferAndFailureLeavesIt)
{
    ASSERT_NO_FATAL_FAILURE(connect(kPolarized));  // the buffer holds the model now
    unit.on("rdmmode", "abs");
    const char* text = monitor->getMode();
    char expected[255] = "abs";
    EXPECT_EQ(std::memcmp(text, expected, sizeof expected), 0);

    unit.on("rdpol", "p3");
    EXPECT_STREQ(monitor->getPolarization(), "error");
    EXPECT_STREQ(text, "abs");

    unit.on("rdpol", "p2");
    EXPECT_EQ(monitor->getPolarization(), text);
    std::strcpy(expected, "p2");
    EXPECT_EQ(std::memcmp(text, expected, sizeof expected), 0);
}

// ---- Setters -----------------------------------------------------------

using Action = std::function<bool(PowerMonitor&)>;

struct SetCase {
    const char* name;
    std::string model;
    Action set;
    std::string wire;
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class SetTest : public UnitFixture, public ::testing::WithParamInterface<SetCase> {};

// The answer to a setting is not examined: a unit that refuses still counts
// as a completed exchange.
TEST_P(SetTest, SendsTheCommandLineAndIgnoresTheAnswer)
{
    const SetCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect(c.model));
    for (const char* word : {"stlambda", "strate", "stmmode", "stpol"})
        unit.on(word, "E: value refused");

    EXPECT_TRUE(c.set(*monitor));
    EXPECT_EQ(unit.received(), c.wire);
    EXPECT_EQ(lastError(), "");
}

Action setsWavelength(int nm)
{
    return [nm](PowerMonitor& m) { return m.setWavelength(nm); };
}
Action setsRate(char code)
{
    return [code](PowerMonitor& m) { return m.setSampleRate(code); };
}
Action setsMode(const char* text)
{
    return [text](PowerMonitor& m) { return m.setMode(text); };
}
Action setsPolarization(const char* text)
{
    return [text](PowerMonitor& m) { return m.setPolarization(text); };
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SetTest,
    ::testing::Values(
        SetCase{"Wavelength1550", kDefaultModel, setsWavelength(1550), "stlambda 1550\r\n"},
        SetCase{"Wavelength1310GroupZero", kGroupZero, setsWavelength(1310), "stlambda 1310\r\n"},
        SetCase{"Wavelength1480GroupZero", "AB10 XXX2", setsWavelength(1480), "stlambda 1480\r\n"},
        SetCase{"Wavelength850", "AB1K 13XY", setsWavelength(850), "stlambda 850\r\n"},
        SetCase{"Wavelength980", "AB16 14XY", setsWavelength(980), "stlambda 980\r\n"},
        SetCase{"RateFast", kDefaultModel, setsRate('f'), "strate f\r\n"},
        SetCase{"RateSlow", kDefaultModel, setsRate('s'), "strate s\r\n"},
        SetCase{"ModeAbs", kDefaultModel, setsMode("abs"), "stmmode abs\r\n"},
        SetCase{"ModeRel", kDefaultModel, setsMode("rel"), "stmmode rel\r\n"},
        SetCase{"PolarizationP1", kPolarized, setsPolarization("p1"), "stpol p1\r\n"},
        SetCase{"PolarizationP2", "AB12 10XY", setsPolarization("p2"), "stpol p2\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Refused on the host -----------------------------------------------

struct RefusalCase {
    const char* name;
    std::string model;
    Action refused;       // true when the call gave its failure value
    std::string failure;  // the end of the last-error text; empty: none
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public UnitFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, SendsNothing)
{
    const RefusalCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect(c.model));

    EXPECT_TRUE(c.refused(*monitor));
    EXPECT_EQ(sent(), "");
    if (c.failure.empty())
        EXPECT_EQ(lastError(), "");
    else
        EXPECT_THAT(lastError(), EndsWith(c.failure));
}

Action wavelengthRefused(int nm)
{
    return [nm](PowerMonitor& m) { return !m.setWavelength(nm); };
}
Action rateRefused(char code)
{
    return [code](PowerMonitor& m) { return !m.setSampleRate(code); };
}
Action modeRefused(const char* text)
{
    return [text](PowerMonitor& m) { return !m.setMode(text); };
}
Action polarizationRefused(const char* text)
{
    return [text](PowerMonitor& m) { return !m.setPolarization(text); };
}
const Action polarizationReadRefused = [](PowerMonitor& m) {
    return std::string(m.getPolarization()) == "error";
};

INSTANTIATE_TEST_SUITE_P(
    Arguments, RefusalTest,
    ::testing::Values(
        // Wavelengths the model does not have.
        RefusalCase{"WavelengthOtherCode", kDefaultModel, wavelengthRefused(1310), ""},
        RefusalCase{"WavelengthUnknown", kDefaultModel, wavelengthRefused(1551), ""},
        RefusalCase{"WavelengthNegative", kDefaultModel, wavelengthRefused(-1550), ""},
        RefusalCase{"WavelengthZero", kGroupZero, wavelengthRefused(0), ""},
        RefusalCase{"Wavelength1480GroupZero", kGroupZero, wavelengthRefused(1480), ""},
        RefusalCase{"Wavelength850GroupFour", "AB14 13XY", wavelengthRefused(850), ""},
        // A row that reads no further position answers on a short model.
        RefusalCase{"Wavelength850ShortGroupZero", "AB10 XY", wavelengthRefused(850), ""},
        RefusalCase{"Wavelength1480ShortGroupE", "AB1E X", wavelengthRefused(1480), ""},
        // Rows that need a position the model text lacks: the failure path.
        RefusalCase{"Wavelength1310ShortGroupZero", "AB10 XY", wavelengthRefused(1310),
                    kInvalidPosition},
        RefusalCase{"Wavelength1480EightCharacters", "AB10 XY1", wavelengthRefused(1480),
                    kInvalidPosition},
        RefusalCase{"Wavelength980ShortGroupE", "AB1E X", wavelengthRefused(980), kInvalidPosition},
        RefusalCase{"WavelengthThreeCharacters", kThreeChars, wavelengthRefused(1550),
                    kInvalidPosition},
        // Rate codes.
        RefusalCase{"RateUpperCase", kDefaultModel, rateRefused('F'), ""},
        RefusalCase{"RateFailureCode", kDefaultModel, rateRefused('e'), ""},
        RefusalCase{"RateZeroByte", kDefaultModel, rateRefused('\0'), ""},
        // Modes: the whole text, exactly.
        RefusalCase{"ModeUpperCase", kDefaultModel, modeRefused("ABS"), ""},
        RefusalCase{"ModeTrailingBlank", kDefaultModel, modeRefused("abs "), ""},
        RefusalCase{"ModePrefix", kDefaultModel, modeRefused("ab"), ""},
        RefusalCase{"ModeEmpty", kDefaultModel, modeRefused(""), ""},
        RefusalCase{"ModeNull", kDefaultModel, modeRefused(nullptr), ""},
        // Polarization: the text first, then the model.
        RefusalCase{"PolarizationUpperCase", kPolarized, polarizationRefused("P1"), ""},
        RefusalCase{"PolarizationP3", kPolarized, polarizationRefused("p3"), ""},
        RefusalCase{"PolarizationTrailingBlank", kPolarized, polarizationRefused("p1 "), ""},
        RefusalCase{"PolarizationNull", kPolarized, polarizationRefused(nullptr), ""},
        RefusalCase{"PolarizationUnsupported", kDefaultModel, polarizationRefused("p1"), ""},
        RefusalCase{"PolarizationGroupZero", kGroupZero, polarizationRefused("p2"), ""},
        RefusalCase{"PolarizationBadTextShortModel", kThreeChars, polarizationRefused("x"), ""},
        RefusalCase{"PolarizationShortModel", kThreeChars, polarizationRefused("p1"),
                    kInvalidPosition},
        // The read asks only a unit that has polarization.
        RefusalCase{"PolarizationReadUnsupported", kDefaultModel, polarizationReadRefused, ""},
        RefusalCase{"PolarizationReadShortModel", kThreeChars, polarizationReadRefused,
                    kInvalidPosition}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A model that could not be read at the open ---------------------------

// What the unit supports is unknown, which is not "nothing": the members that
// depend on the model fail with the text getPower() records, send nothing,
// and give their failure values. A value no model takes is still refused.
struct ModelUnknownCase {
    const char* name;
    Action failed;  // true when the call gave its failure value
    opm::CallStatus status;
};

void PrintTo(const ModelUnknownCase& c, std::ostream* os) { *os << c.name; }

class ModelUnknownTest : public UnitFixture, public ::testing::WithParamInterface<ModelUnknownCase> {};

TEST_P(ModelUnknownTest, FailsWithoutSending)
{
    const ModelUnknownCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect(kNoModel));

    EXPECT_TRUE(c.failed(*monitor));
    EXPECT_EQ(PowerMonitor::callStatus(), c.status);
    if (c.status == opm::CallStatus::failed) {
        EXPECT_EQ(PowerMonitor::failureKind(), opm::FailureKind::modelUnknown);
        EXPECT_THAT(lastError(), EndsWith(" Model unknown (not read when the port opened): no power floor to read "
                                          "against"));
    } else {
        EXPECT_EQ(PowerMonitor::failureKind(), opm::FailureKind::none);
        EXPECT_EQ(lastError(), "");
    }
    EXPECT_EQ(sent(), "");
}

INSTANTIATE_TEST_SUITE_P(
    NoModel, ModelUnknownTest,
    ::testing::Values(
        ModelUnknownCase{"SetWavelength", wavelengthRefused(1550), opm::CallStatus::failed},
        ModelUnknownCase{"SetWavelengthNoModelTakes", wavelengthRefused(1551), opm::CallStatus::refused},
        ModelUnknownCase{"GetPolarization", polarizationReadRefused, opm::CallStatus::failed},
        ModelUnknownCase{"SetPolarization", polarizationRefused("p2"), opm::CallStatus::failed},
        ModelUnknownCase{"SetPolarizationBadText", polarizationRefused("p3"), opm::CallStatus::refused},
        ModelUnknownCase{"SupportedWavelengths",
                         [](PowerMonitor& m) { return m.supportedWavelengths().empty(); },
                         opm::CallStatus::failed}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Answers that arrive late or not at all ------------------------------

struct TimeoutCase {
    const char* name;
    std::string model;
    const char* command;
    Action failed;  // true when the call gave its failure value
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class TimeoutTest : public UnitFixture, public ::testing::WithParamInterface<TimeoutCase> {};

// Each case waits out the 2-second limit; they are separate tests so that
// they can run side by side.
TEST_P(TimeoutTest, EndsInTheFailurePath)
{
    const TimeoutCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect(c.model));
    unit.on(c.command, Reply::silent());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.failed(*monitor));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(took, 1900ms);
    EXPECT_LT(took, 3000ms);
    EXPECT_THAT(lastError(), EndsWith(" Timeout expired"));
}

INSTANTIATE_TEST_SUITE_P(
    Silent, TimeoutTest,
    ::testing::Values(
        TimeoutCase{"Wavelength", kDefaultModel, "rdlambda",
                    [](PowerMonitor& m) { return m.getWavelength() == 0; }},
        TimeoutCase{"Rate", kDefaultModel, "rdrate",
                    [](PowerMonitor& m) { return m.getSampleRate() == 'e'; }},
        TimeoutCase{"Mode", kDefaultModel, "rdmmode",
                    [](PowerMonitor& m) { return std::string(m.getMode()) == "error"; }},
        TimeoutCase{"Polarization", kPolarized, "rdpol",
                    [](PowerMonitor& m) { return std::string(m.getPolarization()) == "error"; }},
        TimeoutCase{"SetPolarization", kPolarized, "stpol",
                    [](PowerMonitor& m) { return !m.setPolarization("p2"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// An unrecognised answer followed by a stray second answer: the stray bytes
// are gone before the next command goes out, whether the read discarded
// them itself (rate) or not (mode).
struct StrayCase {
    const char* name;
    const char* command;
    std::string unrecognised;  // behind the echo
    std::string stray;         // behind the echo
    std::string good;          // behind the echo
    Read read;
    std::string failed;
};

void PrintTo(const StrayCase& c, std::ostream* os) { *os << c.name; }

class StrayAnswer : public UnitFixture, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(StrayAnswer, DoesNotShiftTheNextRead)
{
    const StrayCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect());
    const std::string echo = std::string(c.command) + "\r\n";
    unit.onNth(c.command, 1,
               Reply::raw(echo + c.unrecognised + opm::sim::kPrompt + echo + c.stray +
                          opm::sim::kPrompt));
    unit.on(c.command, c.good);

    EXPECT_EQ(c.read(*monitor), c.failed);
    const std::string recorded = lastError();
    EXPECT_THAT(recorded, ::testing::HasSubstr(" Reply holds no "));
    EXPECT_EQ(c.read(*monitor), c.good);
    EXPECT_EQ(lastError(), recorded);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, StrayAnswer,
    ::testing::Values(StrayCase{"Rate", "rdrate", "F", "f", "s", rate, "e"},
                      StrayCase{"Mode", "rdmmode", "ABS", "rel", "abs", mode, "error"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
