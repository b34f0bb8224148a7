#include "rounds.h"

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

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

long long parseCount(const std::string& text, const char* option)
{
    const std::optional<double> value = number(text);
    if (!value || *value != std::floor(*value) || text.find_first_not_of("+-0123456789") != std::string::npos)
        usage(std::string(option) + " must be a whole number, not \"" + text + "\"");
    if (*value < 1)
        usage(std::string(option) + " must be at least 1");
    if (*value > 1e15)
        usage(std::string(option) + " must be at most 1000000000000000");
    return static_cast<long long>(*value);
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
    const long long readings = parseCount(average, "--average");
    if (readings > 1000000)
        usage("--average must be at most 1000000");
    plan.average = static_cast<int>(readings);
    return plan;
}

// ---- The run ---------------------------------------------------------------

// What the units' threads hand to the caller's: records not yet taken, and
// how far each unit has got.
struct Run::Shared {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<opm::UnitRecord> pending;
    std::vector<std::int64_t> lastTick;  // per unit, -1 before its first record
    std::int64_t handedOut = -1;         // ticks up to this one have gone out
    std::map<std::string, std::size_t> index;
};

namespace {

std::chrono::nanoseconds asNanoseconds(double seconds)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

Run::Run(const std::vector<std::string>& ports, const RunPlan& plan, bool keepGoing,
         const std::vector<std::string>& expects)
    : ports_(ports), shared_(std::make_unique<Shared>())
{
    for (std::size_t i = 0; i < ports.size(); ++i)
        if (!shared_->index.emplace(ports[i], i).second)
            usage(ports[i] + ": given twice (one unit, one reader)");
    std::map<std::string, std::string> expected;
    for (const std::string& text : expects) {
        const std::size_t equals = text.rfind('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == text.size())
            usage("--expect must be PORT=SERIAL, not \"" + text + "\"");
        const std::string port = text.substr(0, equals);
        if (!shared_->index.count(port))
            usage("--expect " + text + ": " + port + " is not one of the ports read");
        if (!expected.emplace(port, text.substr(equals + 1)).second)
            usage("--expect: " + port + " is expected twice");
    }
    for (const std::string& port : ports)
        if (opm::UnitSupervisor::neverASerialPort(port))
            usage(port + ": not a serial port");

    shared_->lastTick.assign(ports.size(), -1);
    opm::SupervisorOptions options;
    options.interval = asNanoseconds(plan.interval);
    options.average = plan.average;
    options.count = plan.count ? *plan.count : 0;
    options.keepGoing = keepGoing;
    Shared& shared = *shared_;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        options.expectSerial = expected.count(ports[i]) ? expected[ports[i]] : std::string();
        units_.push_back(std::make_unique<opm::UnitSupervisor>(ports[i], options, [&shared, i](const opm::UnitRecord& r) {
            {
                const std::lock_guard<std::mutex> hold(shared.mutex);
                shared.pending.push_back(r);
                shared.lastTick[i] = std::max(shared.lastTick[i], r.tick);
            }
            shared.arrived.notify_one();
        }));
    }
    const os::Clock::time_point first = os::Clock::now();
    if (plan.duration)
        deadline_ = first + std::chrono::duration_cast<os::Clock::duration>(asNanoseconds(*plan.duration));
    for (auto& unit : units_)
        unit->start(first);
    interval_ = options.interval;
    first_ = first;
}

Run::~Run() { stop(); }

void Run::stop()
{
    for (auto& unit : units_)
        unit->requestStop();
    for (auto& unit : units_)
        unit->join();
    stopped_ = true;
}

bool Run::next(std::vector<opm::UnitRecord>& batch, os::Clock::time_point until)
{
    batch.clear();
    if (!stopped_ && (os::stopRequested() || (deadline_ && os::Clock::now() >= *deadline_)))
        stop();
    std::unique_lock<std::mutex> hold(shared_->mutex);
    // The rows of one tick wait for each other at most half an interval
    // (and at least 20 ms: threads wake at slightly different times).
    const auto grace = std::max<os::Clock::duration>(interval_ / 2, std::chrono::milliseconds(20));
    for (;;) {
        bool allDone = true;
        std::vector<bool> done(units_.size());
        for (std::size_t i = 0; i < units_.size(); ++i) {
            done[i] = stopped_ || units_[i]->state().finished;
            allDone = allDone && done[i];
        }
        if (!shared_->pending.empty()) {
            // Ticks are handed out in order: the oldest pending tick goes
            // once every unit still in the run is at it or past it, or its
            // grace is over; a record of a tick that went out already goes
            // at once.
            std::int64_t oldest = shared_->pending.front().tick;
            for (const auto& r : shared_->pending)
                oldest = std::min(oldest, r.tick);
            bool ready = interval_.count() <= 0 || allDone || oldest <= shared_->handedOut ||
                         os::Clock::now() >= first_ + oldest * interval_ + grace;
            if (!ready) {
                ready = true;
                for (std::size_t i = 0; i < units_.size(); ++i)
                    if (!done[i] && shared_->lastTick[i] < oldest)
                        ready = false;
            }
            if (ready) {
                const std::int64_t upTo = interval_.count() <= 0 || allDone ? INT64_MAX : std::max(oldest, shared_->handedOut);
                std::vector<opm::UnitRecord> rest;
                for (auto& r : shared_->pending)
                    (r.tick <= upTo ? batch : rest).push_back(std::move(r));
                shared_->pending = std::move(rest);
                if (upTo != INT64_MAX)
                    shared_->handedOut = std::max(shared_->handedOut, upTo);
                for (const auto& r : batch)
                    if (r.status == opm::RecordStatus::failed && r.kind == opm::FailureKind::notASerialPort)
                        refused_ = true;
                std::stable_sort(batch.begin(), batch.end(), [&](const opm::UnitRecord& a, const opm::UnitRecord& b) {
                    return a.tick != b.tick ? a.tick < b.tick : shared_->index[a.port] < shared_->index[b.port];
                });
                return true;
            }
        } else if (allDone) {
            return false;
        }
        const os::Clock::time_point now = os::Clock::now();
        if (now >= until)
            return true;
        // Waits in short steps: a stop, the end of a unit and the grace of
        // a tick are noticed without a signal of their own.
        shared_->arrived.wait_until(hold, std::min(until, now + std::chrono::milliseconds(10)));
        if (!stopped_ && (os::stopRequested() || (deadline_ && os::Clock::now() >= *deadline_))) {
            hold.unlock();
            stop();
            hold.lock();
        }
    }
}

}  // namespace opm::cli
