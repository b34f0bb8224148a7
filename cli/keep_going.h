// Riding out an unplug in a long run (`opm power --keep-going`).
//
// A failed reading becomes a row of its own and the run goes on. A failure
// that leaves the port unusable (a hang-up, a read that ended with an error,
// a failed write: the adapter was unplugged or the unit switched off) starts
// a gap: the port is closed and opened again, by the name it was given, at
// most once a second, until the unit answers a reading. A by-id name finds
// the adapter again under its new ttyUSB number.
#pragma once

#include <opm/PowerMonitor.h>

#include <string>

namespace opm::cli {

// The message part of a last-error text (behind its time stamp).
std::string failureMessage(const std::string& lastError);

// Whether the failure `message` leaves the port unusable until it is opened
// again. A time-out or an answer without its value does not: the port is
// fine and the next reading may work.
bool portLost(const std::string& message);

// Closes `monitor`'s port, opens it again and reads the power once: true
// when the unit answered.
bool reopenAndRead(opm::PowerMonitor& monitor);

}  // namespace opm::cli
