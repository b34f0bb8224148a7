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

namespace opm::cli {

// Whether a failure of this kind leaves the port unusable until it is
// opened again: a lost port, and the kinds of a port that did not open. A
// time-out or an answer without its value does not: the port is fine and
// the next reading may work.
bool portLost(opm::FailureKind kind);

}  // namespace opm::cli
