/*
 * Decides from the text alone whether a port name is a network address, and splits it into
 * protocol, host and port. The prefix is checked first, then the host, then the port, and the
 * first mismatch gives nothing, so an address that is returned has passed every check. No name is
 * resolved here.
 */
#include "link/PortName.h"

#include <cctype>

namespace opm {

namespace {

bool isHostCharacter(char c)
{
    // The cast matters: a negative char passed to isalnum is undefined behaviour.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

bool looksLikeUrl(const std::string& portName)
{
    return portName.find("://") != std::string::npos;
}

std::optional<NetworkAddress> parseNetworkPortName(const std::string& portName)
{
    NetworkAddress address;
    std::string rest;
    static const std::string kRfc2217 = "rfc2217://";
    static const std::string kSocket = "socket://";
    if (portName.compare(0, kRfc2217.size(), kRfc2217) == 0) {
        address.protocol = NetworkAddress::Protocol::rfc2217;
        rest = portName.substr(kRfc2217.size());
    } else if (portName.compare(0, kSocket.size(), kSocket) == 0) {
        address.protocol = NetworkAddress::Protocol::raw;
        rest = portName.substr(kSocket.size());
    } else {
        return std::nullopt;
    }

    std::size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        // The port's colon must directly follow the bracket, since the host has colons of its own:
        // [::1]:4000 gives host ::1 and service 4000.
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return std::nullopt;
        address.host = rest.substr(1, close - 1);
        for (char c : address.host)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
                return std::nullopt;
        colon = close + 1;
    } else {
        // An IPv6 address without brackets fails: in ::1:4000 the first colon leaves the host
        // empty.
        colon = rest.find(':');
        if (colon == std::string::npos)
            return std::nullopt;
        address.host = rest.substr(0, colon);
        for (char c : address.host)
            if (!isHostCharacter(c))
                return std::nullopt;
    }
    if (address.host.empty())
        return std::nullopt;

    address.service = rest.substr(colon + 1);
    if (address.service.empty() || address.service.size() > 5)
        return std::nullopt;
    // Five digits at most keep this at 99999 or below, so it cannot overflow before the range
    // test.
    unsigned long number = 0;
    for (char c : address.service) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (number == 0 || number > 65535)
        return std::nullopt;
    return address;
}

}  // namespace opm
