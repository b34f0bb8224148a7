// The C face of the port listing: listPorts() and getLatencyTimer() of
// opm/opm.h. Neither needs a monitor nor opens a port; each is its own
// exception boundary.
#include "opm/opm.h"

#include "flat/Conversions.h"
#include "monitor/MonitorContext.h"
#include "ports/Ports.h"

namespace {

using opm::CallStatus;
using opm::setCallStatus;

// The roots to read: the system's own for a null or empty text.
opm::ports::Roots rootsOf(const char* sysRoot, const char* devRoot)
{
    opm::ports::Roots roots;
    if (sysRoot && *sysRoot)
        roots.sys = sysRoot;
    if (devRoot && *devRoot)
        roots.dev = devRoot;
    return roots;
}

}  // namespace

extern "C" {

int listPorts(const char* sysRoot, const char* devRoot, char* buffer, int size)
{
    try {
        const std::string text = opm::ports::toJson(opm::ports::listPorts(rootsOf(sysRoot, devRoot)));
        setCallStatus(CallStatus::ok);
        return opm::flat::copyOut(text.c_str(), buffer, size);
    } catch (...) {
        // Only memory can run out here: the listing reads what it can and
        // takes a folder it cannot read for an empty one.
        setCallStatus(CallStatus::failed);
        return 0;
    }
}

int getLatencyTimer(const char* port, const char* sysRoot)
{
    try {
        const int ms = port ? opm::ports::latencyTimerMs(port, rootsOf(sysRoot, nullptr)) : -1;
        setCallStatus(CallStatus::ok);
        return ms;
    } catch (...) {
        setCallStatus(CallStatus::failed);
        return -1;
    }
}

}  // extern "C"
