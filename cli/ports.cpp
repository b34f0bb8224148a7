// `opm ports`: candidate serial ports, listed without opening them.
#include "os.h"
#include "tool.h"

#include <algorithm>
#include <cctype>
#include <iostream>

namespace opm::cli {

namespace {

// "ttyS10" after "ttyS2": digits compare as numbers.
bool naturalLess(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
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

int runPorts()
{
    os::PortListing listing = os::listPorts();
    std::sort(listing.stableNames.begin(), listing.stableNames.end());
    std::sort(listing.devices.begin(), listing.devices.end(), naturalLess);
    for (const auto& [link, target] : listing.stableNames)
        std::cout << link << " -> " << target << "\n";
    for (const std::string& device : listing.devices)
        std::cout << device << "\n";
    if (listing.stableNames.empty() && listing.devices.empty())
        std::cerr << "opm: no serial ports found\n";
    return 0;
}

}  // namespace

Command addPorts(CLI::App& app)
{
    auto* ports = app.add_subcommand("ports", "List candidate serial ports (without opening them)");
    return {ports, [] { return runPorts(); }};
}

}  // namespace opm::cli
