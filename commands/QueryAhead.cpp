/*
 * Picks the query word for the requested kind and passes it to the monitor's context to send; a
 * monitor without a context gives false.
 */
#include "commands/QueryAhead.h"

#include "monitor/MonitorContext.h"

namespace opm {

bool sendQueryAhead(PowerMonitor& monitor, QueryAhead query) noexcept
{
    MonitorContext* context = ContextAccess::of(monitor);
    if (!context)
        return false;
    switch (query) {
    case QueryAhead::power: return context->sendAhead(kPowerQuery);
    case QueryAhead::mode: return context->sendAhead(kModeQuery);
    case QueryAhead::wavelength: return context->sendAhead(kWavelengthQuery);
    }
    return false;
}

}  // namespace opm
