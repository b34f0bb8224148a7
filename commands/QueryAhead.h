// The query a supervisor's step begins with, sent ahead of the step so that
// its reply is on the way while the pool's worker reads the replies before
// it (MonitorContext::sendAhead). Each is the line its member sends.
#pragma once

#include "opm/PowerMonitor.h"

namespace opm {

// The query words of getPower(), getMode() and getWavelength().
extern const char kPowerQuery[];
extern const char kModeQuery[];
extern const char kWavelengthQuery[];

enum class QueryAhead { power, mode, wavelength };

// True when the line went out; sets no status. The next call on `monitor`
// takes its reply when it is that member; any other call in between costs
// the reply (it is skipped), never a wrong value.
bool sendQueryAhead(PowerMonitor& monitor, QueryAhead query) noexcept;

}  // namespace opm
