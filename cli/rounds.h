// Runs of readings: what a run's command line says, and the run itself.
#pragma once

#include "os.h"
#include "reading.h"

#include <opm/UnitSupervisor.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
// One syntax for every time of the command line: "250ms", "1s", "1.5s",
// "10m", "1h30m", "2d", or a plain number of seconds ("0.1"); nothing for
// anything else (a sign, an exponent, "0x10", the empty text).
std::optional<double> timeInSeconds(const std::string& text);
// A time of 0 or more (--interval), and one of more than 0 (--duration).
double parseSeconds(const std::string& text, const char* option);
double parseDuration(const std::string& text, const char* option);

// The plan from the texts of --count, --interval, --duration and --average
// (an empty --count or --duration: none).
RunPlan parsePlan(const std::string& count, const std::string& interval, const std::string& duration,
                  const std::string& average);

// Rows of several units, each read on its own schedule, handed to one writer
// in batches: the rows of one tick together, in time order, once
// every unit still in the run has given its row of that tick or half an
// interval (at least 20 ms) has passed since the first row of the tick came
// (a slow or silent unit holds no one up; its row comes later, alone). At
// interval 0 rows go as they come.
class Collector {
public:
    Collector(const std::vector<std::string>& ports, std::chrono::nanoseconds interval);

    // From any thread.
    void add(const opm::UnitRecord& record);

    // Waits until a batch is ready or `until` comes; the batch (empty when
    // none is ready). `done[i]`: unit i gives no more rows (its rows left
    // go at once).
    void take(std::vector<opm::UnitRecord>& batch, os::Clock::time_point until, const std::vector<bool>& done);
    bool empty() const;

private:
    bool ready(const std::vector<bool>& done, os::Clock::time_point now, std::int64_t& upTo) const;

    std::map<std::string, std::size_t> index_;
    std::chrono::nanoseconds interval_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<opm::UnitRecord> pending_;
    std::vector<std::int64_t> lastTick_;             // per unit, -1 before its first row
    std::map<std::int64_t, os::Clock::time_point> firstCame_;  // per pending tick
    std::map<std::int64_t, std::size_t> came_;                 // rows per pending tick
    std::int64_t handedOut_ = -1;                    // ticks up to this one have gone out
};

// A run of readings, as `opm power` and `opm watch` take them: one
// opm::UnitSupervisor per port, each on its own schedule, their ticks on the
// same instants, their rows through a Collector.
class Run {
public:
    // `expects`: PORT=SERIAL texts of --expect. A port given twice, an
    // --expect for a port not in the run, and a path that can never be a
    // serial port (a directory, a file) are refused (ToolError, exit 2).
    Run(const std::vector<std::string>& ports, const RunPlan& plan, bool keepGoing,
        const std::vector<std::string>& expects);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // The ports as given (names of the units file included): what rows and
    // messages name.
    const std::vector<std::string>& ports() const { return ports_; }

    // What the tool says of a failed record on stderr: the record's message,
    // or for a port that is no serial port or is held by another program,
    // what openFailure() says.
    std::string failureText(const opm::UnitRecord& record) const;

    // The next batch, waiting at most until `until`: true with a batch
    // (possibly empty, when `until` came first), false when the run is over
    // (every unit done, --duration passed, a stop requested) and every
    // record has been handed out.
    bool next(std::vector<opm::UnitRecord>& batch, os::Clock::time_point until);

    // Ends the run: no record comes after the ones already taken.
    void stop();

    // A port that turned out never to be a serial port (the system said so
    // at the open): the run ends with exit 2.
    bool refused() const { return refused_; }

private:
    std::vector<std::string> ports_;
    std::vector<PortSpec> specs_;
    std::map<std::string, std::string> givenOf_;  // port opened -> as given
    std::unique_ptr<Collector> collector_;
    std::vector<std::unique_ptr<opm::UnitSupervisor>> units_;
    std::optional<os::Clock::time_point> deadline_;
    bool stopped_ = false;
    bool refused_ = false;
};

// What a run's summary tells of one unit, as ping ends: rows, failures by
// kind, reconnections, absences, and the readings' count, minimum, maximum,
// mean and standard deviation (in dBm and in dB apart; with a linear unit
// also the mean of the power, taken in watts).
class Tally {
public:
    void add(const opm::UnitRecord& record);
    // "PORT: 4 rows, 1 failed (timeout 1), 0 reconnected; 3 readings: min
    // -30.90, max -30.80, mean -30.85, stddev 0.05 dBm".
    std::string summary(const std::string& port, Linear linear) const;

private:
    struct Spread {
        long long count = 0;
        double min = 0, max = 0, sum = 0, squares = 0, linearSum = 0;
        void add(double value);
    };
    long long rows_ = 0, failed_ = 0, reconnected_ = 0, absent_ = 0;
    std::map<std::string, long long> failedBy_;  // kind word -> count
    Spread absolute_, relative_;
};

// The serial numbers of --expect PORT=SERIAL, by port; refuses (exit 2) a
// malformed one, one for a port not in `ports`, a port given twice.
std::map<std::string, std::string> parseExpects(const std::vector<std::string>& ports,
                                                const std::vector<std::string>& expects);

}  // namespace opm::cli
