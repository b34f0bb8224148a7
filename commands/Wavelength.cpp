// Wavelength: "rdlambda" and "stlambda <nm>". The host decides from the model
// text which wavelengths the unit accepts; others never reach the unit.
#include "opm/PowerMonitor.h"

#include "commands/Capabilities.h"
#include "commands/QueryAhead.h"
#include "commands/ReplyField.h"
#include "monitor/MonitorContext.h"

#include <string>

namespace opm {

const char kWavelengthQuery[] = "rdlambda";

int PowerMonitor::getWavelength()
{
    if (!context)
        return withoutContext(0);
    return context->guarded(0, [&] {
        const UnitReply reply = context->exchange(kWavelengthQuery);
        // the answer, at most 4 characters: the wavelength in nanometres
        return field::number(reply, 0, 4);
    });
}

bool PowerMonitor::setWavelength(int wavelength)
{
    if (!context)
        return withoutContext(false);
    // Decided on the host before the unit's lock: a refusal answers at once,
    // also while another thread's exchange on this unit runs. No model takes
    // a wavelength the library does not know, so that is refused even where
    // the model is unknown.
    if (context->modelUnknown())
        return isKnownWavelength(wavelength) ? context->failModelUnknown(false) : context->refuseOnHost(false);
    const std::string text = std::to_string(wavelength);
    const HostDecision decision = decideOnHost([&] { return isWavelengthSupported(context->modelText, text); });
    if (decision == HostDecision::refuse)
        return context->refuseOnHost(false);
    return context->guarded(false, [&] {
        // A model text too short for the rule takes the failure path, as
        // any failure of the member does.
        if (decision == HostDecision::fault)
            isWavelengthSupported(context->modelText, text);
        // The answer is not examined: a unit that refuses the value still
        // completed the exchange.
        context->exchangeWithText("stlambda", text);
        return true;
    });
}

}  // namespace opm
