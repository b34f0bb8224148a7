// The same exchanges through opm::PowerMonitor on every system.
//
//     class_probe PORT [PAUSE]
//
// Prints one line per call: the call, its result and the last-error text
// without its time stamp, for a line-by-line comparison of a Linux and a
// Windows build run against the same simulated unit. A call that waits out
// the 2-second limit says so; with PAUSE, the probe then waits PAUSE seconds
// before its next call, so that a late answer lands while the line is quiet
// rather than racing the next exchange.
#include <opm/PowerMonitor.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

double pause = 0;

// The call, its result, the kind of its failure (asked before the last-error
// text, which is a call too) and the last-error text behind its stamp.
void line(opm::PowerMonitor& monitor, const std::string& call, const std::string& result)
{
    const int kind = static_cast<int>(opm::PowerMonitor::failureKind());
    const char* error = monitor.getLastError();
    const char* message = std::strlen(error) > 21 ? error + 21 : error;
    std::printf("%s %s [%d] | %s\n", call.c_str(), result.c_str(), kind, message);
}

std::string quoted(const char* text)
{
    return std::string("\"") + text + "\"";
}

void power(opm::PowerMonitor& monitor)
{
    const auto start = std::chrono::steady_clock::now();
    const double value = monitor.getPower();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    char result[64];
    // The 2-second limit, give or take a loaded scheduler (Wine beside other
    // work is slow to wake); two limits in a row would pass 4 s. Anything
    // else as is.
    if (took.count() >= 1.95 && took.count() < 3.5)
        std::snprintf(result, sizeof result, "%.2f after 2 s", value);
    else if (took.count() > 1.0)
        std::snprintf(result, sizeof result, "%.2f after %.2f s", value, took.count());
    else
        std::snprintf(result, sizeof result, "%.2f", value);
    line(monitor, "getPower", result);
    if (took.count() > 1.0 && pause > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(pause));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: class_probe PORT [PAUSE]\n");
        return 2;
    }
    if (argc == 3)
        pause = std::atof(argv[2]);
    // Unbuffered: a probe that hangs or is ended still shows every line it
    // printed (msvcrt refuses line buffering with no buffer size).
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    opm::PowerMonitor monitor(argv[1]);
    line(monitor, "construct", monitor.isOpen() ? "open" : "closed");
    line(monitor, "getModel", quoted(monitor.getModel()));
    line(monitor, "getSerial", quoted(monitor.getSerial()));
    line(monitor, "getRevInfo", quoted(monitor.getRevInfo()));
    line(monitor, "getChannel", std::to_string(monitor.getChannel()));
    line(monitor, "getBatteryPower", std::to_string(monitor.getBatteryPower()));
    line(monitor, "hasPolarization", std::to_string(monitor.hasPolarization()));
    line(monitor, "supportsWavelength 1310", std::to_string(monitor.supportsWavelength(1310)));
    for (int i = 0; i < 3; ++i)
        power(monitor);
    line(monitor, "setWavelength 1550", std::to_string(monitor.setWavelength(1550)));
    line(monitor, "getWavelength", std::to_string(monitor.getWavelength()));
    line(monitor, "setSampleRate f", std::to_string(monitor.setSampleRate('f')));
    line(monitor, "getSampleRate", std::string(1, monitor.getSampleRate()));
    line(monitor, "setMode abs", std::to_string(monitor.setMode("abs")));
    line(monitor, "getMode", quoted(monitor.getMode()));
    line(monitor, "getPolarization", quoted(monitor.getPolarization()));

    // A copy shares the unit; closing and opening again goes through the
    // system's close and open of the port.
    opm::PowerMonitor copy(monitor);
    line(copy, "copy getModel", quoted(copy.getModel()));
    line(monitor, "close", std::to_string(monitor.close()));
    line(monitor, "isOpen", std::to_string(monitor.isOpen()));
    line(monitor, "flush", std::to_string(monitor.flush()));
    power(monitor);
    line(monitor, "open", std::to_string(monitor.open()));
    line(monitor, "isOpen", std::to_string(monitor.isOpen()));
    for (int i = 0; i < 3; ++i)
        power(monitor);
    line(monitor, "flush", std::to_string(monitor.flush()));
    return 0;
}
