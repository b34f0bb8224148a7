#include "run_plan.h"

#include "tool.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace opm::cli {

namespace {

[[noreturn]] void usage(const std::string& message) { throw ToolError{kExitUsage, message}; }

// The whole of `text` as a finite number, or nothing.
std::optional<double> number(const std::string& text)
{
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value))
        return std::nullopt;
    return value;
}

}  // namespace

std::int64_t parseCount(const std::string& text, const char* option)
{
    const std::optional<double> value = number(text);
    if (!value || *value != std::floor(*value) || text.find_first_not_of("+-0123456789") != std::string::npos)
        usage(std::string(option) + " must be a whole number, not \"" + text + "\"");
    if (*value < 1)
        usage(std::string(option) + " must be at least 1");
    if (*value > 1e15)
        usage(std::string(option) + " must be at most 1000000000000000");
    return static_cast<std::int64_t>(*value);
}

std::optional<double> timeInSeconds(const std::string& text)
{
    // Units from the largest down, each at most once: "1h30m", "2m30s",
    // "250ms"; or one plain number of seconds. Digits and one point only:
    // no sign, no exponent, no hexadecimal ("0x10").
    static const struct {
        const char* name;
        double seconds;
    } units[] = {{"d", 86400}, {"h", 3600}, {"m", 60}, {"s", 1}, {"ms", 0.001}};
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
        if (unit.empty())
            return any || i != text.size() ? std::nullopt : std::optional<double>(value);
        std::size_t which = kNone;
        for (std::size_t u = next; u < kNone; ++u)
            if (unit == units[u].name)
                which = u;
        if (which == kNone)
            return std::nullopt;
        next = which + 1;
        total += value * units[which].seconds;
        any = true;
    }
    if (!any)
        return std::nullopt;
    return total;
}

namespace {

constexpr const char* kTimeExamples = "such as 1s, 250ms, 1min, 1h30m or 0.5";

}  // namespace

double parseSeconds(const std::string& text, const char* option)
{
    const std::optional<double> value = timeInSeconds(text);
    if (!value)
        usage(std::string(option) + " must be a time " + kTimeExamples + ", not \"" + text + "\"");
    if (*value > 86400 * 365.0)
        usage(std::string(option) + " must be at most a year");
    return *value;
}

double parseDuration(const std::string& text, const char* option)
{
    const double value = parseSeconds(text, option);
    if (value <= 0)
        usage(std::string(option) + " must be more than 0");
    return value;
}

RunPlan parsePlan(const std::string& count, const std::string& interval, const std::string& duration,
                  const std::string& average)
{
    RunPlan plan;
    if (!count.empty())
        plan.count = parseCount(count, "--count");
    plan.interval = parseSeconds(interval, "--interval");
    if (!duration.empty())
        plan.duration = parseDuration(duration, "--duration");
    const std::int64_t readings = parseCount(average, "--average");
    if (readings > 1000000)
        usage("--average must be at most 1000000");
    plan.average = static_cast<int>(readings);
    return plan;
}

}  // namespace opm::cli
