// Identity: model text, serial number, revision text and channel number.
#include "opm/PowerMonitor.h"

#include "commands/IdentityPatterns.h"
#include "monitor/MonitorContext.h"
#include "monitor/ResultBuffer.h"

#include <boost/regex.hpp>

#include <map>
#include <mutex>
#include <string>

namespace opm {

namespace identity {

// Each pattern is compiled the first time its operation searches, then
// shared by every monitor. The whole match is the result; the look-behind
// label is not part of it.
const boost::regex& modelPattern()
{
    static const boost::regex pattern("(?<=Model : )([A-Z0-9]+) ([A-Z0-9]+)");
    return pattern;
}

const boost::regex& serialPattern()
{
    static const boost::regex pattern("(?<=SerialNumber : )([A-Z0-9]+)");
    return pattern;
}

const boost::regex& revisionPattern()
{
    static const boost::regex pattern("H.*");
    return pattern;
}

}  // namespace identity

namespace {

using identity::modelPattern;
using identity::revisionPattern;
using identity::serialPattern;

// The leftmost match in `reply`, or the empty text.
std::string search(const std::string& reply, const boost::regex& pattern, bool& found)
{
    boost::smatch match;
    found = boost::regex_search(reply, match, pattern);
    return found ? match.str(0) : std::string();
}

// Serial number to channel, for the whole library. Filled by the caller;
// every access holds channelLock.
std::map<std::string, int>& channelTable()
{
    static std::map<std::string, int> table;
    return table;
}

std::mutex channelLock;

}  // namespace

const char* PowerMonitor::getModel()
{
    if (!context)
        return withoutContext<const char*>(kErrorText);
    return context->guarded<const char*>(kErrorText, [&]() -> const char* {
        bool found = false;
        const std::string model = search(context->exchange("rdinfo").text, modelPattern(), found);
        if (!found)
            return context->answerWithoutValue<const char*>(kErrorText);
        return storeResult(model);
    });
}

const char* PowerMonitor::getSerial()
{
    if (!context)
        return withoutContext<const char*>(kErrorText);
    return context->guarded<const char*>(kErrorText, [&]() -> const char* {
        bool found = false;
        return storeResult(search(context->exchange("rdinfo").text, serialPattern(), found));
    });
}

const char* PowerMonitor::getRevInfo()
{
    if (!context)
        return withoutContext<const char*>(kErrorText);
    return context->guarded<const char*>(kErrorText, [&]() -> const char* {
        bool found = false;
        return storeResult(search(context->exchange("rdrev").text, revisionPattern(), found));
    });
}

int PowerMonitor::getChannel()
{
    if (!context)
        return withoutContext(0);
    return context->guarded(0, [&] {
        // The serial number is read exactly as getSerial() reads it, and
        // handed back in the text buffer the same way.
        bool found = false;
        const char* serial = storeResult(search(context->exchange("rdinfo").text, serialPattern(), found));
        const std::lock_guard<std::mutex> hold(channelLock);
        const auto& table = channelTable();
        const auto entry = table.find(serial);
        return entry == table.end() ? 0 : entry->second;
    });
}

bool PowerMonitor::assignChannel(const char* serial, int channel)
{
    if (!serial || channel < 0)
        return refuse(false);
    try {
        const std::lock_guard<std::mutex> hold(channelLock);
        if (channel == 0)
            channelTable().erase(serial);
        else
            channelTable()[serial] = channel;
        setCallStatus(CallStatus::ok);
        return true;
    } catch (...) {
        setCallStatus(CallStatus::failed);
        return false;
    }
}

}  // namespace opm
