// Several units driven from several threads at once. Monitors of different
// units share nothing on the numeric members, so those run in parallel; text
// results share the library's one buffer, and the port-keyed functions its
// registry, so callers serialise those, here with a lock of their own. The
// ThreadSanitizer build runs these.
#include "opm/PowerMonitor.h"
#include "opm/opm.h"
#include "sim/SimUnit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using opm::PowerMonitor;
using opm::sim::Reply;
using opm::sim::SimUnit;

constexpr int kUnits = 4;

// Unit i is "AB14 " + i + "0XY" (floor -50 dBm, polarization, 1550): each
// answers with numbers of its own.
std::string modelOf(int i) { return "AB14 " + std::to_string(i) + "0XY"; }
int countOf(int i) { return -400 * (i + 1); }  // -10.0, -20.0, ... dBm
int batteryOf(int i) { return 50 + i; }

class Units : public ::testing::Test {
protected:
    Units()
    {
        for (int i = 0; i < kUnits; ++i) {
            units.push_back(std::make_unique<SimUnit>());
            SimUnit& unit = *units.back();
            unit.on("rdinfo", "Model : " + modelOf(i) + "\r\nSerialNumber : S" + std::to_string(i));
            unit.on("rdpwr", std::to_string(countOf(i)));
            unit.on("rdbatt", "x" + std::to_string(batteryOf(i)));
            unit.on("rdlambda", "1550");
            unit.on("rdrate", "s");
        }
    }

    // One monitor per unit, made one after the other: the constructor reads
    // the model into the shared text buffer.
    void connect()
    {
        for (auto& unit : units)
            monitors.push_back(std::make_unique<PowerMonitor>(unit->path().c_str()));
    }

    // Runs `work(i)` for every unit on a thread of its own; the number of
    // wrong results of each.
    template <class Work>
    std::vector<int> inParallel(Work work)
    {
        std::vector<int> wrong(units.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < units.size(); ++i)
            threads.emplace_back([&, i] { wrong[i] = work(static_cast<int>(i)); });
        for (auto& thread : threads)
            thread.join();
        return wrong;
    }

    std::vector<std::unique_ptr<SimUnit>> units;
    std::vector<std::unique_ptr<PowerMonitor>> monitors;
};

TEST_F(Units, NumericMembersOfDifferentUnitsRunInParallel)
{
    connect();
    const std::vector<int> wrong = inParallel([&](int i) {
        PowerMonitor& monitor = *monitors[i];
        int errors = 0;
        for (int round = 0; round < 300; ++round) {
            errors += monitor.getPower() != countOf(i) / 40.0;
            errors += monitor.getBatteryPower() != batteryOf(i);
            errors += monitor.getWavelength() != 1550;
            errors += !monitor.setWavelength(1550);
            errors += monitor.getSampleRate() != 's';
            errors += !monitor.setSampleRate('f');
            errors += !monitor.hasPolarization() || monitor.powerFloorDbm() != -50.0;
        }
        return errors;
    });
    EXPECT_THAT(wrong, ::testing::Each(0));
    for (auto& monitor : monitors)
        EXPECT_STREQ(monitor->getLastError(), "");
}

TEST_F(Units, FailuresOnOneUnitLeaveTheOthersAlone)
{
    // Unit 0 stops answering, unit 1 goes away, the others keep working.
    units[0]->onNth("rdpwr", 2, Reply::silent());
    units[1]->onNth("rdpwr", 3, [&](const std::string&) {
        units[1]->hangUp();
        return Reply::silent();
    });
    connect();
    const std::vector<int> wrong = inParallel([&](int i) {
        PowerMonitor& monitor = *monitors[i];
        int errors = 0;
        for (int round = 1; round <= 200; ++round) {
            const double power = monitor.getPower();
            const bool gone = (i == 0 && round == 2) || (i == 1 && round >= 3);
            errors += power != (gone ? 100.0 : countOf(i) / 40.0);
        }
        return errors;
    });
    EXPECT_THAT(wrong, ::testing::Each(0));
    EXPECT_THAT(monitors[0]->getLastError(), EndsWith("Timeout expired"));
    EXPECT_THAT(monitors[1]->getLastError(), EndsWith("write: Input/output error"));
    EXPECT_STREQ(monitors[2]->getLastError(), "");
}

TEST_F(Units, TextResultsAndPortKeyedCallsSerialisedByTheCaller)
{
    connect();
    std::mutex library;  // the caller's own lock around shared results
    const std::vector<int> wrong = inParallel([&](int i) {
        PowerMonitor& monitor = *monitors[i];
        const std::string port = units[i]->path() + "-flat";
        int errors = 0;
        for (int round = 0; round < 100; ++round) {
            std::lock_guard<std::mutex> hold(library);
            errors += std::string(monitor.getModel()) != modelOf(i);
            errors += std::string(monitor.getSerial()) != "S" + std::to_string(i);
            // A name without a device: registered, port closed.
            errors += openMonitor(port.c_str()) != 1;
            errors += isOpen(port.c_str()) != 0;
            errors += closeMonitor(port.c_str()) != 1;
        }
        return errors;
    });
    EXPECT_THAT(wrong, ::testing::Each(0));
}

}  // namespace
