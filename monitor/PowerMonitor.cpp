#include "opm/PowerMonitor.h"

#include "monitor/MonitorContext.h"
#include "monitor/ResultBuffer.h"

#include <boost/system/system_error.hpp>

#include <mutex>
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
        setCallFailure(FailureKind::other);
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
        setCallFailure(FailureKind::other);
        context->noteOutcome();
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
    const FailureKind kind = currentFailureKind();
    if (context && context.use_count() == 1)
        close();
    if (status == CallStatus::failed)
        setCallFailure(kind);
    else
        setCallStatus(status);
}

bool PowerMonitor::open()
{
    if (!context)
        return withoutContext(false);
    return context->guarded(false, [&] {
        context->purge();
        try {
            context->link.open(context->portName);
        } catch (const boost::system::system_error& failure) {
            // The same code and text, known to come from the open.
            context->openFailed(failure.code(), failure.what());
            throw open_error(failure.code(), failure.what());
        }
        context->portOpened();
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
    // Without the unit's lock: the state the last call left, not what an
    // exchange under way may find.
    setCallStatus(CallStatus::ok);
    return context->isPortOpen();
}

bool PowerMonitor::flush()
{
    if (!context)
        return withoutContext(false);
    return context->guarded(false, [&] {
        if (!context->purge())
            // A closed port, or a device that has gone.
            return context->failWithout(false, kFlushRefusedText, false, FailureKind::portLost);
        return true;
    });
}

bool PowerMonitor::setTimeLimit(int milliseconds)
{
    if (!context)
        return withoutContext(false);
    if (milliseconds < kMinTimeLimitMs || milliseconds > kMaxTimeLimitMs)
        return context->refuseOnHost(false);
    return context->guarded(false, [&] {
        context->setTimeLimit(std::chrono::milliseconds(milliseconds));
        return true;
    });
}

const char* PowerMonitor::getLastError()
{
    // The empty text of a monitor without a context fits the buffer
    // without allocating.
    if (!context)
        return withoutContext<const char*>(storeResult(std::string()));
    // Without the unit's lock, which an exchange under way may hold for its
    // whole time limit.
    try {
        const std::lock_guard<std::mutex> hold(context->stateLock);
        const char* text = storeResult(context->lastError);
        setCallStatus(CallStatus::ok);
        return text;
    } catch (...) {
        return withoutContext<const char*>(resultBuffer());
    }
}

CallStatus PowerMonitor::callStatus()
{
    return currentCallStatus();
}

FailureKind PowerMonitor::failureKind()
{
    return currentFailureKind();
}

}  // namespace opm
