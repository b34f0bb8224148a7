// Runs of readings, as `opm power` and `opm watch` take them: every unit in
// a thread of its own, in step. Each round starts at one instant for all
// units, and every reading of a round carries the round's time stamp.
#pragma once

#include "os.h"
#include "reading.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace opm::cli {

// What a run's command line says about its length and pace.
struct RunPlan {
    std::optional<std::int64_t> count;  // rounds; none: until stopped
    double interval = 1.0;            // seconds from the start of one round to the next
    std::optional<double> duration;   // seconds; no round starts after it
    int average = 1;                  // readings per unit and round
};

// Options a run shares (each checked in words: "--count must be at least 1").
// A count is 64 bits on every system (a long is 32 bits on Windows), from 1
// to 10^15; anything else is refused.
std::int64_t parseCount(const std::string& text, const char* option);
double parseSeconds(const std::string& text, const char* option);
// "10m", "90s", "1.5h", "250ms", or plain seconds.
double parseDuration(const std::string& text, const char* option);

// The plan from the texts of --count, --interval, --duration and --average
// (an empty --count or --duration: none).
RunPlan parsePlan(const std::string& count, const std::string& interval, const std::string& duration,
                  const std::string& average);

// The readings of one round: for each source in order, its reading, or none
// when the source is out of the run.
struct Round {
    std::chrono::system_clock::time_point time;
    std::vector<std::optional<Reading>> readings;
};

// Takes rounds by `plan` until it ends, a stop is requested, every source has
// left the run, or `onRound` returns false. `waitUntil` passes the time
// between rounds (os::sleepUntil unless given) and returns false to stop;
// it is also called, with the present time, when the next round is already
// due. Two rounds never share a millisecond, so time stamps of a log are
// unique. When the next round is due at once (an interval of 0, or behind
// schedule), the reader that ends a round starts the next, before `onRound`
// shows the last one: neither showing nor writing nor a hand-over between
// threads holds the units up.
void runRounds(std::vector<std::unique_ptr<Source>>& sources, const RunPlan& plan,
               const std::function<bool(const Round&)>& onRound,
               const std::function<bool(os::Clock::time_point)>& waitUntil = {});

}  // namespace opm::cli
