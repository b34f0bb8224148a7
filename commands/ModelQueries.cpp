// What the model supports, asked by the caller: the capability rules run on
// the cached model text, without traffic and without recording anything.
#include "opm/PowerMonitor.h"

#include "commands/Capabilities.h"
#include "monitor/MonitorContext.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace opm {

namespace {

// A model rule applied to the model text: its answer with the status "ok";
// a text too short for the rule has `none` for an answer, also "ok", since
// that is the documented answer. Only a failure beyond the rule (no
// memory) is "failed".
template <class T, class Rule>
T fromModel(const std::shared_ptr<MonitorContext>& context, T none, Rule rule) noexcept
{
    if (!context)
        return withoutContext(none);
    setCallStatus(CallStatus::ok);
    try {
        return rule(context->modelText);
    } catch (const std::out_of_range&) {
        return none;
    } catch (...) {
        setCallStatus(CallStatus::failed);
        return none;
    }
}

}  // namespace

bool PowerMonitor::supportsWavelength(int wavelength) const
{
    return fromModel(context, false, [=](const std::string& model) {
        return isWavelengthSupported(model, std::to_string(wavelength));
    });
}

bool PowerMonitor::hasPolarization() const
{
    return fromModel(context, false, [](const std::string& model) { return isPolarizationSupported(model); });
}

double PowerMonitor::powerFloorDbm() const
{
    return fromModel(context, kNoReading, [](const std::string& model) {
        const int floor = powerFloor(model);
        return floor == 0 ? kNoReading : floor / 40.0;
    });
}

std::vector<int> PowerMonitor::supportedWavelengths() const
{
    return fromModel(context, std::vector<int>(), [](const std::string& model) {
        std::vector<int> supported;
        for (const int wavelength : kKnownWavelengths) {
            // A model text too short for one rule may still hold another's
            // answer: each wavelength is asked on its own.
            try {
                if (isWavelengthSupported(model, std::to_string(wavelength)))
                    supported.push_back(wavelength);
            } catch (const std::out_of_range&) {
            }
        }
        return supported;
    });
}

}  // namespace opm
