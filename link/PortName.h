// Port names that are network addresses rather than paths:
// "rfc2217://HOST:PORT" (a telnet connection with the COM-PORT option, RFC
// 2217, as serial device servers and ser2net offer) and "socket://HOST:PORT"
// (the raw bytes of the line on a TCP connection). HOST is a name, an IPv4
// address or an IPv6 address in brackets; PORT is a number from 1 to 65535.
// Nothing else may follow: no user, no password, no path, no options.
#pragma once

#include <optional>
#include <string>

namespace opm {

struct NetworkAddress {
    enum class Protocol { raw, rfc2217 };
    Protocol protocol = Protocol::raw;
    std::string host;     // without the brackets of an IPv6 address
    std::string service;  // the port number as text
};

// True for any name in the form of a URL ("SCHEME://..."), well formed or
// not: such a name is never a path of this library.
bool looksLikeUrl(const std::string& portName);

// The address of a network port name, or nothing when the name is not one
// of the two forms above (a path, another scheme, a missing or bad port).
std::optional<NetworkAddress> parseNetworkPortName(const std::string& portName);

}  // namespace opm
