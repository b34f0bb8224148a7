#include "opm/PowerMonitor.h"

#include "monitor/MonitorContext.h"
#include "monitor/ResultBuffer.h"

#include <new>

namespace opm {

PowerMonitor::PowerMonitor(const char* port)
{
    try {
        context = std::make_shared<MonitorContext>(port ? port : "");
    } catch (...) {
        // Without a context there is nowhere to record why: the object
        // reports closed and every member returns its failure value.
        context.reset();
        setCallStatus(CallStatus::failed);
        return;
    }
    // A port that did not open is not asked for its model: the query's
    // failed write would replace why the open failed.
    const char* model = kErrorText;
    if (open()) {
        context->purge();
        // Kept whatever the read gave: "error" when it failed. The status is
        // the model read's.
        model = getModel();
    }
    try {
        context->modelText = model;
    } catch (...) {
        context->fail();
        setCallStatus(CallStatus::failed);
    }
}

PowerMonitor::PowerMonitor(const PowerMonitor& other) = default;

PowerMonitor& PowerMonitor::operator=(const PowerMonitor& other)
{
    if (this != &other && context != other.context) {
        // The previous context closes its port when nothing else refers to
        // it (its link closes the port as it goes).
        if (context && context.use_count() == 1)
            close();
        context = other.context;
    }
    setCallStatus(CallStatus::ok);
    return *this;
}

PowerMonitor::~PowerMonitor()
{
    // The caller's status stays that of its last call: an object that goes
    // (perhaps the port-keyed functions' reference to a monitor that
    // closeMonitor() took out meanwhile) is no call of its own.
    const CallStatus status = currentCallStatus();
    if (context && context.use_count() == 1)
        close();
    setCallStatus(status);
}

bool PowerMonitor::open()
{
    if (!context)
        return withoutContext(false);
    return context->guarded(false, [&] {
        context->purge();
        context->link.open(context->portName);
        return true;
    });
}

bool PowerMonitor::close()
{
    if (!context)
        return withoutContext(false);
    return context->guarded(false, [&] {
        context->link.close();
        return true;
    });
}

bool PowerMonitor::isOpen()
{
    if (!context)
        return withoutContext(false);
    return context->guarded(false, [&] { return context->link.isOpen(); });
}

bool PowerMonitor::flush()
{
    if (!context)
        return withoutContext(false);
    return context->guarded(false, [&] {
        const bool flushed = context->purge();
        // Refused by the system (a closed port): nothing is recorded.
        if (!flushed)
            setCallStatus(CallStatus::failed);
        return flushed;
    });
}

const char* PowerMonitor::getLastError()
{
    // The empty text of a monitor without a context fits the buffer
    // without allocating.
    if (!context)
        return withoutContext<const char*>(storeResult(std::string()));
    return context->guarded<const char*>(resultBuffer(), [&] { return storeResult(context->lastError); });
}

CallStatus PowerMonitor::callStatus()
{
    return currentCallStatus();
}

}  // namespace opm
