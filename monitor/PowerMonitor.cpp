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
        return;
    }
    try {
        open();
        context->purge();
        context->modelText = getModel();
    } catch (...) {
        context->fail();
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
    return *this;
}

PowerMonitor::~PowerMonitor()
{
    if (context && context.use_count() == 1)
        close();
}

bool PowerMonitor::open()
{
    if (!context)
        return false;
    try {
        context->purge();
        context->link.open(context->portName);
        return true;
    } catch (...) {
        context->fail();
        return false;
    }
}

bool PowerMonitor::close()
{
    if (!context)
        return false;
    if (!context->link.isOpen())
        return true;
    try {
        context->link.close();
        return true;
    } catch (...) {
        context->fail();
        return false;
    }
}

bool PowerMonitor::isOpen()
{
    return context && context->link.isOpen();
}

bool PowerMonitor::flush()
{
    return context && context->purge();
}

const char* PowerMonitor::getLastError()
{
    return storeResult(context ? context->lastError : std::string());
}

}  // namespace opm
