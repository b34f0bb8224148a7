// Measurement mode ("rdmmode", "stmmode abs|rel") and polarization ("rdpol",
// "stpol p1|p2"; only on models that have it).
#include "opm/PowerMonitor.h"

#include "commands/Capabilities.h"
#include "commands/QueryAhead.h"
#include "commands/ReplyField.h"
#include "monitor/MonitorContext.h"
#include "monitor/ResultBuffer.h"

#include <cstring>
#include <string>

namespace opm {

const char kModeQuery[] = "rdmmode";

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
        const UnitReply reply = context->exchange(kModeQuery);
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
        return context ? context->refuseOnHost(false) : refuse(false);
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
    // A unit without polarization is not asked at all, and the refusal does
    // not wait for the unit's lock.
    if (context->modelUnknown())
        return context->failModelUnknown<const char*>(kErrorText);
    const HostDecision decision = decideOnHost([&] { return isPolarizationSupported(context->modelText); });
    if (decision == HostDecision::refuse)
        return context->refuseOnHost<const char*>(kErrorText);
    return context->guarded<const char*>(kErrorText, [&]() -> const char* {
        if (decision == HostDecision::fault)
            isPolarizationSupported(context->modelText);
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
    // refused even where the model text is too short for the rule or the
    // model is unknown.
    if (!isPolarization(polarization))
        return context ? context->refuseOnHost(false) : refuse(false);
    if (!context)
        return withoutContext(false);
    if (context->modelUnknown())
        return context->failModelUnknown(false);
    const HostDecision decision = decideOnHost([&] { return isPolarizationSupported(context->modelText); });
    if (decision == HostDecision::refuse)
        return context->refuseOnHost(false);
    return context->guarded(false, [&] {
        if (decision == HostDecision::fault)
            isPolarizationSupported(context->modelText);
        context->exchangeWithText("stpol", polarization);
        return true;
    });
}

}  // namespace opm
