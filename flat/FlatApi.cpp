// The port-keyed functions: look the monitor up, forward to its member,
// convert arguments and results.
//
// Each function is its own exception boundary. The members catch their own
// failures already; what is caught here is what lies outside them (a lookup
// or an allocation of this file), and it ends in the same value as a port
// without a monitor, since every such value is also the member's failure
// value.
#include "opm/opm.h"

#include "flat/Conversions.h"
#include "flat/MonitorRegistry.h"
#include "opm/PowerMonitor.h"

#include <cstring>
#include <string>

using opm::PowerMonitor;
using opm::registry;

namespace {

// Runs `forward` on the monitor of `port`; `absent` when there is none or
// when anything escapes.
template <class Result, class Forward>
Result withMonitor(const char* port, Result absent, Forward forward) noexcept
{
    try {
        PowerMonitor* monitor = registry().find(port);
        return monitor ? forward(*monitor) : absent;
    } catch (...) {
        return absent;
    }
}

int yesNo(bool value)
{
    return value ? 1 : 0;
}

}  // namespace

extern "C" {

int openMonitor(const char* port)
{
    if (!port)
        return 0;
    try {
        registry().obtain(port);
        return 1;
    } catch (...) {
        // Out of memory: nothing was registered.
        return 0;
    }
}

int closeMonitor(const char* port)
{
    try {
        PowerMonitor* monitor = registry().find(port);
        if (!monitor)
            return 0;
        const bool closed = monitor->close();
        // The monitor goes whether or not its close failed.
        registry().remove(port);
        return yesNo(closed);
    } catch (...) {
        return 0;
    }
}

int isOpen(const char* port)
{
    return withMonitor(port, 0, [](PowerMonitor& m) { return yesNo(m.isOpen()); });
}

int flush(const char* port)
{
    return withMonitor(port, 0, [](PowerMonitor& m) { return yesNo(m.flush()); });
}

int getWavelength(const char* port)
{
    return withMonitor(port, 0, [](PowerMonitor& m) { return m.getWavelength(); });
}

int setWavelength(const char* port, int wavelength)
{
    return withMonitor(port, 0, [=](PowerMonitor& m) { return yesNo(m.setWavelength(wavelength)); });
}

double getPower(const char* port)
{
    return withMonitor(port, 100.0, [](PowerMonitor& m) { return m.getPower(); });
}

int getChannel(const char* port)
{
    return withMonitor(port, 0, [](PowerMonitor& m) { return m.getChannel(); });
}

char getSampleRate(const char* port)
{
    return withMonitor(port, 'e', [](PowerMonitor& m) { return m.getSampleRate(); });
}

int setSampleRate(const char* port, char rate)
{
    return withMonitor(port, 0, [=](PowerMonitor& m) { return yesNo(m.setSampleRate(rate)); });
}

int getPolarization(const char* port)
{
    return withMonitor(port, 0, [](PowerMonitor& m) { return opm::flat::polarizationNumber(m.getPolarization()); });
}

int setPolarization(const char* port, int polarization)
{
    return withMonitor(port, 0, [=](PowerMonitor& m) {
        const std::string text = opm::flat::polarizationText(polarization);
        return yesNo(m.setPolarization(text.c_str()));
    });
}

char getMode(const char* port)
{
    return withMonitor(port, 'e', [](PowerMonitor& m) { return opm::flat::modeCode(m.getMode()); });
}

int setMode(const char* port, char mode)
{
    return withMonitor(port, 0, [=](PowerMonitor& m) {
        const char* text = opm::flat::modeText(mode);
        return text ? yesNo(m.setMode(text)) : 0;
    });
}

int getBatteryPower(const char* port)
{
    return withMonitor(port, 0, [](PowerMonitor& m) { return m.getBatteryPower(); });
}

int getSerial(const char* port, char* buffer, int size)
{
    return withMonitor(port, 0, [=](PowerMonitor& m) {
        const char* serial = m.getSerial();
        // A failed read leaves the caller's buffer as it was.
        if (std::strcmp(serial, "error") == 0)
            return 0;
        return opm::flat::copyOut(serial, buffer, size);
    });
}

int getModel(const char* port, char* buffer, int size)
{
    return withMonitor(port, 0, [=](PowerMonitor& m) { return opm::flat::copyOut(m.getModel(), buffer, size); });
}

int getRevInfo(const char* port, char* buffer, int size)
{
    return withMonitor(port, 0, [=](PowerMonitor& m) { return opm::flat::copyOut(m.getRevInfo(), buffer, size); });
}

int getLastError(const char* port, char* buffer, int size)
{
    return withMonitor(port, 0, [=](PowerMonitor& m) { return opm::flat::copyOut(m.getLastError(), buffer, size); });
}

int assignChannel(const char* serial, int channel)
{
    try {
        return yesNo(PowerMonitor::assignChannel(serial, channel));
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
