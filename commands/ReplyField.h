// Fields at fixed positions of a reply text or of the model text.
//
// Every value the unit answers sits directly behind its echo of the command
// line, so the commands read it at a fixed position counted from where the
// answer starts (the UnitReply overloads). A text too short to reach the
// position fails with "invalid string position"; a text that ends exactly
// there gives an empty field.
#pragma once

#include "monitor/UnitReply.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace opm {
namespace field {

// The failure of a read at or beyond the end of a text.
[[noreturn]] inline void outOfRange()
{
    throw std::out_of_range("invalid string position");
}

// At most `count` characters from `position`; fewer when the text ends
// sooner, none when it ends exactly at `position`.
inline std::string slice(const std::string& text, std::size_t position, std::size_t count)
{
    if (position > text.size())
        outOfRange();
    return text.substr(position, count);
}

// The one character at `position`; the text must reach beyond it.
inline char at(const std::string& text, std::size_t position)
{
    if (position >= text.size())
        outOfRange();
    return text[position];
}

// The leading decimal integer of `text`, read as atoi reads it: white space
// skipped, an optional sign, digits up to the first non-digit; 0 without
// digits. Unlike atoi, a number beyond int is clamped rather than undefined.
// `found` tells whether there were digits.
inline int leadingInt(const std::string& text, bool& found)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    const long value = std::strtol(begin, &end, 10);
    found = end != begin;
    if (!found)
        return 0;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

inline int leadingInt(const std::string& text)
{
    bool found = false;
    return leadingInt(text, found);
}

// The failure of a value window without a leading number.
[[noreturn]] inline void noNumber()
{
    throw std::runtime_error("Reply holds no number");
}

// At most `count` characters from `position`, converted by leadingInt. A
// window that holds no leading number (no digit after the white space and
// one optional sign: letters, the end of the reply, a zero byte first) is
// no reading and fails with "Reply holds no number"; a reading of 0 is 0.
inline int number(const std::string& text, std::size_t position, std::size_t count)
{
    bool found = false;
    const int value = leadingInt(slice(text, position, count), found);
    if (!found)
        noNumber();
    return value;
}

// The same, at `offset` characters behind the start of the answer.
inline std::string slice(const UnitReply& reply, std::size_t offset, std::size_t count)
{
    return slice(reply.text, reply.answerStart + offset, count);
}

inline char at(const UnitReply& reply, std::size_t offset)
{
    return at(reply.text, reply.answerStart + offset);
}

inline int number(const UnitReply& reply, std::size_t offset, std::size_t count)
{
    return number(reply.text, reply.answerStart + offset, count);
}

}  // namespace field
}  // namespace opm
