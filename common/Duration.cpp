/*
 * Adds up a time written as number and unit pairs, in one pass from left to right. Each round of
 * the loop reads a number, then letters, and looks the letters up in the unit table. The first
 * piece that does not fit ends the call without a value, so a partial sum is never returned.
 */
#include "common/Duration.h"

#include <cctype>
#include <cstdlib>

namespace opm::text {

std::optional<double> timeInSeconds(const std::string& text)
{
    // From the largest down; the units below a second divide, so that
    // "250us" is the double nearest 0.00025 (and 250,000 ns again).
    static const struct {
        const char* name;
        double times;
        double per;
    } units[] = {{"d", 86400, 1}, {"h", 3600, 1}, {"m", 60, 1},  {"s", 1, 1},
                 {"ms", 1, 1e3},  {"us", 1, 1e6}, {"ns", 1, 1e9}};
    constexpr std::size_t kNone = sizeof units / sizeof units[0];
    std::size_t i = 0, next = 0;
    double total = 0;
    bool any = false;
    while (i < text.size()) {
        const std::size_t start = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            ++i;
        const std::size_t wholeDigits = i - start;
        std::size_t fractionDigits = 0;
        if (i < text.size() && text[i] == '.') {
            ++i;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
                ++i;
                ++fractionDigits;
            }
        }
        // ".5s" and "5.s" pass with one digit; "-1s" and "." have none and fail.
        if (wholeDigits + fractionDigits == 0)
            return std::nullopt;
        const double value = std::strtod(text.substr(start, i - start).c_str(), nullptr);
        const std::size_t unitStart = i;
        while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])))
            ++i;
        std::string unit = text.substr(unitStart, i - unitStart);
        // The longer words users type for the same units.
        if (unit == "min")
            unit = "m";
        else if (unit == "sec")
            unit = "s";
        // A bare number must be the whole text: "0.1" passes, "1h30" fails because a pair came
        // before, "5 s" because the blank stops the scan.
        if (unit.empty())
            return any || i != text.size() ? std::nullopt : std::optional<double>(value);
        std::size_t which = kNone;
        for (std::size_t u = next; u < kNone; ++u)
            if (unit == units[u].name)
                which = u;
        if (which == kNone)
            return std::nullopt;
        // The next search starts behind this unit, so "1h1h" and "1m1h" find no match, while
        // "1h30m" gives 3600 + 1800 = 5400.
        next = which + 1;
        total += value * units[which].times / units[which].per;
        any = true;
    }
    if (!any)
        return std::nullopt;
    return total;
}

}  // namespace opm::text
