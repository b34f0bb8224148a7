/*
 * Builds a quoted, printable copy of a byte string in one pass, so a trace entry stays on one line
 * whatever the bytes.
 */
#include "monitor/TraceBytes.h"

#include <cstdio>

namespace opm {
namespace trace {

std::string escaped(const std::string& bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                // Backslash, x, two digits and the terminating NUL fill the five bytes exactly.
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
    }
    return out + '"';
}

}  // namespace trace
}  // namespace opm
