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

// How a question treats a model that could not be read when the port
// opened: its `none` answer with the status "failed" and the kind
// modelUnknown (what the unit supports is unknown, which is not "nothing"),
// recorded as the last-error text too where the question is one of the
// members that name it (supportedWavelengths).
enum class Unknown { quiet, recorded };

// A model rule applied to the model text: its answer with the status "ok";
// a text too short for the rule has `none` for an answer, also "ok", since
// that is the documented answer. Only a failure beyond the rule (no
// memory) is "failed". Never takes the unit's lock.
template <class T, class Rule>
T fromModel(const std::shared_ptr<MonitorContext>& context, T none, Unknown unknown, Rule rule) noexcept
{
    if (!context)
        return withoutContext(none);
    if (context->modelUnknown()) {
        if (unknown == Unknown::recorded)
            return context->failModelUnknown(none);
        setCallFailure(FailureKind::modelUnknown);
        return none;
    }
    setCallStatus(CallStatus::ok);
    T answer = none;
    try {
        answer = rule(context->modelText);
    } catch (const std::out_of_range&) {
    } catch (...) {
        setCallFailure(FailureKind::other);
    }
    // The one question that the port-keyed functions also ask is a call on
    // the port like any other.
    if (unknown == Unknown::recorded)
        context->noteOutcome();
    return answer;
}

}  // namespace

bool PowerMonitor::supportsWavelength(int wavelength) const
{
    return fromModel(context, false, Unknown::quiet, [=](const std::string& model) {
        return isWavelengthSupported(model, std::to_string(wavelength));
    });
}

bool PowerMonitor::hasPolarization() const
{
    return fromModel(context, false, Unknown::quiet,
                     [](const std::string& model) { return isPolarizationSupported(model); });
}

double PowerMonitor::powerFloorDbm() const
{
    return fromModel(context, kNoReading, Unknown::quiet, [](const std::string& model) {
        const int floor = powerFloor(model);
        return floor == 0 ? kNoReading : floor / 40.0;
    });
}

std::vector<int> PowerMonitor::supportedWavelengths() const
{
    return fromModel(context, std::vector<int>(), Unknown::recorded, [](const std::string& model) {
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
