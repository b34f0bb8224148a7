// getPower() with what its value is, for the library's own callers (the unit
// supervisor): 100.00 dBm (4000 counts) is a reading that equals the
// no-reading marker, and 101.00 dBm one that equals the below-floor marker,
// so what a value means is told beside it, never read from the value.
#pragma once

#include "opm/PowerMonitor.h"

namespace opm {

enum class PowerCase {
    value,       // the unit's reading
    belowFloor,  // under the model's power floor (kBelowFloor returned)
    noReading    // a model without a power reading, or a failure (callStatus() tells)
};

// What getPower() does and returns; `which` says what the value is.
double powerReading(PowerMonitor& monitor, PowerCase& which);

// Sends the query of the next powerReading() on `monitor` ahead, so that
// its reply is on the way while the caller does other work (the
// supervisor's pool sends the queries of the units due together before it
// reads them one by one). True when it went out; sets no status. Any other
// call on the monitor in between costs that reply (it is skipped), never
// a wrong one.
bool sendPowerQueryAhead(PowerMonitor& monitor) noexcept;

}  // namespace opm
