#include "keep_going.h"

namespace opm::cli {

namespace {

// The last-error text starts with a 20-character time stamp and a blank.
constexpr std::size_t kStampLength = 21;

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::string failureMessage(const std::string& lastError)
{
    return lastError.size() > kStampLength ? lastError.substr(kStampLength) : lastError;
}

bool portLost(const std::string& message)
{
    return startsWith(message, "Error while reading") || startsWith(message, "write") ||
           startsWith(message, "open") || startsWith(message, "cancel");
}

bool reopenAndRead(opm::PowerMonitor& monitor)
{
    monitor.close();
    if (!monitor.open())
        return false;  // not back yet: no such port, or held by another program
    monitor.getPower();
    return opm::PowerMonitor::callStatus() == opm::CallStatus::ok;
}

}  // namespace opm::cli
