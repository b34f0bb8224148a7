// The tool's OS layer on Linux and other POSIX systems.
#include "os.h"

#include <csignal>
#include <cstdlib>

#include <time.h>
#include <unistd.h>

namespace opm::cli::os {

namespace {

volatile std::sig_atomic_t stopFlag = 0;

extern "C" void onStopSignal(int) { stopFlag = 1; }

volatile std::sig_atomic_t hangupFlag = 0;

extern "C" void onHangupSignal(int) { hangupFlag = 1; }

}  // namespace

void installStopHandler()
{
    // No SA_RESTART, so that a sleep ends at once; SA_RESETHAND, so that a
    // second Ctrl-C ends the tool without waiting.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool stopRequested() { return stopFlag != 0; }

void installHangupHandler()
{
    struct sigaction action {};
    action.sa_handler = onHangupSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, nullptr);
}

bool hangupRequested()
{
    if (!hangupFlag)
        return false;
    hangupFlag = 0;
    return true;
}

void sleepUntil(Clock::time_point until)
{
    while (!stopFlag) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero())
            return;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        timespec pause{static_cast<std::time_t>(seconds.count()),
                       static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
        ::nanosleep(&pause, nullptr);  // a signal ends it early
    }
}

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

LocalTime localTime(std::time_t seconds)
{
    LocalTime local{};
    localtime_r(&seconds, &local.fields);
    local.utcOffsetSeconds = local.fields.tm_gmtoff;
    return local;
}

std::tm utcTime(std::time_t seconds)
{
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    return fields;
}

void restartWith(const char* name, const std::string& value, char** argv)
{
    if (::setenv(name, value.c_str(), 1) != 0)
        return;
    ::execv("/proc/self/exe", argv);
    ::execvp(argv[0], argv);  // no /proc: the name it was started by
}

}  // namespace opm::cli::os
