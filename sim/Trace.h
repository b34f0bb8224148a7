// opm-sim's --trace: the traffic of a simulated unit, time-stamped.
#pragma once

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>

namespace opm::sim {

// A time-stamped record of the traffic, one line per event, written through
// (flushed) so that it is complete whenever it is read; the bytes shown as
// the library's trace shows them (monitor/TraceBytes.h).
class Trace {
public:
    // Throws std::runtime_error when the file cannot be opened.
    explicit Trace(const std::string& path);

    void received(const std::string& bytes);
    void sent(const std::string& bytes, std::chrono::milliseconds after);
    void note(const std::string& text);

private:
    void write(const std::string& direction, const std::string& text);

    std::mutex mutex_;
    std::ofstream out_;
};

}  // namespace opm::sim
