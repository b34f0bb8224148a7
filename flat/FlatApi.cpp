// The port-keyed functions: look the monitor up, forward to its member,
// convert arguments and results.
//
// Each function is its own exception boundary. The members catch their own
// failures already, and set the call status; what is caught here is what
// lies outside them (a lookup or an allocation of this file), and it ends in
// the same value as a port without a monitor, since every such value is also
// the member's failure value, with the status "failed".
#include "opm/opm.h"

#include "commands/PowerReading.h"
#include "flat/Conversions.h"
#include "flat/MonitorRegistry.h"
#include "monitor/MonitorContext.h"
#include "opm/PowerMonitor.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using opm::CallStatus;
using opm::PowerMonitor;
using opm::registry;
using opm::setCallFailure;
using opm::setCallStatus;

static_assert(OPM_NO_READING == opm::kNoReading && OPM_BELOW_FLOOR == opm::kBelowFloor,
              "one value for each marker");
static_assert(OPM_TIME_LIMIT_DEFAULT_MS == opm::kDefaultTimeLimitMs &&
                  OPM_TIME_LIMIT_MIN_MS == opm::kMinTimeLimitMs && OPM_TIME_LIMIT_MAX_MS == opm::kMaxTimeLimitMs,
              "one value for each bound of the time limit");
static_assert(OPM_STATUS_OK == static_cast<int>(CallStatus::ok) &&
                  OPM_STATUS_FAILED == static_cast<int>(CallStatus::failed) &&
                  OPM_STATUS_REFUSED == static_cast<int>(CallStatus::refused) &&
                  OPM_STATUS_NO_MONITOR == static_cast<int>(CallStatus::noMonitor),
              "one value for each status");
static_assert(OPM_FAILURE_NONE == static_cast<int>(opm::FailureKind::none) &&
                  OPM_FAILURE_TIMEOUT == static_cast<int>(opm::FailureKind::timeout) &&
                  OPM_FAILURE_PORT_LOST == static_cast<int>(opm::FailureKind::portLost) &&
                  OPM_FAILURE_BAD_REPLY == static_cast<int>(opm::FailureKind::badReply) &&
                  OPM_FAILURE_PORT_BUSY == static_cast<int>(opm::FailureKind::portBusy) &&
                  OPM_FAILURE_NO_PERMISSION == static_cast<int>(opm::FailureKind::noPermission) &&
                  OPM_FAILURE_NO_SUCH_PORT == static_cast<int>(opm::FailureKind::noSuchPort) &&
                  OPM_FAILURE_NOT_A_SERIAL_PORT == static_cast<int>(opm::FailureKind::notASerialPort) &&
                  OPM_FAILURE_MODEL_UNKNOWN == static_cast<int>(opm::FailureKind::modelUnknown) &&
                  OPM_FAILURE_OTHER == static_cast<int>(opm::FailureKind::other),
              "one value for each failure kind");

namespace {

template <class T>
T withNoMonitor(T absent) noexcept
{
    setCallStatus(CallStatus::noMonitor);
    return absent;
}

// Runs `forward` on the monitor of `port` (the member sets the status);
// `absent` when there is none (status "no monitor") or when anything
// escapes (status "failed").
template <class Result, class Forward>
Result withMonitor(const char* port, Result absent, Forward forward) noexcept
{
    try {
        // Held for the call: a closeMonitor() meanwhile waits for the call
        // under way (the unit's lock), and the monitor goes only with it.
        const std::shared_ptr<PowerMonitor> monitor = registry().find(port);
        if (!monitor)
            return withNoMonitor(absent);
        return forward(*monitor);
    } catch (...) {
        setCallFailure(opm::FailureKind::other);
        return absent;
    }
}

// The outcome of the last call on the monitor of `port`, read without any
// of its locks; `absent` when there is none.
template <class Result, class Read>
Result portOutcome(const char* port, Result absent, Read read) noexcept
{
    try {
        const std::shared_ptr<PowerMonitor> monitor = registry().find(port);
        const opm::MonitorContext* context = monitor ? opm::ContextAccess::of(*monitor) : nullptr;
        return context ? read(*context) : absent;
    } catch (...) {
        return absent;
    }
}

// Up to `size` of `values` into `buffer`; how many there are.
template <class Values>
int copyValues(const Values& values, int* buffer, int size) noexcept
{
    if (buffer && size > 0)
        for (std::size_t i = 0; i < values.size() && i < static_cast<std::size_t>(size); ++i)
            buffer[i] = values[i];
    return static_cast<int>(values.size());
}

int yesNo(bool value)
{
    return value ? 1 : 0;
}

}  // namespace

extern "C" {

int getCallStatus(void)
{
    return static_cast<int>(PowerMonitor::callStatus());
}

int getFailureKind(void)
{
    return static_cast<int>(PowerMonitor::failureKind());
}

int getPortStatus(const char* port)
{
    return portOutcome(port, OPM_STATUS_NO_MONITOR,
                       [](const opm::MonitorContext& c) { return static_cast<int>(c.portStatus()); });
}

int getPortFailureKind(const char* port)
{
    return portOutcome(port, OPM_FAILURE_NONE,
                       [](const opm::MonitorContext& c) { return static_cast<int>(c.portFailureKind()); });
}

int openMonitor(const char* port)
{
    if (!port)
        return opm::refuse(0);
    try {
        // A monitor made now leaves the status of its construction: "failed"
        // when its port did not open or its model could not be read.
        bool created = false;
        registry().obtain(port, created);
        if (!created)
            setCallStatus(CallStatus::ok);
        return 1;
    } catch (...) {
        // Out of memory: nothing was registered.
        setCallFailure(opm::FailureKind::other);
        return 0;
    }
}

int closeMonitor(const char* port)
{
    try {
        // Unregistered first, so that no new call finds it; the close then
        // waits for a call on it that is under way, outside the registry's
        // lock. The monitor goes whether or not its close failed.
        bool closed = false;
        if (!registry().close(port, closed))
            return withNoMonitor(0);
        return yesNo(closed);
    } catch (...) {
        setCallFailure(opm::FailureKind::other);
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

int setTimeLimit(const char* port, int milliseconds)
{
    return withMonitor(port, 0, [=](PowerMonitor& m) { return yesNo(m.setTimeLimit(milliseconds)); });
}

double getPowerFloor(const char* port)
{
    return withMonitor(port, OPM_NO_READING, [](PowerMonitor& m) { return m.powerFloorDbm(); });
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
    return withMonitor(port, opm::kNoReading, [](PowerMonitor& m) { return m.getPower(); });
}

double getPowerReading(const char* port, int* what)
{
    if (what)
        *what = OPM_ROW_NO_READING;
    return withMonitor(port, opm::kNoReading, [what](PowerMonitor& m) {
        opm::PowerCase which = opm::PowerCase::noReading;
        const double value = opm::powerReading(m, which);
        if (what)
            *what = which == opm::PowerCase::value        ? OPM_ROW_OK
                    : which == opm::PowerCase::belowFloor ? OPM_ROW_BELOW_FLOOR
                                                          : OPM_ROW_NO_READING;
        return value;
    });
}

int getSupportedWavelengths(const char* port, int* buffer, int size)
{
    return withMonitor(port, 0, [=](PowerMonitor& m) {
        const std::vector<int> supported = m.supportedWavelengths();
        return copyValues(supported, buffer, size);
    });
}

int getKnownWavelengths(int* buffer, int size)
{
    setCallStatus(CallStatus::ok);
    return copyValues(opm::kKnownWavelengths, buffer, size);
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
        if (text)
            return yesNo(m.setMode(text));
        opm::MonitorContext* context = opm::ContextAccess::of(m);
        return context ? context->refuseOnHost(0) : opm::refuse(0);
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
        // A failed read leaves the caller's buffer as it was; a unit that
        // names itself "error" is copied like any other name.
        if (PowerMonitor::callStatus() == CallStatus::failed)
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
    return yesNo(PowerMonitor::assignChannel(serial, channel));
}

}  // extern "C"
