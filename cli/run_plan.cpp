/*
 * Turns the option texts of a run into a checked RunPlan. Each parser either returns a value
 * within its limits or throws a ToolError naming the option, so later code need not check ranges
 * again. parsePlan() ties them together, and parseDuration() and --average add tighter limits to
 * the general parsers.
 */
#include "run_plan.h"

#include "tool.h"

#include "common/Duration.h"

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
    // strtod would skip leading blanks, so they are refused here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so an old ERANGE would refuse a good
    // number.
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
    // number() also accepts "1e3" and "0x10"; the character check refuses them. "-3" passes here
    // and fails the next check.
    if (!value || *value != std::floor(*value) || text.find_first_not_of("+-0123456789") != std::string::npos)
        usage(std::string(option) + " must be a whole number, not \"" + text + "\"");
    if (*value < 1)
        usage(std::string(option) + " must be at least 1");
    if (*value > 1e15)
        usage(std::string(option) + " must be at most 1000000000000000");
    // Exact, because a double holds every whole number up to 2^53, about 9e15.
    return static_cast<std::int64_t>(*value);
}

namespace {

constexpr const char* kTimeExamples = "such as 1s, 250ms, 1min, 1h30m or 0.5";

}  // namespace

double parseSeconds(const std::string& text, const char* option)
{
    const std::optional<double> value = opm::text::timeInSeconds(text);
    if (!value)
        usage(std::string(option) + " must be a time " + kTimeExamples + ", not \"" + text + "\"");
    if (*value > 86400 * 365.0)
        usage(std::string(option) + " must be at most a year");
    return *value;
}

double parseDuration(const std::string& text, const char* option)
{
    const double value = parseSeconds(text, option);
    // parseSeconds() lets 0 through for --interval, but a run of no length makes no sense.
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
    // This limit also makes the cast to int below lossless.
    if (readings > 1000000)
        usage("--average must be at most 1000000");
    plan.average = static_cast<int>(readings);
    return plan;
}

}  // namespace opm::cli
