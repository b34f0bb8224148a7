#include "rounds.h"

#include <cctype>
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
        const std::string unit = text.substr(unitStart, i - unitStart);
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

constexpr const char* kTimeExamples = "such as 1s, 250ms, 1h30m or 0.5";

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

// ---- The run ---------------------------------------------------------------

namespace {

std::chrono::nanoseconds asNanoseconds(double seconds)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::map<std::string, std::string> parseExpects(const std::vector<std::string>& ports,
                                                const std::vector<std::string>& expects)
{
    std::map<std::string, std::size_t> seen;
    for (const std::string& port : ports)
        if (!seen.emplace(port, seen.size()).second)
            usage(port + ": given twice (one unit, one reader)");
    std::map<std::string, std::string> expected;
    for (const std::string& text : expects) {
        const std::size_t equals = text.rfind('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == text.size())
            usage("--expect must be PORT=SERIAL, not \"" + text + "\"");
        const std::string port = text.substr(0, equals);
        if (!seen.count(port))
            usage("--expect " + text + ": " + port + " is not one of the ports read");
        if (!expected.emplace(port, text.substr(equals + 1)).second)
            usage("--expect: " + port + " is expected twice");
    }
    return expected;
}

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
        firstCame_.emplace(record.tick, os::Clock::now());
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
    // By tick, then by the port's place: each port looked up once, not per
    // comparison (a batch holds a row of every unit).
    std::vector<std::pair<std::pair<std::int64_t, std::size_t>, std::size_t>> order(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto it = index_.find(batch[i].port);
        order[i] = {{batch[i].tick, it == index_.end() ? index_.size() : it->second}, i};
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<opm::UnitRecord> sorted;
    sorted.reserve(batch.size());
    for (const auto& o : order)
        sorted.push_back(std::move(batch[o.second]));
    batch = std::move(sorted);
}

Run::Run(const std::vector<std::string>& ports, const RunPlan& plan, bool keepGoing,
         const std::vector<std::string>& expects)
    : ports_(ports)
{
    std::map<std::string, std::string> expected = parseExpects(ports, expects);
    for (const std::string& port : ports)
        if (opm::UnitSupervisor::neverASerialPort(port))
            usage(port + ": not a serial port");

    opm::SupervisorOptions options;
    options.interval = asNanoseconds(plan.interval);
    options.average = plan.average;
    options.count = plan.count ? *plan.count : 0;
    options.keepGoing = keepGoing;
    const os::Clock::time_point first = os::Clock::now();
    if (plan.duration) {
        deadline_ = first + std::chrono::duration_cast<os::Clock::duration>(asNanoseconds(*plan.duration));
        options.until = deadline_;
    }
    collector_ = std::make_unique<Collector>(ports, options.interval);
    Collector& collector = *collector_;
    for (const std::string& port : ports) {
        options.expectSerial = expected.count(port) ? expected[port] : std::string();
        units_.push_back(std::make_unique<opm::UnitSupervisor>(
            port, options, [&collector](const opm::UnitRecord& r) { collector.add(r); }));
    }
    for (auto& unit : units_)
        unit->start(first);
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
    for (;;) {
        if (!stopped_ && (os::stopRequested() || (deadline_ && os::Clock::now() >= *deadline_)))
            stop();
        std::vector<bool> done(units_.size());
        bool allDone = true;
        for (std::size_t i = 0; i < units_.size(); ++i) {
            done[i] = stopped_ || units_[i]->state().finished;
            allDone = allDone && done[i];
        }
        if (allDone && collector_->empty())
            return false;
        // Short steps: a stop and the end of a unit are noticed without a
        // signal of their own.
        collector_->take(batch, std::min(until, os::Clock::now() + std::chrono::milliseconds(50)), done);
        for (const auto& r : batch)
            if (r.status == opm::RecordStatus::failed && r.kind == opm::FailureKind::notASerialPort)
                refused_ = true;
        if (!batch.empty() || os::Clock::now() >= until)
            return true;
    }
}

}  // namespace opm::cli
