#include "monitor/Trace.h"

#include "link/Platform.h"
#include "opm/PowerMonitor.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

namespace opm {
namespace trace {

namespace detail {
std::FILE* sink = nullptr;
}  // namespace detail

namespace {

std::mutex writing;
// The errno of the first line that could not be written; 0 while none.
std::atomic<int> firstWriteError{0};

// Opens the trace when the library is loaded and closes it when it is
// unloaded. The environment is read once, here: a program that changes it
// later (or from another thread) changes nothing.
class Sink {
public:
    Sink()
    {
        // In UTF-8, and opened by its wide name on Windows (link/Platform).
        const std::optional<std::string> path = platform::environmentVariable("OPM_TRACE");
        if (!path || path->empty())
            return;
        if (*path == "-") {
            detail::sink = stderr;
            return;
        }
        file_ = platform::openToAppend(*path);
        if (!file_) {
            // Asked for and not there: say so once rather than stay silent.
            std::fprintf(stderr, "opm: OPM_TRACE: cannot open %s: %s; no trace is written\n", path->c_str(),
                         std::strerror(errno));
            return;
        }
        detail::sink = file_;
    }
    ~Sink()
    {
        std::lock_guard<std::mutex> lock(writing);
        detail::sink = nullptr;
        if (file_)
            std::fclose(file_);
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

private:
    std::FILE* file_ = nullptr;
};

// Defined after the mutex that its destructor locks; objects of one file are destroyed in reverse
// order.
const Sink theSink;

std::string localTimeMicros()
{
    const boost::posix_time::ptime now = boost::posix_time::microsec_clock::local_time();
    const auto date = now.date().year_month_day();
    const boost::posix_time::time_duration time = now.time_of_day();
    char text[40];
    // The remainder drops the whole seconds: 09:05:03.123456 is 32703123456 microseconds into the
    // day, which leaves 123456.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", static_cast<int>(date.year),
                  static_cast<int>(date.month), static_cast<int>(date.day), static_cast<int>(time.hours()),
                  static_cast<int>(time.minutes()), static_cast<int>(time.seconds()),
                  static_cast<long>(time.total_microseconds() % 1000000));
    return text;
}

void writeLine(const std::string& port, const char* direction, const std::string& rest)
{
    const std::string line = localTimeMicros() + ' ' + port + ' ' + direction + ' ' + rest + '\n';
    std::lock_guard<std::mutex> lock(writing);
    if (!detail::sink)
        return;
    if (firstWriteError.load())
        return;
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), detail::sink) != line.size() || std::fflush(detail::sink) != 0) {
        const int error = errno ? errno : EIO;
        firstWriteError.store(error);
        std::fprintf(stderr, "opm: OPM_TRACE: a line could not be written: %s; the trace stops here\n",
                     std::strerror(error));
    }
}

std::string milliseconds(std::chrono::steady_clock::duration elapsed)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms",
                  std::chrono::duration<double, std::milli>(elapsed).count());
    return text;
}

}  // namespace

void sent(const std::string& port, const std::string& line)
{
    // A trace that cannot be written (no memory, a full disk) never changes
    // the exchange's outcome.
    try {
        writeLine(port, "host->unit", escaped(line));
    } catch (...) {
    }
}

void received(const std::string& port, const std::string& bytes, std::chrono::steady_clock::duration elapsed,
              const std::string& outcome)
{
    try {
        writeLine(port, "unit->host", escaped(bytes) + ' ' + milliseconds(elapsed) + ' ' + outcome);
    } catch (...) {
    }
}

}  // namespace trace

int traceWriteError() { return trace::firstWriteError.load(); }

}  // namespace opm
