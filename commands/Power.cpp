// Optical power ("rdpwr") and battery level ("rdbatt").
#include "opm/PowerMonitor.h"

#include "commands/Capabilities.h"
#include "commands/ReplyField.h"
#include "monitor/MonitorContext.h"

#include <cmath>
#include <string>

namespace opm {

namespace {

// getPower's markers: no reading (no floor, or a failure), and a reading
// below the model's floor.
constexpr double kNoReading = 100.0;
constexpr double kBelowFloor = 101.0;

// One count is 1/40 of the returned scale; the result has two decimals, an
// exact half going towards positive infinity.
double scaled(int raw)
{
    return std::floor((raw / 40.0) * 100.0 + 0.5) / 100.0;
}

}  // namespace

double PowerMonitor::getPower()
{
    if (!context)
        return kNoReading;
    try {
        // The reading is taken for every model, also for one without a
        // floor: a reply too short fails even there.
        const std::string reply = context->exchange("rdpwr");
        // from 7, at most 5 characters: the raw count
        const int raw = field::number(reply, 7, 5);
        const int floor = powerFloor(context->modelText);
        if (floor == 0)
            return kNoReading;
        if (raw < floor)
            return kBelowFloor;
        return scaled(raw);
    } catch (...) {
        context->fail();
        return kNoReading;
    }
}

int PowerMonitor::getBatteryPower()
{
    if (!context)
        return 0;
    try {
        const std::string reply = context->exchange("rdbatt");
        // from 9, at most 4 characters: the battery level (the character at
        // 8, directly behind the echo, is not part of it)
        return field::number(reply, 9, 4);
    } catch (...) {
        context->fail();
        return 0;
    }
}

}  // namespace opm
