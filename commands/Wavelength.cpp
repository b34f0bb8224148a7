// Wavelength: "rdlambda" and "stlambda <nm>". The host decides from the model
// text which wavelengths the unit accepts; others never reach the unit.
#include "opm/PowerMonitor.h"

#include "commands/Capabilities.h"
#include "commands/ReplyField.h"
#include "monitor/MonitorContext.h"

#include <string>

namespace opm {

int PowerMonitor::getWavelength()
{
    if (!context)
        return withoutContext(0);
    return context->guarded(0, [&] {
        const UnitReply reply = context->exchange("rdlambda");
        // the answer, at most 4 characters: the wavelength in nanometres
        return field::number(reply, 0, 4);
    });
}

bool PowerMonitor::setWavelength(int wavelength)
{
    if (!context)
        return withoutContext(false);
    return context->guarded(false, [&] {
        const std::string text = std::to_string(wavelength);
        if (!isWavelengthSupported(context->modelText, text))
            return refuse(false);
        // The answer is not examined: a unit that refuses the value still
        // completed the exchange.
        context->exchangeWithText("stlambda", text);
        return true;
    });
}

}  // namespace opm
