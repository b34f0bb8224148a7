// Endurance: 100,000 exchanges and 1,000 open/close cycles on a simulated
// unit. The descriptors of the process are counted before and after; in the
// AddressSanitizer build a leak fails the test when it exits.
#include "opm/PowerMonitor.h"
#include "opm/opm.h"
#include "sim/SimUnit.h"
#include "tests/descriptors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

using opm::PowerMonitor;
using opm::sim::Reply;
using opm::sim::SimUnit;

const char kInfo[] = "Model : AB14 10XY\r\nSerialNumber : 12345XY";

// Each test gets its own scripted unit and a power-read count that starts at zero. The unit is
// built before a test takes its first descriptor count, so its own descriptors fall into both
// counts and cancel out.
class Endurance : public ::testing::Test {
protected:
    Endurance()
    {
        unit.on("rdinfo", kInfo);
        unit.on("rdlambda", "1550");
        unit.on("rdrate", "f");
        unit.on("rdmmode", "rel");
        // One answer in a thousand is noise, so that the failure path runs
        // as often as any other.
        unit.on("rdpwr", [this](const std::string& line) {
            // Reads 1000, 2000 and so on get a prompt without the echo or a value; the others get
            // -1234.
            return ++powerReads % 1000 == 0 ? Reply::raw("noise\r\nOK>") : Reply::standard(line, "-1234");
        });
    }

    SimUnit unit;
    std::atomic<int> powerReads{0};
};

TEST_F(Endurance, HundredThousandExchanges)
{
    constexpr int kExchanges = 100000;
    const int before = openDescriptors();
    int wrong = 0;
    int failed = 0;
    {
        // The inner scope destroys the monitor before the last descriptor count, which would
        // otherwise include its open port.
        PowerMonitor monitor(unit.path().c_str());
        ASSERT_TRUE(monitor.isOpen());
        for (int i = 0; i < kExchanges; ++i) {
            switch (i % 5) {
            case 0:
            case 1: {
                const double power = monitor.getPower();
                // 100.0 is the failure value, tallied apart from wrong values. A good read gives
                // -30.85, which is -1234 / 40.
                failed += power == 100.0;
                wrong += power != 100.0 && power != -30.85;
                break;
            }
            case 2:
                wrong += monitor.getWavelength() != 1550;
                break;
            case 3:
                // The scripted rdrate answer stays "f" whatever rate was set, hence 's' going in
                // and 'f' expected back.
                wrong += !monitor.setSampleRate('s') || monitor.getSampleRate() != 'f';
                ++i;  // two exchanges
                break;
            default:
                wrong += std::string(monitor.getMode()) != "rel";
                break;
            }
        }
        EXPECT_EQ(wrong, 0);
        // Two of every five counts are power reads, 40,000 calls in all; at one read per call that
        // makes 40 noise answers, each of which must fail exactly one call.
        EXPECT_EQ(failed, powerReads / 1000);
        EXPECT_GT(failed, 0);
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Endurance, ThousandOpenCloseCyclesOfTheMonitor)
{
    const int before = openDescriptors();
    {
        PowerMonitor monitor(unit.path().c_str());
        const int open = openDescriptors();
        for (int i = 0; i < 1000; ++i) {
            ASSERT_TRUE(monitor.close());
            ASSERT_TRUE(monitor.open());
        }
        EXPECT_EQ(monitor.getWavelength(), 1550);
        // Compared with the count while first open: one descriptor lost per cycle would show here
        // as 1000 too many.
        EXPECT_EQ(openDescriptors(), open);
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Endurance, ThousandOpenMonitorCloseMonitorCycles)
{
    const int before = openDescriptors();
    const char* port = unit.path().c_str();
    int wrong = 0;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(openMonitor(port), 1);
        // An exchange in every cycle shows that the port works after each reopening, not just that
        // it opens.
        wrong += isOpen(port) != 1 || getWavelength(port) != 1550;
        ASSERT_EQ(closeMonitor(port), 1);
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
