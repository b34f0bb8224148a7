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
        return withoutContext(kRateFailure);
    return context->guarded(kRateFailure, [&] {
        const UnitReply reply = context->exchange("rdrate");
        // the answer's first character: the rate code (the reply must reach it)
        const char rate = field::at(reply, 0);
        if (isRateCode(rate))
            return rate;
        // An answer that is no code: whatever else the unit sent goes too.
        return context->failWithout(kRateFailure, kNoRateText);
    });
}

bool PowerMonitor::setSampleRate(char rate)
{
    if (!isRateCode(rate))
        return context ? context->refuseOnHost(false) : refuse(false);
    if (!context)
        return withoutContext(false);
    return context->guarded(false, [&] {
        context->exchangeWithChar("strate", rate);
        return true;
    });
}

}  // namespace opm
