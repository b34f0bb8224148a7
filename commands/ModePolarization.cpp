// Measurement mode ("rdmmode", "stmmode abs|rel") and polarization ("rdpol",
// "stpol p1|p2"; only on models that have it).
#include "opm/PowerMonitor.h"

#include "commands/Capabilities.h"
#include "commands/ReplyField.h"
#include "monitor/MonitorContext.h"
#include "monitor/ResultBuffer.h"

#include <cstring>
#include <string>

namespace opm {

namespace {

bool isMode(const char* text)
{
    return text && (std::strcmp(text, "abs") == 0 || std::strcmp(text, "rel") == 0);
}

bool isPolarization(const char* text)
{
    return text && (std::strcmp(text, "p1") == 0 || std::strcmp(text, "p2") == 0);
}

}  // namespace

const char* PowerMonitor::getMode()
{
    if (!context)
        return withoutContext<const char*>(kErrorText);
    return context->guarded<const char*>(kErrorText, [&]() -> const char* {
        const UnitReply reply = context->exchange("rdmmode");
        // the answer, at most 3 characters: the mode
        const std::string mode = field::slice(reply, 0, 3);
        // Unlike getPolarization, an unknown answer discards nothing.
        if (!isMode(mode.c_str()))
            return context->failWithout<const char*>(kErrorText, kNoModeText, false);
        return storeResult(mode);
    });
}

bool PowerMonitor::setMode(const char* mode)
{
    if (!isMode(mode))
        return refuse(false);
    if (!context)
        return withoutContext(false);
    return context->guarded(false, [&] {
        context->exchangeWithText("stmmode", mode);
        return true;
    });
}

const char* PowerMonitor::getPolarization()
{
    if (!context)
        return withoutContext<const char*>(kErrorText);
    return context->guarded<const char*>(kErrorText, [&]() -> const char* {
        // A unit without polarization is not asked at all.
        if (!isPolarizationSupported(context->modelText))
            return refuse<const char*>(kErrorText);
        const UnitReply reply = context->exchange("rdpol");
        // the answer, at most 2 characters: the polarization setting
        const std::string polarization = field::slice(reply, 0, 2);
        if (!isPolarization(polarization.c_str()))
            return context->failWithout<const char*>(kErrorText, kNoPolarizationText);
        return storeResult(polarization);
    });
}

bool PowerMonitor::setPolarization(const char* polarization)
{
    // The text is checked before the model is consulted: a bad text is
    // refused even where the model text is too short for the rule.
    if (!isPolarization(polarization))
        return refuse(false);
    if (!context)
        return withoutContext(false);
    return context->guarded(false, [&] {
        if (!isPolarizationSupported(context->modelText))
            return refuse(false);
        context->exchangeWithText("stpol", polarization);
        return true;
    });
}

}  // namespace opm
