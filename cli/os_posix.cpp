// The tool's OS layer on Linux and other POSIX systems.
#include "os.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace opm::cli::os {

namespace {

// Read by the reader threads and set by the signal handler, which may run on
// any thread: lock-free, so the handler may touch it.
std::atomic<bool> stopFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set in a signal handler");

// The terminal as it was before a full-screen view took it over, and the
// terminal's sequences that end the view: what a second Ctrl-C puts back
// before it ends the tool. `held` says whether the rest is to be used; it
// is published after the rest is written.
struct HeldTerminal {
    std::atomic<bool> held{false};
    int fd = -1;
    termios modes{};
    char leave[256] = {};
    std::size_t leaveLength = 0;
};
HeldTerminal terminal;

extern "C" void onStopSignal(int signal)
{
    if (!stopFlag.exchange(true))
        return;
    // The second: the tool ends at once, as the signal's default does, but
    // with the terminal as it was. Only async-signal-safe calls here.
    if (terminal.held.load()) {
        ::tcsetattr(terminal.fd, TCSANOW, &terminal.modes);
        if (terminal.leaveLength > 0 && ::write(terminal.fd, terminal.leave, terminal.leaveLength) < 0) {
            // nothing more to be done about it
        }
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);  // delivered when this handler returns
}

}  // namespace

void installStopHandler()
{
    // No SA_RESTART, so that a sleep ends at once. The first signal asks for
    // a stop; the second ends the tool (onStopSignal).
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void holdTerminal()
{
    terminal.held.store(false);
    if (::tcgetattr(STDOUT_FILENO, &terminal.modes) != 0)
        return;
    terminal.fd = STDOUT_FILENO;
    terminal.leaveLength = 0;
    terminal.held.store(true);
}

void leaveTerminalWith(const std::string& sequences)
{
    if (!terminal.held.load())
        return;
    terminal.held.store(false);
    terminal.leaveLength = std::min(sequences.size(), sizeof terminal.leave);
    std::memcpy(terminal.leave, sequences.data(), terminal.leaveLength);
    terminal.held.store(true);
}

void releaseTerminal() { terminal.held.store(false); }

bool stopRequested() { return stopFlag.load(); }

void sleepUntil(Clock::time_point until)
{
    while (!stopFlag.load()) {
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
