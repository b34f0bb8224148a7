// What a run's command line says: the count and the times of --count,
// --interval, --duration and --average, and the plan made of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace opm::cli {

// What a run's command line says about its length and pace.
struct RunPlan {
    std::optional<std::int64_t> count;  // readings per unit; none: until stopped
    double interval = 1.0;            // seconds from one tick to the next
    std::optional<double> duration;   // seconds; the run ends after it
    int average = 1;                  // readings per row
};

// Options a run shares (each checked in words: "--count must be at least 1").
// A count is 64 bits on every system (a long is 32 bits on Windows), from 1
// to 10^15; anything else is refused.
std::int64_t parseCount(const std::string& text, const char* option);
// A time of 0 or more (--interval), and one of more than 0 (--duration),
// each at most a year, in the syntax of every time of the command line
// (common/Duration.h: "250ms", "1s", "1h30m", "0.1").
double parseSeconds(const std::string& text, const char* option);
double parseDuration(const std::string& text, const char* option);

// The plan from the texts of --count, --interval, --duration and --average
// (an empty --count or --duration: none).
RunPlan parsePlan(const std::string& count, const std::string& interval, const std::string& duration,
                  const std::string& average);

}  // namespace opm::cli
