// Optical power ("rdpwr") and battery level ("rdbatt").
#include "opm/PowerMonitor.h"

#include "commands/Capabilities.h"
#include "commands/PowerReading.h"
#include "commands/QueryAhead.h"
#include "commands/ReplyField.h"
#include "monitor/MonitorContext.h"
#include "monitor/ResultBuffer.h"

#include <cmath>
#include <string>

namespace opm {

const char kPowerQuery[] = "rdpwr";

namespace {

// One count is 1/40 of the returned scale; the result has two decimals, an
// exact half going towards positive infinity.
double scaled(int raw)
{
    return std::floor((raw / 40.0) * 100.0 + 0.5) / 100.0;
}

}  // namespace

double PowerMonitor::getPower()
{
    PowerCase which = PowerCase::noReading;
    return powerReading(*this, which);
}

double powerReading(PowerMonitor& monitor, PowerCase& which)
{
    which = PowerCase::noReading;
    MonitorContext* context = ContextAccess::of(monitor);
    if (!context)
        return withoutContext(kNoReading);
    return context->guarded(kNoReading, [&] {
        // The reading is taken for every model, also for one without a
        // floor: a reply too short fails even there.
        const UnitReply reply = context->exchange(kPowerQuery);
        // the answer, at most 5 characters: the raw count
        const int raw = field::number(reply, 0, 5);
        // A model that could not be read at the open leaves the floor
        // unknown: that is a failure of its own, not a model without a
        // power reading.
        if (context->modelText == kErrorText)
            return context->failWithout(kNoReading, kModelUnknownText, false, FailureKind::modelUnknown);
        const int floor = powerFloor(context->modelText);
        if (floor == 0)
            return kNoReading;
        if (raw < floor) {
            which = PowerCase::belowFloor;
            return kBelowFloor;
        }
        // 4000 counts is 100.00 dBm, the marker's value: `which` says it
        // is a reading.
        which = PowerCase::value;
        return scaled(raw);
    });
}

int PowerMonitor::getBatteryPower()
{
    if (!context)
        return withoutContext(0);
    return context->guarded(0, [&] {
        const UnitReply reply = context->exchange("rdbatt");
        // from the answer's second character, at most 4 characters: the
        // battery level (the first character of the answer is not part of it)
        return field::number(reply, 1, 4);
    });
}

}  // namespace opm
