// A command line as a person types it, for troubleshooting: sent through the
// same exchange as every member (echo, answer, prompt, staying in step).
#include "opm/PowerMonitor.h"

#include "monitor/MonitorContext.h"
#include "monitor/ResultBuffer.h"

#include <cstring>
#include <string>

namespace opm {

namespace {

// The longest line taken: the longest command with its value is far
// shorter, and a line this long is no command of the unit.
constexpr std::size_t kMaxLine = 64;

// The command words that change a setting of the unit.
const char* const kSettingWords[] = {"stlambda", "strate", "stmmode", "stpol"};

// The first word of `line`, up to a blank.
std::string commandWord(const char* line)
{
    const char* end = std::strchr(line, ' ');
    return end ? std::string(line, end) : std::string(line);
}

// Printable ASCII, no CR or LF (the exchange adds the line end), not empty,
// not longer than kMaxLine.
bool isCommandLine(const char* line)
{
    if (!line || !*line)
        return false;
    const std::size_t length = std::strlen(line);
    if (length > kMaxLine)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

}  // namespace

bool PowerMonitor::changesSetting(const char* line)
{
    if (!isCommandLine(line))
        return false;
    const std::string word = commandWord(line);
    for (const char* setting : kSettingWords)
        if (word == setting)
            return true;
    return false;
}

const char* PowerMonitor::exchangeLine(const char* line)
{
    if (!context)
        return withoutContext<const char*>(kErrorText);
    if (!isCommandLine(line))
        return context->refuseOnHost<const char*>(kErrorText);
    return context->guarded<const char*>(kErrorText, [&]() -> const char* {
        const UnitReply reply = context->exchange(line);
        // The answer: everything behind the echo, up to the prompt.
        return storeResult(reply.answerStart < reply.text.size() ? reply.text.substr(reply.answerStart)
                                                                 : std::string());
    });
}

}  // namespace opm
