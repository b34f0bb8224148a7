#include "rounds.h"

#include <cerrno>
#include <cmath>
#include <condition_variable>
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

long parseCount(const std::string& text, const char* option)
{
    const std::optional<double> value = number(text);
    if (!value || *value != std::floor(*value) || text.find_first_not_of("+-0123456789") != std::string::npos)
        usage(std::string(option) + " must be a whole number, not \"" + text + "\"");
    if (*value < 1)
        usage(std::string(option) + " must be at least 1");
    if (*value > 1e15)
        usage(std::string(option) + " must be at most 1000000000000000");
    return static_cast<long>(*value);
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

// ---- Rounds -----------------------------------------------------------------

struct Rounds::Shared {
    std::mutex mutex;
    std::condition_variable start, done;
    long generation = 0;
    std::size_t pending = 0;
    bool quit = false;
    std::vector<std::optional<Reading>> results;
    std::vector<std::thread> threads;
};

Rounds::Rounds(std::vector<std::unique_ptr<Source>>& sources, int average)
    : sources_(sources), shared_(std::make_unique<Shared>())
{
    Shared& shared = *shared_;
    shared.results.resize(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        shared.threads.emplace_back([&shared, &source = *sources[i], i, average] {
            long seen = 0;
            std::unique_lock<std::mutex> lock(shared.mutex);
            for (;;) {
                shared.start.wait(lock, [&] { return shared.quit || shared.generation != seen; });
                if (shared.quit)
                    return;
                seen = shared.generation;
                lock.unlock();
                std::optional<Reading> reading;
                if (source.live())
                    reading = source.read(average);
                lock.lock();
                shared.results[i] = std::move(reading);
                if (--shared.pending == 0)
                    shared.done.notify_one();
            }
        });
    }
}

Rounds::~Rounds()
{
    {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->quit = true;
    }
    shared_->start.notify_all();
    for (std::thread& thread : shared_->threads)
        thread.join();
}

void Rounds::start()
{
    Shared& shared = *shared_;
    {
        const std::lock_guard<std::mutex> lock(shared.mutex);
        shared.pending = sources_.size();
        ++shared.generation;
    }
    shared.start.notify_all();
}

void Rounds::wait(Round& round)
{
    Shared& shared = *shared_;
    std::unique_lock<std::mutex> lock(shared.mutex);
    shared.done.wait(lock, [&] { return shared.pending == 0; });
    round.readings = shared.results;
}

bool Rounds::anyLive() const
{
    for (const auto& source : sources_)
        if (source->live())
            return true;
    return false;
}

void runRounds(std::vector<std::unique_ptr<Source>>& sources, const RunPlan& plan,
               const std::function<bool(const Round&)>& onRound,
               const std::function<bool(os::Clock::time_point)>& waitUntil)
{
    using namespace std::chrono;
    using os::Clock;
    Rounds rounds(sources, plan.average);
    const auto period = duration_cast<Clock::duration>(duration<double>(plan.interval));
    const Clock::time_point started = Clock::now();
    const std::optional<Clock::time_point> deadline =
        plan.duration ? std::optional<Clock::time_point>(started + duration_cast<Clock::duration>(
                                                                       duration<double>(*plan.duration)))
                      : std::nullopt;
    const auto wait = [&](Clock::time_point until) {
        if (waitUntil)
            return waitUntil(until);
        os::sleepUntil(until);
        return !os::stopRequested();
    };

    long begun = 0;
    long long lastMillis = -1;
    // Whether another round may start now.
    const auto mayStart = [&] {
        return !os::stopRequested() && (!plan.count || begun < *plan.count) && rounds.anyLive() &&
               !(deadline && Clock::now() >= *deadline);
    };
    const auto begin = [&](Round& round) {
        round.time = system_clock::now();
        for (int tries = 0; tries < 3; ++tries) {
            const long long millis = duration_cast<milliseconds>(round.time.time_since_epoch()).count();
            if (millis != lastMillis) {
                lastMillis = millis;
                break;
            }
            const auto intoMillisecond = round.time.time_since_epoch() - milliseconds(millis);
            os::sleepUntil(Clock::now() + (milliseconds(1) - intoMillisecond));
            round.time = system_clock::now();
        }
        rounds.start();
        ++begun;
    };

    if (!mayStart())
        return;
    Round current, next;
    Clock::time_point due = Clock::now();
    begin(current);
    for (;;) {
        rounds.wait(current);
        due += period;
        // Behind schedule (a slow answer): start again from now rather
        // than catching up with a burst.
        if (due < Clock::now())
            due = Clock::now();
        const bool pipelined = due <= Clock::now() && mayStart();
        if (pipelined)
            begin(next);
        bool go = onRound(current);
        if (go && pipelined)
            go = wait(Clock::now());
        if (!go) {
            if (pipelined)
                rounds.wait(next);  // its readings are not shown
            return;
        }
        if (!pipelined) {
            if (!mayStart() || !wait(due) || !mayStart())
                return;
            begin(next);
        }
        std::swap(current, next);
    }
}

}  // namespace opm::cli
