/*
 * Checks the options of a repeated reading, runs one supervisor per port, and gathers their rows
 * into batches and totals. Each supervisor hands its rows to the shared Collector through a
 * callback, while the caller of Run::next takes them out a tick at a time. A tick leaves once the
 * units still running have reached it or its grace is over, so a slow unit delays the others only
 * briefly. The Collector's mutex guards the state both sides touch. Tally is separate: it adds up
 * the records it is given and words the summary.
 */
#include "rounds.h"

#include "port_name.h"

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

// Being noreturn, it lets callers use a value right after the check that would have refused it.
[[noreturn]] void usage(const std::string& message) { throw ToolError{kExitUsage, message}; }

// The whole of `text` as a finite number, or nothing.
std::optional<double> number(const std::string& text)
{
    // std::strtod skips leading blanks by itself, so " 5" has to be refused here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    char* end = nullptr;
    // std::strtod sets errno on a range error but does not clear it on success, so an old ERANGE
    // would refuse a good number.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The end must be the end of the whole text, which refuses "5x". isfinite refuses "inf" and
    // "nan", which std::strtod accepts.
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value))
        return std::nullopt;
    return value;
}

}  // namespace

std::int64_t parseCount(const std::string& text, const char* option)
{
    const std::optional<double> value = number(text);
    // The character check refuses forms that are whole numbers by value but not by look, such as
    // "1e3", "5.0" or "0x10". Zero and negative numbers pass here and get their own message below.
    if (!value || *value != std::floor(*value) || text.find_first_not_of("+-0123456789") != std::string::npos)
        usage(std::string(option) + " must be a whole number, not \"" + text + "\"");
    if (*value < 1)
        usage(std::string(option) + " must be at least 1");
    // Up to this limit a double holds every whole number exactly, so the cast loses nothing.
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
    // The number of units, used as an index that means "not found".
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
        // Refuses a unit without a number ("h"), a lone point, and any sign, since a sign is
        // neither digit nor point. "1." and ".5" pass.
        if (wholeDigits + fractionDigits == 0)
            return std::nullopt;
        const double value = std::strtod(text.substr(start, i - start).c_str(), nullptr);
        const std::size_t unitStart = i;
        while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])))
            ++i;
        std::string unit = text.substr(unitStart, i - unitStart);
        // The longer words users type for the same units.
        if (unit == "min")
            unit = "m";
        else if (unit == "sec")
            unit = "s";
        // A number without a unit is accepted only if it is the whole text. "1h30" fails because a
        // unit came before, and "5 s" because the blank stops the scan before the end.
        if (unit.empty())
            return any || i != text.size() ? std::nullopt : std::optional<double>(value);
        std::size_t which = kNone;
        // The search starts after the last unit used, which enforces both the order and the single
        // use. In "1h30m" the h sets `next` to 2, where m is found, for 5400 seconds; in "30m1h"
        // the h lies before `next` and the text is refused.
        for (std::size_t u = next; u < kNone; ++u)
            if (unit == units[u].name)
                which = u;
        if (which == kNone)
            return std::nullopt;
        next = which + 1;
        total += value * units[which].seconds;
        any = true;
    }
    // Reached with no number read only when the text is empty.
    if (!any)
        return std::nullopt;
    return total;
}

namespace {

constexpr const char* kTimeExamples = "such as 1s, 250ms, 1min, 1h30m or 0.5";

}  // namespace

double parseSeconds(const std::string& text, const char* option)
{
    const std::optional<double> value = timeInSeconds(text);
    if (!value)
        usage(std::string(option) + " must be a time " + kTimeExamples + ", not \"" + text + "\"");
    // The limit also refuses an infinite total from a very long row of digits, and keeps the later
    // conversion to 64-bit nanoseconds in range. Zero is accepted here, which --interval needs;
    // parseDuration refuses it.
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

// An empty count or duration leaves that limit unset in the plan. The interval and the average
// must hold a valid text, because an empty one is refused.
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
    // Checked while the value is still 64 bits wide, before it is narrowed to int.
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

// The result is keyed by the port as the user typed it, so --expect must repeat that text exactly:
// a unit's name if the name was given, not its path.
std::map<std::string, std::string> parseExpects(const std::vector<std::string>& ports,
                                                const std::vector<std::string>& expects)
{
    std::map<std::string, std::size_t> seen;
    for (const std::string& port : ports)
        if (!seen.emplace(port, seen.size()).second)
            usage(port + ": given twice (one unit, one reader)");
    std::map<std::string, std::string> expected;
    for (const std::string& text : expects) {
        // The last '=' divides the two, so a port may contain one and a serial number may not:
        // "a=b=12" is port "a=b" with serial "12".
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

// A tick of -1 lies below tick 0, so a unit that has not sent a row yet counts as behind and holds
// the batch back. The order of `ports` must be that of the `done` flags passed to take().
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
        // The maximum keeps a late row of an older tick from moving the unit backwards.
        if (it != index_.end())
            lastTick_[it->second] = std::max(lastTick_[it->second], record.tick);
        // emplace keeps the time of the tick's first row; later rows must not extend its grace.
        firstCame_.emplace(record.tick, os::Clock::now());
        // The writer is woken when a batch may be whole: the last unit's row
        // of a tick, a late row, any row at interval 0. Otherwise its short
        // steps find the tick's grace over (a row per unit and tick would
        // wake it a thousand times a tick at a thousand units).
        wake = interval_.count() <= 0 || record.tick <= handedOut_ || ++came_[record.tick] >= index_.size();
    }
    // The signal is sent after the lock is released, so the woken writer does not at once wait for
    // the mutex.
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
    // Without an interval there are no rounds to complete, and once all units are done no further
    // rows are awaited. Everything pending goes then, whatever its tick.
    if (interval_.count() <= 0 || allDone) {
        upTo = INT64_MAX;
        return true;
    }
    std::int64_t oldest = INT64_MAX;
    for (const auto& r : pending_)
        oldest = std::min(oldest, r.tick);
    // Normally this is the oldest pending tick alone. With tick 6 already out and a late row of
    // tick 4 pending, it stays 6, so the late row leaves without taking tick 7 along.
    upTo = std::max(oldest, handedOut_);
    // A row of a tick that went out already goes at once.
    if (oldest <= handedOut_)
        return true;
    // Half an interval, but at least 20 ms: an interval of 1 s waits 500 ms, and one of 10 ms
    // waits 20 ms instead of 5. A unit that hangs therefore cannot hold back the rows of the
    // others for longer.
    const auto grace = std::max<os::Clock::duration>(interval_ / 2, std::chrono::milliseconds(20));
    const auto first = firstCame_.find(oldest);
    if (first != firstCame_.end() && now >= first->second + grace)
        return true;
    // The tick is whole when each unit still running has sent a row of it or of a later one. A
    // finished unit is not waited for.
    for (std::size_t i = 0; i < lastTick_.size(); ++i)
        if (!(i < done.size() && done[i]) && lastTick_[i] < oldest)
            return false;
    return true;
}

// Waits until a batch can go or `until` has passed; in the second case the batch comes back empty
// and the pending rows stay. wait_until releases the mutex while it sleeps, so units can add rows
// meanwhile.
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
    // INT64_MAX is not a real tick. Storing it would make every later row count as late.
    if (upTo != INT64_MAX)
        handedOut_ = std::max(handedOut_, upTo);
    // Ticks that went out need no arrival time or count any more; without this both maps would
    // grow for as long as the run lasts.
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

// Everything that can be refused from the command line is checked before a supervisor exists.
// resolvePorts refuses two texts for one port, parseExpects a serial number for a port that is not
// read, and the loop a path that is no serial port.
Run::Run(const std::vector<std::string>& ports, const RunPlan& plan, bool keepGoing,
         const std::vector<std::string>& expects)
    : ports_(ports), specs_(resolvePorts(ports))
{
    std::map<std::string, std::string> expected = parseExpects(ports, expects);
    for (const PortSpec& spec : specs_) {
        if (opm::UnitSupervisor::neverASerialPort(spec.port))
            usage(shownPort(spec.given) + ": not a serial port");
        // Records arrive under the opened path; this leads back to the user's text, which next()
        // puts in its place.
        givenOf_[spec.port] = spec.given;
    }
    std::vector<std::string> opened;
    for (const PortSpec& spec : specs_)
        opened.push_back(spec.port);

    opm::SupervisorOptions options;
    options.interval = asNanoseconds(plan.interval);
    options.average = plan.average;
    options.count = plan.count ? *plan.count : 0;
    options.keepGoing = keepGoing;
    // One starting time serves the deadline and all supervisors, so the same tick means the same
    // moment for every unit.
    const os::Clock::time_point first = os::Clock::now();
    if (plan.duration) {
        deadline_ = first + std::chrono::duration_cast<os::Clock::duration>(asNanoseconds(*plan.duration));
        options.until = deadline_;
    }
    // Keyed by the opened paths, since add() looks a row up before next() renames it. The
    // callbacks keep a reference to the collector, so it must outlive the supervisors' work.
    collector_ = std::make_unique<Collector>(opened, options.interval);
    Collector& collector = *collector_;
    for (const PortSpec& spec : specs_) {
        // A serial number from --expect takes precedence over the one in the units file. The rest
        // of `options` is the same for all units.
        options.expectSerial = expected.count(spec.given) ? expected[spec.given] : spec.serial;
        units_.push_back(std::make_unique<opm::UnitSupervisor>(
            spec.port, options, [&collector](const opm::UnitRecord& r) { collector.add(r); }));
    }
    // Starting begins only when all supervisors have been made.
    for (auto& unit : units_)
        unit->start(first);
}

Run::~Run() { stop(); }

// All units are asked to stop before the first is waited for, so they wind down side by side and
// the wait is about that of the slowest, not the sum. The destructor calls this again after next()
// has stopped the run, so it has to bear repetition.
void Run::stop()
{
    for (auto& unit : units_)
        unit->requestStop();
    for (auto& unit : units_)
        unit->join();
    stopped_ = true;
}

// Looks for the port as given, so it fits records that have come through next(). A record under
// another name is worded from its own port and message.
std::string Run::failureText(const opm::UnitRecord& record) const
{
    for (const PortSpec& spec : specs_)
        if (spec.given == record.port)
            return openFailure(spec.given, spec.port, record.kind, record.message);
    return portSays(record);
}

// Returns false once all units are done and no row is left. True with an empty batch means only
// that `until` has passed. On false the batch may not have been cleared, so its contents count
// only after true.
bool Run::next(std::vector<opm::UnitRecord>& batch, os::Clock::time_point until)
{
    for (;;) {
        if (!stopped_ && (os::stopRequested() || (deadline_ && os::Clock::now() >= *deadline_)))
            stop();
        std::vector<bool> done(units_.size());
        bool allDone = true;
        for (std::size_t i = 0; i < units_.size(); ++i) {
            // The finished flags are read before the collector is asked whether it is empty. The
            // other way round, a unit could add its last row and finish between the two, and that
            // row would be lost.
            done[i] = stopped_ || units_[i]->state().finished;
            allDone = allDone && done[i];
        }
        if (allDone && collector_->empty())
            return false;
        // Short steps: a stop and the end of a unit are noticed without a
        // signal of their own.
        collector_->take(batch, std::min(until, os::Clock::now() + std::chrono::milliseconds(50)), done);
        for (auto& r : batch) {
            // The run remembers that a port was refused as no serial port, even after the row
            // itself has been handed on.
            if (r.status == opm::RecordStatus::failed && r.kind == opm::FailureKind::notASerialPort)
                refused_ = true;
            const auto given = givenOf_.find(r.port);
            if (given != givenOf_.end())
                r.port = given->second;
        }
        if (!batch.empty() || os::Clock::now() >= until)
            return true;
    }
}

// ---- The summary -------------------------------------------------------------

void Tally::Spread::add(double value)
{
    // The count is still the old one here: the first value sets both ends, so min and max need no
    // special starting value.
    min = count ? std::min(min, value) : value;
    max = count ? std::max(max, value) : value;
    sum += value;
    squares += value * value;
    // Powers in dBm are logarithms and cannot be averaged as powers, so the sum in mW is kept
    // beside them.
    linearSum += std::pow(10.0, value / 10.0);
    ++count;
}

void Tally::add(const opm::UnitRecord& record)
{
    ++rows_;
    switch (record.status) {
    case opm::RecordStatus::failed:
        ++failed_;
        ++failedBy_[opm::UnitSupervisor::kindWord(record.kind)];
        break;
    case opm::RecordStatus::reconnected:
        ++reconnected_;
        break;
    case opm::RecordStatus::absent:
        ++absent_;
        break;
    case opm::RecordStatus::ok:
        (record.relative ? relative_ : absolute_).add(record.value);
        break;
    // Rows below the floor or without a reading count as rows and enter no statistics.
    default:
        break;
    }
}

std::string Tally::summary(const std::string& port, Linear linear) const
{
    std::string text = port + ": " + std::to_string(rows_) + " row" + (rows_ == 1 ? "" : "s") + ", " +
                       std::to_string(failed_) + " failed";
    if (!failedBy_.empty()) {
        std::string kinds;
        for (const auto& [kind, n] : failedBy_)
            kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(n);
        text += " (" + kinds + ")";
    }
    text += ", " + std::to_string(reconnected_) + " reconnected";
    if (absent_)
        text += ", " + std::to_string(absent_) + " absent";
    // A run that held both kinds of reading gets two parts, dBm first; a kind without readings is
    // left out.
    for (const bool relative : {false, true}) {
        const Spread& s = relative ? relative_ : absolute_;
        if (!s.count)
            continue;
        const double n = static_cast<double>(s.count);
        const double mean = s.sum / n;
        // The sample's standard deviation: none for a single reading.
        const double variance = s.count > 1 ? std::max(0.0, (s.squares - s.sum * mean) / (n - 1)) : 0.0;
        text += "; " + std::to_string(s.count) + " reading" + (s.count == 1 ? "" : "s") + ": min " + fixed2(s.min) +
                ", max " + fixed2(s.max) + ", mean " + fixed2(mean) + ", stddev " +
                (s.count > 1 ? fixed2(std::sqrt(variance)) : std::string("-")) + (relative ? " dB" : " dBm");
        if (!relative && linear != Linear::none)
            text += " (mean of the power " + linearValue(10.0 * std::log10(s.linearSum / n), linear) + " " +
                    linearName(linear) + ")";
    }
    return text;
}

}  // namespace opm::cli
