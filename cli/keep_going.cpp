#include "keep_going.h"

#include <chrono>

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

bool reconnect(opm::PowerMonitor& monitor, double& value, int& attempts)
{
    attempts = 0;
    auto next = os::Clock::now();
    while (!os::stopRequested()) {
        next += std::chrono::seconds(1);
        os::sleepUntil(next);
        if (os::stopRequested())
            break;
        ++attempts;
        monitor.close();
        if (!monitor.open())
            continue;  // not back yet: no such port, or held by another program
        value = monitor.getPower();
        if (opm::PowerMonitor::callStatus() == opm::CallStatus::ok)
            return true;
        // Open but not answering (yet): try the whole way again.
    }
    return false;
}

}  // namespace opm::cli
