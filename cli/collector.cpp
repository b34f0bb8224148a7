#include "collector.h"

#include <algorithm>

namespace opm::cli {

Collector::Collector(const std::vector<std::string>& ports, std::chrono::nanoseconds interval)
    : interval_(interval), lastTick_(ports.size(), -1)
{
    for (std::size_t i = 0; i < ports.size(); ++i)
        index_.emplace(ports[i], i);
}

void Collector::add(const opm::UnitRecord& record)
{
    bool wake = false;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        pending_.push_back(record);
        const auto it = index_.find(record.port);
        if (it != index_.end())
            lastTick_[it->second] = std::max(lastTick_[it->second], record.tick);
        const auto at = firstCame_.lower_bound(record.tick);
        if (at == firstCame_.end() || at->first != record.tick)
            firstCame_.emplace_hint(at, record.tick, os::Clock::now());
        // The writer is woken when a batch may be whole: the last unit's row
        // of a tick, a late row, any row at interval 0. Otherwise its short
        // steps find the tick's grace over (a row per unit and tick would
        // wake it a thousand times a tick at a thousand units).
        wake = interval_.count() <= 0 || record.tick <= handedOut_ || ++came_[record.tick] >= index_.size();
    }
    if (wake)
        arrived_.notify_one();
}

bool Collector::empty() const
{
    const std::lock_guard<std::mutex> hold(mutex_);
    return pending_.empty();
}

// Called with mutex_ held: whether a batch can go, and the last tick in it.
bool Collector::ready(const std::vector<bool>& done, os::Clock::time_point now, std::int64_t& upTo) const
{
    if (pending_.empty())
        return false;
    bool allDone = true;
    for (bool d : done)
        allDone = allDone && d;
    if (interval_.count() <= 0 || allDone) {
        upTo = INT64_MAX;
        return true;
    }
    std::int64_t oldest = INT64_MAX;
    for (const auto& r : pending_)
        oldest = std::min(oldest, r.tick);
    upTo = std::max(oldest, handedOut_);
    // A row of a tick that went out already goes at once.
    if (oldest <= handedOut_)
        return true;
    const auto grace = std::max<os::Clock::duration>(interval_ / 2, std::chrono::milliseconds(20));
    const auto first = firstCame_.find(oldest);
    if (first != firstCame_.end() && now >= first->second + grace)
        return true;
    for (std::size_t i = 0; i < lastTick_.size(); ++i)
        if (!(i < done.size() && done[i]) && lastTick_[i] < oldest)
            return false;
    return true;
}

void Collector::take(std::vector<opm::UnitRecord>& batch, os::Clock::time_point until, const std::vector<bool>& done)
{
    batch.clear();
    std::unique_lock<std::mutex> hold(mutex_);
    std::int64_t upTo = 0;
    for (;;) {
        const os::Clock::time_point now = os::Clock::now();
        if (ready(done, now, upTo))
            break;
        if (now >= until)
            return;
        // Short steps: the grace of a tick passes without a signal of its own.
        arrived_.wait_until(hold, std::min(until, now + std::chrono::milliseconds(10)));
    }
    std::vector<opm::UnitRecord> rest;
    for (auto& r : pending_)
        (r.tick <= upTo ? batch : rest).push_back(std::move(r));
    pending_ = std::move(rest);
    if (upTo != INT64_MAX)
        handedOut_ = std::max(handedOut_, upTo);
    firstCame_.erase(firstCame_.begin(), firstCame_.upper_bound(handedOut_));
    came_.erase(came_.begin(), came_.upper_bound(handedOut_));
    if (upTo == INT64_MAX) {
        firstCame_.clear();
        came_.clear();
    }
    // In time order: several units in one file read as one log. Rows of
    // one unit are in order already (stable: equal times keep theirs).
    std::stable_sort(batch.begin(), batch.end(), [](const opm::UnitRecord& a, const opm::UnitRecord& b) {
        return a.time < b.time;
    });
}

}  // namespace opm::cli
