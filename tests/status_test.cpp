// The call status: what each kind of outcome leaves for the calling thread,
// through the class and through the port-keyed functions, and that it is
// the calling thread's alone. Also the published markers and wavelengths.
#include "opm/PowerMonitor.h"
#include "opm/opm.h"
#include "tests/unit_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::ElementsAre;
using opm::CallStatus;
using opm::PowerMonitor;
using opm::sim::Answer;
using opm_test::kDefaultModel;
using opm_test::replyText;
using opm_test::UnitFixture;

struct StatusCase {
    const char* name;
    std::string model;
    const char* command;  // scripted with `answer`; null: none
    Answer answer;
    std::function<void(PowerMonitor&)> call;
    CallStatus status;
    bool recorded;  // whether the last-error text changed
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusTest : public UnitFixture, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, LastCallLeavesItsOutcome)
{
    const StatusCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect(c.model));
    if (c.command)
        unit.on(c.command, c.answer);
    // A status left over from an earlier call must not pass for this one.
    PowerMonitor::assignChannel(nullptr, 1);
    ASSERT_EQ(PowerMonitor::callStatus(), CallStatus::refused);
    monitor->setMode("abs");
    ASSERT_EQ(PowerMonitor::callStatus(), CallStatus::ok);

    c.call(*monitor);
    EXPECT_EQ(PowerMonitor::callStatus(), c.status);
    // Reading the status changes nothing.
    EXPECT_EQ(PowerMonitor::callStatus(), c.status);
    EXPECT_EQ(lastError().empty(), !c.recorded) << lastError();
}

const std::string kNoFloor = "AB3C 10XY";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, StatusTest,
    ::testing::Values(
        StatusCase{"Reading", kDefaultModel, "rdpwr", "-1234",
                   [](PowerMonitor& m) { EXPECT_EQ(m.getPower(), -30.85); }, CallStatus::ok, false},
        StatusCase{"BelowFloor", kDefaultModel, "rdpwr", "-2001",
                   [](PowerMonitor& m) { EXPECT_EQ(m.getPower(), opm::kBelowFloor); }, CallStatus::ok, false},
        // 100.0 from a model without a floor is its reading, not a failure.
        StatusCase{"NoFloorModel", kNoFloor, "rdpwr", "-1234",
                   [](PowerMonitor& m) { EXPECT_EQ(m.getPower(), opm::kNoReading); }, CallStatus::ok, false},
        StatusCase{"ShortReply", kDefaultModel, "rdpwr", replyText("rdpwr\r"),
                   [](PowerMonitor& m) { EXPECT_EQ(m.getPower(), opm::kNoReading); }, CallStatus::failed, true},
        StatusCase{"NoEcho", kDefaultModel, "rdbatt", replyText("xxxxxxxx85"),
                   [](PowerMonitor& m) { EXPECT_EQ(m.getBatteryPower(), 0); }, CallStatus::failed, true},
        // The unit answered, but with none of the codes: no value, and the
        // failure says why.
        StatusCase{"RateNoCode", kDefaultModel, "rdrate", "x",
                   [](PowerMonitor& m) { EXPECT_EQ(m.getSampleRate(), 'e'); }, CallStatus::failed, true},
        StatusCase{"ModelNotSupportingWavelength", kDefaultModel, nullptr, "",
                   [](PowerMonitor& m) { EXPECT_FALSE(m.setWavelength(1310)); }, CallStatus::refused, false},
        StatusCase{"InvalidRate", kDefaultModel, nullptr, "",
                   [](PowerMonitor& m) { EXPECT_FALSE(m.setSampleRate('x')); }, CallStatus::refused, false},
        StatusCase{"InvalidMode", kDefaultModel, nullptr, "",
                   [](PowerMonitor& m) { EXPECT_FALSE(m.setMode(nullptr)); }, CallStatus::refused, false},
        StatusCase{"ModelWithoutPolarization", kDefaultModel, nullptr, "",
                   [](PowerMonitor& m) { EXPECT_STREQ(m.getPolarization(), "error"); }, CallStatus::refused,
                   false},
        StatusCase{"CapabilityQuery", kDefaultModel, nullptr, "",
                   [](PowerMonitor& m) { EXPECT_FALSE(m.supportsWavelength(1310)); }, CallStatus::ok, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusTest, EachThreadSeesItsOwnCalls)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    unit.on("rdpwr", replyText("rdpwr\r"));
    monitor->setSampleRate('x');
    ASSERT_EQ(PowerMonitor::callStatus(), CallStatus::refused);
    CallStatus other = CallStatus::ok;
    std::thread([&] {
        // A new thread starts with "ok", and its failure stays its own.
        EXPECT_EQ(PowerMonitor::callStatus(), CallStatus::ok);
        monitor->getPower();
        other = PowerMonitor::callStatus();
    }).join();
    EXPECT_EQ(other, CallStatus::failed);
    EXPECT_EQ(PowerMonitor::callStatus(), CallStatus::refused);
}

class FlatStatusTest : public UnitFixture {
protected:
    void SetUp() override { unit.on("rdinfo", "Model : " + kDefaultModel + "\r\nSerialNumber : 1"); }
    void TearDown() override { closeMonitor(port()); }
    const char* port() const { return unit.path().c_str(); }
};

TEST_F(FlatStatusTest, PortKeyedOutcomes)
{
    const char* unregistered = "/dev/opm-status-none";
    EXPECT_EQ(getPower(unregistered), OPM_NO_READING);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_NO_MONITOR);
    EXPECT_EQ(closeMonitor(unregistered), 0);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_NO_MONITOR);

    ASSERT_EQ(openMonitor(port()), 1);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_OK);
    unit.on("rdpwr", "-1234");
    EXPECT_EQ(getPower(port()), -30.85);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_OK);
    // A mode character the functions do not know is refused here, before
    // any member sees it.
    EXPECT_EQ(setMode(port(), 'A'), 0);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_REFUSED);
    EXPECT_EQ(setPolarization(port(), 3), 0);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_REFUSED);
    unit.on("rdpwr", replyText("rdpwr\r"));
    EXPECT_EQ(getPower(port()), OPM_NO_READING);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_FAILED);
    EXPECT_EQ(getLastError(port(), nullptr, 0), 21 + 23);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_OK);
    EXPECT_EQ(closeMonitor(port()), 1);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_OK);

    // A name no device answers to: registered, and the failed open shows.
    EXPECT_EQ(openMonitor(unregistered), 1);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_FAILED);
    EXPECT_EQ(openMonitor(unregistered), 1);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_OK);
    EXPECT_EQ(closeMonitor(unregistered), 1);
    EXPECT_EQ(openMonitor(nullptr), 0);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_REFUSED);
}

TEST_F(FlatStatusTest, WavelengthLists)
{
    int known[8] = {};
    EXPECT_EQ(getKnownWavelengths(known, 8), 5);
    EXPECT_THAT(std::vector<int>(known, known + 5), ElementsAre(1550, 1310, 1480, 850, 980));
    EXPECT_THAT(opm::kKnownWavelengths, ElementsAre(1550, 1310, 1480, 850, 980));
    // Cut to the buffer, the count whole; nothing written to a null buffer.
    int two[3] = {0, 0, -7};
    EXPECT_EQ(getKnownWavelengths(two, 2), 5);
    EXPECT_THAT(two, ElementsAre(1550, 1310, -7));
    EXPECT_EQ(getKnownWavelengths(nullptr, 8), 5);

    // Group '0' with '1' at 7 and '2' at 8: 1550, 1310 and 1480.
    unit.on("rdinfo", "Model : AB10 00120\r\nSerialNumber : 1");
    ASSERT_EQ(openMonitor(port()), 1);
    unit.clearReceived();
    int supported[8] = {};
    EXPECT_EQ(getSupportedWavelengths(port(), supported, 8), 3);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_OK);
    EXPECT_THAT(std::vector<int>(supported, supported + 3), ElementsAre(1550, 1310, 1480));
    EXPECT_EQ(getSupportedWavelengths(port(), supported, 0), 3);
    EXPECT_EQ(getSupportedWavelengths("/dev/opm-status-none", supported, 8), 0);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_NO_MONITOR);
    EXPECT_EQ(unit.received(), "");

    PowerMonitor one(unit.path().c_str());  // the port is held: model "error"
    EXPECT_TRUE(one.supportedWavelengths().empty());
}

TEST_F(StatusTest, SupportedWavelengthsFollowTheModelRules)
{
    // Group 'C' with '4' at 6: 980 alone.
    ASSERT_NO_FATAL_FAILURE(connect("AB1C 14XY"));
    EXPECT_THAT(monitor->supportedWavelengths(), ElementsAre(980));
    for (const int wavelength : opm::kKnownWavelengths)
        EXPECT_EQ(monitor->supportsWavelength(wavelength), wavelength == 980) << wavelength;
    EXPECT_EQ(unit.received(), "");
}

}  // namespace
