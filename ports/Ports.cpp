// What every system's port listing shares: the filter and the order.
#include "ports/Ports.h"

#include <cctype>
#include <cstdlib>

namespace opm {
namespace ports {

namespace {

bool isDigit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// A USB ID as a number, or -1 when `text` is none.
long hexId(const std::string& text)
{
    std::size_t start = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? 2 : 0;
    if (start == text.size() || text.size() - start > 4)
        return -1;
    for (std::size_t i = start; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return -1;
    return std::strtol(text.c_str() + start, nullptr, 16);
}

bool sameId(const std::string& wanted, const std::string& actual)
{
    if (wanted.empty())
        return true;
    const long id = hexId(wanted);
    return id >= 0 && id == hexId(actual);
}

}  // namespace

bool matches(const PortInfo& port, const PortFilter& filter)
{
    return sameId(filter.vid, port.vid) && sameId(filter.pid, port.pid) &&
           (filter.serialNumber.empty() || filter.serialNumber == port.serialNumber);
}

bool naturalLess(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei]))
                ++ei;
            while (ej < b.size() && isDigit(b[ej]))
                ++ej;
            // Leading zeros aside, the longer run is the larger number.
            std::size_t zi = i, zj = j;
            while (zi + 1 < ei && a[zi] == '0')
                ++zi;
            while (zj + 1 < ej && b[zj] == '0')
                ++zj;
            const std::string na = a.substr(zi, ei - zi), nb = b.substr(zj, ej - zj);
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

}  // namespace ports
}  // namespace opm
