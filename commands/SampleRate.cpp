// Sample rate: "rdrate" and "strate f" / "strate s".
#include "opm/PowerMonitor.h"

#include "commands/ReplyField.h"
#include "monitor/MonitorContext.h"

#include <string>

namespace opm {

namespace {

constexpr char kRateFailure = 'e';

bool isRateCode(char rate)
{
    return rate == 'f' || rate == 's';
}

}  // namespace

char PowerMonitor::getSampleRate()
{
    if (!context)
        return kRateFailure;
    try {
        const std::string reply = context->exchange("rdrate");
        // at 8, one character: the rate code (the reply must reach it)
        const char rate = field::at(reply, 8);
        if (isRateCode(rate))
            return rate;
        // An answer that is no code: whatever else the unit sent goes too,
        // but it is not a failure of the link.
        context->purge();
        return kRateFailure;
    } catch (...) {
        context->fail();
        return kRateFailure;
    }
}

bool PowerMonitor::setSampleRate(char rate)
{
    if (!context || !isRateCode(rate))
        return false;
    try {
        context->exchangeWithChar("strate", rate);
        return true;
    } catch (...) {
        context->fail();
        return false;
    }
}

}  // namespace opm
