// A port name as the tools' messages show it.
#pragma once

#include <string>

namespace opm::cli {

// `port` as given, but for a URL with a user or a password before its
// host ("rfc2217://user:secret@host:2001"): that part is left out of every
// message, so it never reaches a terminal's scroll-back or a journal. The
// library opens no such name.
inline std::string shownPort(const std::string& port)
{
    const std::size_t scheme = port.find("://");
    if (scheme == std::string::npos)
        return port;
    const std::size_t at = port.rfind('@');
    if (at == std::string::npos || at < scheme)
        return port;
    return port.substr(0, scheme + 3) + "...@" + port.substr(at + 1);
}

}  // namespace opm::cli
