// The rules by which the port-keyed functions turn their plain arguments
// and results into those of the PowerMonitor members, and back.
#pragma once

#include <cstring>
#include <string>

namespace opm {
namespace flat {

// The mode text for a mode character: 'a' "abs", 'r' "rel"; null for any
// other character (upper case included), which is refused without a call.
inline const char* modeText(char mode) noexcept
{
    switch (mode) {
    case 'a': return "abs";
    case 'r': return "rel";
    default: return nullptr;
    }
}

// The mode character of a member's mode text: its first character, so
// "abs" 'a', "rel" 'r' and "error" 'e'. 'e' for a null or empty text too.
inline char modeCode(const char* text) noexcept
{
    return text && text[0] ? text[0] : 'e';
}

// The polarization text for a number: "p" and its decimal digits, so 1 is
// "p1" and -1 "p-1" (which the member refuses).
inline std::string polarizationText(int polarization)
{
    return "p" + std::to_string(polarization);
}

// The number of a member's polarization text: the digit behind the 'p'
// ("p1" 1, "p2" 2); 0 for a text without a digit there (the failure
// text among them: the caller decides from the call status).
inline int polarizationNumber(const char* text) noexcept
{
    if (!text || std::strlen(text) < 2)
        return 0;
    const char digit = text[1];
    return digit >= '0' && digit <= '9' ? digit - '0' : 0;
}

// Copies `text` into the caller's buffer as strncpy does: at most `size`
// bytes, zeros behind a shorter text, no terminator when the text has
// `size` bytes or more. Nothing is written to a null buffer or for a size
// of 0 or less. The result is the text's full length either way.
inline int copyOut(const char* text, char* buffer, int size) noexcept
{
    const std::size_t length = std::strlen(text);
    if (buffer && size > 0)
        std::strncpy(buffer, text, static_cast<std::size_t>(size));
    return static_cast<int>(length);
}

}  // namespace flat
}  // namespace opm
