// MonitorContext: all state of one unit, and the command exchange.
#pragma once

#include "link/SerialLink.h"

#include <string>

namespace opm {

// The unit's prompt, which ends every answer.
extern const char kPrompt[];
// The failure of a reply that does not begin with the echo of its line.
extern const char kNoEchoText[];

class MonitorContext {
public:
    explicit MonitorContext(std::string port);

    // One command/reply exchange: discards stale input, writes the command
    // line (the word; a blank and the argument when there is one; CR LF)
    // and returns everything the unit sent before its prompt, beginning
    // with its echo of the line. Failures of the link propagate; a reply
    // that does not begin with the echo (as far as it goes) fails with
    // std::runtime_error kNoEchoText.
    std::string exchange(const std::string& command);
    std::string exchangeWithText(const std::string& command, const std::string& text);
    std::string exchangeWithChar(const std::string& command, char ch);

    // Records the failure being handled as the last-error text: the local
    // time stamp, a blank and the message. Call only inside a catch block.
    void captureFailure() noexcept;

    // Discards the port's pending input and output. False when refused
    // (for example on a closed port).
    bool purge() noexcept;

    // The standard failure path of an operation: capture, then purge.
    // Call only inside a catch block.
    void fail() noexcept;

    SerialLink link;
    std::string portName;
    std::string modelText;
    std::string lastError;

private:
    std::string transact(const std::string& line);
};

// The local time to the second, as 2016-Mar-07 09:05:03.
std::string localTimeStamp();

}  // namespace opm
