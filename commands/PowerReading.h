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

}  // namespace opm
