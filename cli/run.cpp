/*
 * Starts one supervisor per port and passes their rows to the caller in batches. The constructor
 * refuses bad arguments before any unit starts, then builds the collector ahead of the supervisors
 * that feed it. The caller repeats next() until it returns false; stop requests and the deadline
 * are noticed there. Supervisors know a port by the name it is opened under, and next() turns that
 * back into the given name.
 */
#include "run.h"

#include "port_name.h"
#include "tool.h"

#include <chrono>

namespace opm::cli {

namespace {

[[noreturn]] void usage(const std::string& message) { throw ToolError{kExitUsage, message}; }

// Fractions below a nanosecond are cut off. parseSeconds() caps times at a year, about 3.2e16 ns,
// which fits in 64 bits.
std::chrono::nanoseconds asNanoseconds(double seconds)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::map<std::string, std::string> parseExpects(const std::vector<std::string>& ports,
                                                const std::vector<std::string>& expects)
{
    std::map<std::string, std::size_t> seen;
    // Runs even with no --expect, so the constructor relies on it to refuse repeated ports. It
    // compares names as given.
    for (const std::string& port : ports)
        if (!seen.emplace(port, seen.size()).second)
            usage(port + ": given twice (one unit, one reader)");
    std::map<std::string, std::string> expected;
    for (const std::string& text : expects) {
        // The last '=' splits the text, so a port may contain one but a serial number may not:
        // "a=b=12" gives port "a=b" and serial "12".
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

Run::Run(const std::vector<std::string>& ports, const RunPlan& plan, bool keepGoing,
         const std::vector<std::string>& expects)
    : ports_(ports), targets_(resolvePorts(ports))
{
    std::map<std::string, std::string> expected = parseExpects(ports, expects);
    for (const GivenPort& target : targets_) {
        if (opm::UnitSupervisor::neverASerialPort(target.port))
            usage(shownPort(target.given) + ": not a serial port");
        givenOf_[target.port] = target.given;
    }
    std::vector<std::string> opened;
    for (const GivenPort& target : targets_)
        opened.push_back(target.port);

    opm::SupervisorOptions options;
    options.interval = asNanoseconds(plan.interval);
    options.average = plan.average;
    // 0 stands for no count; it cannot clash with a real one, as parseCount() refuses anything
    // below 1.
    options.count = plan.count ? *plan.count : 0;
    options.keepGoing = keepGoing;
    const os::Clock::time_point first = os::Clock::now();
    if (plan.duration) {
        deadline_ = first + std::chrono::duration_cast<os::Clock::duration>(asNanoseconds(*plan.duration));
        options.until = deadline_;
    }
    collector_ = std::make_unique<Collector>(opened, options.interval);
    Collector& collector = *collector_;
    for (const GivenPort& target : targets_) {
        // --expect wins over the serial number that came with the resolved port.
        options.expectSerial = expected.count(target.given) ? expected[target.given] : target.serial;
        // The callback keeps a reference to the collector, so the collector must outlive the
        // running units; ~Run() joins them before any member is destroyed.
        units_.push_back(std::make_unique<opm::UnitSupervisor>(
            target.port, options, [&collector](const opm::UnitRecord& r) { collector.add(r); }));
    }
    for (auto& unit : units_)
        unit->start(first);
}

Run::~Run() { stop(); }

void Run::stop()
{
    // Every unit is asked to stop before the first join, so they wind down together instead of one
    // after another.
    for (auto& unit : units_)
        unit->requestStop();
    for (auto& unit : units_)
        unit->join();
    stopped_ = true;
}

std::string Run::failureText(const opm::UnitRecord& record) const
{
    // Matches the given name, so it expects a record as next() hands it out, already renamed.
    for (const GivenPort& target : targets_)
        if (target.given == record.port)
            return openFailure(target.given, target.port, record.kind, record.message);
    return portSays(record);
}

bool Run::next(std::vector<opm::UnitRecord>& batch, os::Clock::time_point until)
{
    for (;;) {
        if (!stopped_ && (os::stopRequested() || (deadline_ && os::Clock::now() >= *deadline_)))
            stop();
        std::vector<bool> done(units_.size());
        bool allDone = true;
        for (std::size_t i = 0; i < units_.size(); ++i) {
            // Unit states are read before empty() is asked; the other way round, a row added
            // between the two checks could be left behind.
            done[i] = stopped_ || units_[i]->state().finished;
            allDone = allDone && done[i];
        }
        if (allDone && collector_->empty())
            return false;
        // Short steps: a stop and the end of a unit are noticed without a
        // signal of their own.
        collector_->take(batch, std::min(until, os::Clock::now() + std::chrono::milliseconds(50)), done);
        for (auto& r : batch) {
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

}  // namespace opm::cli
