// What a unit can do, decided on the host from characters of its model text
// (positions counted from 0):
//
//   position 2     the power floor
//   position 3     the model group: which wavelength rule applies; '2', '4'
//                  and '6' also have polarization
//   position 6     the one wavelength of the groups 'C', 'E', 'G', 'K' and
//                  '2', '4', '6'
//   positions 7, 8 1310 and 1480 support in group '0'
//
// Each rule reads only the positions its answer needs; a position at or
// beyond the end of the model text throws std::out_of_range with
// "invalid string position". Internal to the library.
#pragma once

#include <string>

namespace opm {

// The lowest raw power count the model measures: -2000 for '1' at position
// 2, -1600 for '2', and 0 (no power reading at all) for anything else.
int powerFloor(const std::string& model);

// Whether the model accepts the wavelength given as plain decimal text
// ("1550", "980"). Exact text comparison: "01550" or "1550 " match nothing.
bool isWavelengthSupported(const std::string& model, const std::string& wavelengthText);

// Whether the model has polarization: '2', '4' or '6' at position 3.
bool isPolarizationSupported(const std::string& model);

// Whether `wavelength` is one of kKnownWavelengths, which some model may
// support; any other is supported by none.
bool isKnownWavelength(int wavelength) noexcept;

// A host-side rule's answer for a member, taken before the unit's lock:
// go ahead, refuse, or the rule failed (a model text too short for it),
// which the member then raises again under the lock, on its failure path.
enum class HostDecision { go, refuse, fault };

template <class Rule>
HostDecision decideOnHost(Rule rule) noexcept
{
    try {
        return rule() ? HostDecision::go : HostDecision::refuse;
    } catch (...) {
        return HostDecision::fault;
    }
}

}  // namespace opm
