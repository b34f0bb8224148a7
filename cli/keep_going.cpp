/*
 * Sorts failure kinds into those that need the port opened again and those that do not; the switch
 * has no default, so an unlisted kind returns false.
 */
#include "keep_going.h"

namespace opm::cli {

bool portLost(opm::FailureKind kind)
{
    switch (kind) {
    case opm::FailureKind::portLost:
    case opm::FailureKind::portBusy:
    case opm::FailureKind::noPermission:
    case opm::FailureKind::noSuchPort:
    case opm::FailureKind::notASerialPort:
        return true;
    case opm::FailureKind::none:
    case opm::FailureKind::timeout:
    case opm::FailureKind::badReply:
    case opm::FailureKind::modelUnknown:
    case opm::FailureKind::other:
        break;
    }
    return false;
}

}  // namespace opm::cli
