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
        return 0;
    try {
        const std::string reply = context->exchange("rdlambda");
        // from 10, at most 4 characters: the wavelength in nanometres
        return field::number(reply, 10, 4);
    } catch (...) {
        context->fail();
        return 0;
    }
}

bool PowerMonitor::setWavelength(int wavelength)
{
    if (!context)
        return false;
    try {
        const std::string text = std::to_string(wavelength);
        if (!isWavelengthSupported(context->modelText, text))
            return false;
        // The answer is not examined: a unit that refuses the value still
        // completed the exchange.
        context->exchangeWithText("stlambda", text);
        return true;
    } catch (...) {
        context->fail();
        return false;
    }
}

}  // namespace opm
