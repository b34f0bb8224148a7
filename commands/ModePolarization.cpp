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
        return kErrorText;
    try {
        const std::string reply = context->exchange("rdmmode");
        // from 9, at most 3 characters: the mode
        const std::string mode = field::slice(reply, 9, 3);
        // Unlike getPolarization, an unknown answer discards nothing.
        if (!isMode(mode.c_str()))
            return kErrorText;
        return storeResult(mode);
    } catch (...) {
        context->fail();
        return kErrorText;
    }
}

bool PowerMonitor::setMode(const char* mode)
{
    if (!context || !isMode(mode))
        return false;
    try {
        context->exchangeWithText("stmmode", mode);
        return true;
    } catch (...) {
        context->fail();
        return false;
    }
}

const char* PowerMonitor::getPolarization()
{
    if (!context)
        return kErrorText;
    try {
        // A unit without polarization is not asked at all.
        if (!isPolarizationSupported(context->modelText))
            return kErrorText;
        const std::string reply = context->exchange("rdpol");
        // from 7, at most 2 characters: the polarization setting
        const std::string polarization = field::slice(reply, 7, 2);
        if (!isPolarization(polarization.c_str())) {
            context->purge();
            return kErrorText;
        }
        return storeResult(polarization);
    } catch (...) {
        context->fail();
        return kErrorText;
    }
}

bool PowerMonitor::setPolarization(const char* polarization)
{
    // The text is checked before the model is consulted: a bad text is
    // refused even where the model text is too short for the rule.
    if (!context || !isPolarization(polarization))
        return false;
    try {
        if (!isPolarizationSupported(context->modelText))
            return false;
        context->exchangeWithText("stpol", polarization);
        return true;
    } catch (...) {
        context->fail();
        return false;
    }
}

}  // namespace opm
