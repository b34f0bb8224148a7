// The summary of a run, unit by unit, as ping ends.
#pragma once

#include "reading.h"

#include <opm/UnitSupervisor.h>

#include <map>
#include <string>

namespace opm::cli {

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

}  // namespace opm::cli
