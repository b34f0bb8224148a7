// The rows of several units, handed to one writer a tick at a time.
#pragma once

#include "os.h"

#include <opm/UnitSupervisor.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace opm::cli {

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

    std::unordered_map<std::string, std::size_t> index_;
    std::chrono::nanoseconds interval_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<opm::UnitRecord> pending_;
    std::vector<std::int64_t> lastTick_;             // per unit, -1 before its first row
    std::map<std::int64_t, os::Clock::time_point> firstCame_;  // per pending tick
    std::map<std::int64_t, std::size_t> came_;                 // rows per pending tick
    std::int64_t handedOut_ = -1;                    // ticks up to this one have gone out
};

}  // namespace opm::cli
