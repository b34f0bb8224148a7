// What the model supports, asked by the caller: the capability rules run on
// the cached model text, without traffic and without recording anything.
#include "opm/PowerMonitor.h"

#include "commands/Capabilities.h"
#include "monitor/MonitorContext.h"

#include <string>

namespace opm {

namespace {

// getPower()'s marker for a model without a power reading.
constexpr double kNoReading = 100.0;

}  // namespace

bool PowerMonitor::supportsWavelength(int wavelength) const
{
    if (!context)
        return false;
    try {
        return isWavelengthSupported(context->modelText, std::to_string(wavelength));
    } catch (...) {
        // A model text too short for the rule: nothing is supported.
        return false;
    }
}

bool PowerMonitor::hasPolarization() const
{
    if (!context)
        return false;
    try {
        return isPolarizationSupported(context->modelText);
    } catch (...) {
        return false;
    }
}

double PowerMonitor::powerFloorDbm() const
{
    if (!context)
        return kNoReading;
    try {
        const int floor = powerFloor(context->modelText);
        return floor == 0 ? kNoReading : floor / 40.0;
    } catch (...) {
        return kNoReading;
    }
}

}  // namespace opm
