// A monitor on a simulated unit whose "rdinfo" answer names a chosen model.
#pragma once

#include "opm/PowerMonitor.h"
#include "sim/SimUnit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace opm_test {

// The model used unless a case names another: '1' at 2 (floor -2000), group
// 'C' at 3 (no polarization), '0' at 6 (1550 only).
inline const std::string kDefaultModel = "AB1C 10XY";
// The text a monitor keeps when "rdinfo" names no model.
inline const std::string kNoModel = "error";

class UnitFixture : public ::testing::Test {
protected:
    // Builds the monitor on the unit. `model` must be two tokens of capitals
    // and digits joined by one blank, or kNoModel for an answer without one.
    void connect(const std::string& model = kDefaultModel)
    {
        const std::string info = model == kNoModel ? std::string("Model : none")
                                                   : "Model : " + model;
        unit.on("rdinfo", info + "\r\nSerialNumber : 12345XY");
        monitor = std::make_unique<opm::PowerMonitor>(unit.path().c_str());
        ASSERT_TRUE(monitor->isOpen());
        ASSERT_EQ(std::string(monitor->getModel()), model);
        // An answer without a model is a failure of its own, recorded as such.
        const std::string recorded = monitor->getLastError();
        if (model == kNoModel)
            ASSERT_NE(recorded.find(" Reply holds no model"), std::string::npos) << recorded;
        else
            ASSERT_EQ(recorded, "");
        atConnect = recorded;
        unit.clearReceived();
    }

    // The last-error text recorded since connect(), "" while none was.
    std::string lastError()
    {
        const std::string now = monitor->getLastError();
        return now == atConnect ? std::string() : now;
    }

    // Everything the host has written since connect(). A probe exchange
    // ("rdrev", answered with its bare echo) goes behind it, so whatever was
    // written before has reached the unit by the time the probe returns.
    std::string sent()
    {
        EXPECT_STREQ(monitor->getRevInfo(), "");
        std::string bytes = unit.received();
        const std::string probe = "rdrev\r\n";
        EXPECT_GE(bytes.size(), probe.size());
        if (bytes.size() >= probe.size())
            bytes.resize(bytes.size() - probe.size());
        return bytes;
    }

    opm::sim::SimUnit unit;
    std::unique_ptr<opm::PowerMonitor> monitor;
    std::string atConnect;
};

// A reply of exactly these bytes before the prompt (no echo added).
inline opm::sim::Reply replyText(const std::string& text)
{
    return opm::sim::Reply::raw(text + opm::sim::kPrompt);
}

// Test names out of free text: letters and digits kept, the rest dropped.
inline std::string caseName(const std::string& text)
{
    std::string name;
    for (char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            name += c;
    return name.empty() ? "Empty" : name;
}

}  // namespace opm_test
