// What the subcommands of `opm` need from the operating system, behind one
// small contract: os_posix.cpp implements it here, another file beside it
// for another system.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <utility>

namespace opm::cli::os {

using Clock = std::chrono::steady_clock;

// Ctrl-C (and, where there is one, a termination request) asks the command to
// stop after the current reading instead of ending the process; a second
// Ctrl-C ends the process at once.
void installStopHandler();
bool stopRequested();

// SIGHUP (where there is one) asks the command to reopen its log file, as
// logrotate wants; hangupRequested() tells once per signal.
void installHangupHandler();
bool hangupRequested();

// Sleeps until `until`, or until a stop is requested, whichever comes first.
void sleepUntil(Clock::time_point until);

// Whether standard output is a terminal.
bool stdoutIsTerminal();

// Calendar fields of `seconds` in the local time zone, and that zone's offset
// from UTC at that instant.
struct LocalTime {
    std::tm fields;
    long utcOffsetSeconds;
};
LocalTime localTime(std::time_t seconds);
std::tm utcTime(std::time_t seconds);

// Runs this program again from its start with the same arguments and the
// environment variable `name` set to `value` (for settings that the library
// reads when it is loaded). Returns only when that failed, errno saying why.
void restartWith(const char* name, const std::string& value, char** argv);

}  // namespace opm::cli::os
