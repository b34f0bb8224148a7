#include "rounds.h"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <mutex>
#include <thread>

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

double parseSeconds(const std::string& text, const char* option)
{
    const std::optional<double> value = number(text);
    if (!value)
        usage(std::string(option) + " must be a number of seconds, not \"" + text + "\"");
    if (*value < 0)
        usage(std::string(option) + " must be 0 or more seconds");
    if (*value > 86400 * 365.0)
        usage(std::string(option) + " must be at most a year");
    return *value;
}

double parseDuration(const std::string& text, const char* option)
{
    static const std::pair<const char*, double> units[] = {{"ms", 0.001}, {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}};
    std::string digits = text;
    double scale = 1;
    for (const auto& [suffix, factor] : units) {
        const std::string end(suffix);
        if (text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0 &&
            !std::isalpha(static_cast<unsigned char>(text[text.size() - end.size() - 1]))) {
            digits = text.substr(0, text.size() - end.size());
            scale = factor;
            break;
        }
    }
    const std::optional<double> value = number(digits);
    if (!value)
        usage(std::string(option) + " must be a length of time such as 90s, 10m or 2h, not \"" + text + "\"");
    if (*value <= 0)
        usage(std::string(option) + " must be more than 0");
    if (*value * scale > 86400 * 365.0)
        usage(std::string(option) + " must be at most a year");
    return *value * scale;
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

// ---- Rounds -----------------------------------------------------------------

namespace {

using os::Clock;
using std::chrono::system_clock;

// The readers of a run, one thread per source, and the schedule they keep.
// Everything below the mutex is shared by the readers and the caller.
class Rounds {
public:
    Rounds(std::vector<std::unique_ptr<Source>>& sources, const RunPlan& plan)
        : sources_(sources), plan_(plan), results_(sources.size())
    {
        using namespace std::chrono;
        period_ = duration_cast<Clock::duration>(duration<double>(plan.interval));
        if (plan.duration)
            deadline_ = Clock::now() + duration_cast<Clock::duration>(duration<double>(*plan.duration));
        slots_ = std::vector<Slot>(sources.size());
        for (std::size_t i = 0; i < sources.size(); ++i)
            threads_.emplace_back([this, i] { read(i); });
    }

    ~Rounds()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        for (Slot& slot : slots_) {
            {
                const std::lock_guard<std::mutex> lock(slot.mutex);
                slot.quit = true;
            }
            slot.started.notify_one();
        }
        for (std::thread& thread : threads_)
            thread.join();
    }

    Rounds(const Rounds&) = delete;
    Rounds& operator=(const Rounds&) = delete;

    // The next round's readings, false when the run is over. Between rounds
    // `wait` passes the time until the next is due (or, when a reader has
    // started it already, is called once with the present time).
    bool next(Round& round, const std::function<bool(Clock::time_point)>& wait)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!inFlight_ && done_.empty()) {
            if (!mayStart())
                return false;
            if (begun_ > 0) {
                const Clock::time_point due = due_;
                lock.unlock();
                const bool go = wait(due);
                lock.lock();
                if (!go || !mayStart())
                    return false;
            }
            begin();
        } else if (begun_ > 1) {
            lock.unlock();
            const bool go = wait(Clock::now());
            lock.lock();
            if (!go) {
                quit_ = true;  // the round in flight is not shown
                return false;
            }
        }
        finished_.wait(lock, [&] { return !done_.empty(); });
        round = std::move(done_.front());
        done_.pop_front();
        return true;
    }

private:
    void read(std::size_t i)
    {
        Source& source = *sources_[i];
        Slot& slot = slots_[i];
        std::int64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(slot.mutex);
                slot.started.wait(lock, [&] { return slot.quit || slot.generation != seen; });
                if (slot.generation == seen)
                    return;  // quit, no round left to read
                seen = slot.generation;
            }
            std::optional<Reading> reading;
            if (source.live())
                reading = source.read(plan_.average);
            const std::lock_guard<std::mutex> lock(mutex_);
            results_[i] = std::move(reading);
            if (--pending_ == 0)
                complete();
        }
    }

    // By the last reader of a round, its readings complete.
    void complete()
    {
        done_.push_back(Round{time_, results_});
        inFlight_ = false;
        due_ += period_;
        // Behind schedule (a slow answer): start again from now rather than
        // catching up with a burst.
        const Clock::time_point now = Clock::now();
        if (due_ < now)
            due_ = now;
        // One round waits to be shown at most: a caller slower than the
        // units sets the pace.
        if (!quit_ && done_.size() == 1 && due_ <= now && mayStart())
            begin();
        finished_.notify_one();
    }

    bool mayStart() const
    {
        if (os::stopRequested() || quit_ || (plan_.count && begun_ >= *plan_.count))
            return false;
        if (deadline_ && Clock::now() >= *deadline_)
            return false;
        for (const auto& source : sources_)
            if (source->live())
                return true;
        return false;
    }

    void begin()
    {
        using namespace std::chrono;
        time_ = system_clock::now();
        // Two rounds never share a millisecond.
        for (int tries = 0; tries < 3; ++tries) {
            const long long millis = duration_cast<milliseconds>(time_.time_since_epoch()).count();
            if (millis != lastMillis_) {
                lastMillis_ = millis;
                break;
            }
            std::this_thread::sleep_for(milliseconds(1) - (time_.time_since_epoch() - milliseconds(millis)));
            time_ = system_clock::now();
        }
        if (begun_ == 0)
            due_ = Clock::now();
        ++begun_;
        ++generation_;
        pending_ = sources_.size();
        inFlight_ = true;
        // Each reader waits on a start of its own, so that all wake at once
        // rather than one after the other on a shared lock.
        for (Slot& slot : slots_) {
            {
                const std::lock_guard<std::mutex> lock(slot.mutex);
                slot.generation = generation_;
            }
            slot.started.notify_one();
        }
    }

    std::vector<std::unique_ptr<Source>>& sources_;
    const RunPlan plan_;
    Clock::duration period_{};
    std::optional<Clock::time_point> deadline_;
    std::vector<std::thread> threads_;

    // The start of one reader.
    struct Slot {
        std::mutex mutex;
        std::condition_variable started;
        std::int64_t generation = 0;
        bool quit = false;
    };
    std::vector<Slot> slots_;

    std::mutex mutex_;
    std::condition_variable finished_;
    std::int64_t generation_ = 0;
    std::size_t pending_ = 0;
    bool quit_ = false;
    bool inFlight_ = false;
    std::int64_t begun_ = 0;
    long long lastMillis_ = -1;
    Clock::time_point due_{};
    system_clock::time_point time_{};
    std::vector<std::optional<Reading>> results_;
    std::deque<Round> done_;
};

}  // namespace

void runRounds(std::vector<std::unique_ptr<Source>>& sources, const RunPlan& plan,
               const std::function<bool(const Round&)>& onRound,
               const std::function<bool(os::Clock::time_point)>& waitUntil)
{
    const auto wait = [&](os::Clock::time_point until) {
        if (waitUntil)
            return waitUntil(until);
        os::sleepUntil(until);
        return !os::stopRequested();
    };
    Rounds rounds(sources, plan);
    Round round;
    while (rounds.next(round, wait))
        if (!onRound(round))
            return;
}

}  // namespace opm::cli
