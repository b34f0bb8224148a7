/*
 * Logs a simulated unit's traffic to a file. received(), sent() and note() each hand a direction
 * and a text to write(), which adds the time and writes the line.
 */
#include "sim/Trace.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "monitor/TraceBytes.h"

namespace opm::sim {

namespace {

using std::chrono::milliseconds;

std::string localTimeWithMillis()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same `now` as the seconds; 12345 ms since the epoch leaves 345.
    const auto millis =
        std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // Starts at index n, over strftime's terminator, so the fraction follows the seconds.
    std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(millis));
    return text;
}

}  // namespace

Trace::Trace(const std::string& path) : out_(path, std::ios::out | std::ios::trunc)
{
    if (!out_)
        throw std::runtime_error(path + ": cannot open the trace file");
}

void Trace::write(const std::string& direction, const std::string& text)
{
    // The time is read under the lock too, so lines are stamped in the order they are written.
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << localTimeWithMillis() << ' ' << direction << ' ' << text << std::endl;
}

void Trace::received(const std::string& bytes) { write("host->unit", opm::trace::escaped(bytes)); }

void Trace::sent(const std::string& bytes, milliseconds after)
{
    std::string text = opm::trace::escaped(bytes);
    if (after.count() > 0)
        text += " (over " + std::to_string(after.count()) + " ms)";
    write("unit->host", text);
}

void Trace::note(const std::string& text) { write("unit", text); }

}  // namespace opm::sim
