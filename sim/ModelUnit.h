// A stateful simulated unit: what opm-sim serves, built on SimUnit.
//
// ModelUnit is the unit's own logic and nothing else: it keeps the settings,
// answers each command line with the text between the echo and the prompt,
// and lets the setting commands change what the reading commands report
// ("stlambda 1310" makes "rdlambda" answer 1310). The power reading comes from
// a PowerSource and goes out in the unit's counts, dBm times 40. ModelServer
// (sim/ModelServer.h) puts it on a line.
#pragma once

#include <string>

#include "sim/PowerSource.h"

namespace opm::sim {

// The unit's count for a power in dBm: dBm * 40, rounded to the nearest
// count and held within what fits in the unit's five characters
// (-9999 to 99999).
int powerCount(double dbm);

// The settings and identity of the unit.
struct UnitState {
    std::string model = "SU12 A0B";  // floor -50 dBm, polarization, 1550 nm only
    std::string serial = "SIM0001";
    std::string revision = "H1.0 opm-sim";
    int wavelength = 1550;
    char rate = 'f';
    std::string mode = "abs";
    std::string polarization = "p1";
    int battery = 85;
};

class ModelUnit {
public:
    ModelUnit(UnitState state, PowerSource power);

    // The answer to one command line (as received, CR LF included): the
    // text that goes between the echo and the prompt. A setting with a valid
    // value changes the state and is answered with nothing; an invalid value
    // is answered with "invalid value" and changes nothing; an unknown
    // command with "unknown command". Not thread-safe on its own.
    std::string answer(const std::string& line);

    const UnitState& state() const { return state_; }

private:
    UnitState state_;
    PowerSource power_;
};

// Whether `word` is one of the command words the unit answers ("rdpwr",
// "stlambda", ...), and all of them as one comma-separated text.
bool isCommandWord(const std::string& word);
std::string commandWordList();

}  // namespace opm::sim
