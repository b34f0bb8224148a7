// The bytes of a line or a reply as the wire traces show them, in double
// quotes: CR, LF, backslash and the quote as \r, \n, \\ and \", every other
// byte outside printable ASCII (a tab, a NUL, 0x7f and above) as \xNN. The
// library's trace (OPM_TRACE, --trace) and opm-sim's --trace both write
// them so.
#pragma once

#include <string>

namespace opm {
namespace trace {

std::string escaped(const std::string& bytes);

}  // namespace trace
}  // namespace opm
