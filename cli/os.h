// What the subcommands of `opm` need from the operating system, behind one
// small contract: os_posix.cpp implements it here, another file beside it
// for another system.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace opm::cli::os {

using Clock = std::chrono::steady_clock;

// The command line as UTF-8 texts, the program's name first. On Windows
// from the wide command line (argv there holds the code page's bytes, in
// which a path outside the code page has become "?"); elsewhere argv as it
// is. Every text the tool takes (paths above all) is UTF-8 from then on.
std::vector<std::string> commandLine(int argc, char** argv);

// The environment variable `name` in UTF-8 (on Windows from the wide
// environment); nullopt when it is not set.
std::optional<std::string> environmentVariable(const char* name);

// How openForWriting() treats the file.
enum class WriteMode {
    append,     // written at its end; made when missing
    overwrite,  // emptied first; made when missing
    createNew,  // made new: fails with EEXIST when it exists
};
// Why openForWriting() failed: an errno value (EEXIST as above) and the
// words for a message, which name a file that another program holds
// (Windows: a spreadsheet that has a CSV open) as such.
struct OpenFailure {
    int code = 0;
    std::string text;
};
// Opens the file `path` (UTF-8) to write, as text: on Windows by its wide
// name, so a path outside the code page opens as well. nullptr on failure,
// `failure` saying why.
std::FILE* openForWriting(const std::string& path, WriteMode mode, OpenFailure& failure);

// What `opm ports` can tell of a port here: whether the system's listing
// has the USB details (vendor and product IDs, the adapter's serial
// number) that --vid, --pid and --usb-serial select by, whether it reads
// trees whose roots --sys-root and --dev-root move (sysfs, /dev), and the
// words of the help for the listing, and a port name as the help gives
// one.
struct PortListing {
    bool usbDetails;
    bool roots;
    const char* help;
    const char* examplePort;
};
const PortListing& portListing();

// Ctrl-C (and, where there is one, a termination request) asks the command to
// stop after the current reading instead of ending the process; a second
// Ctrl-C ends the process at once. stopRequested() may be asked from any
// thread.
void installStopHandler();
bool stopRequested();

// Few heaps for many threads: a run may keep many threads (the pool's
// workers grow with slow units, a unit at interval 0 has its own), and glibc
// would give each its own malloc arena. Nothing where the C library has no such setting.
void fewHeaps();

// SIGHUP (where there is one) asks the command to reopen its log file, as
// logrotate wants; hangupRequested() tells once per signal.
void installHangupHandler();
bool hangupRequested();
// A full-screen view and the second Ctrl-C, which ends the tool without
// the view's own clean-up: holdTerminal() before the view takes the
// terminal (standard output) over remembers its modes, and
// leaveTerminalWith() gives the terminal's own sequences that end the view
// (leave the alternate screen, show the cursor) once the view knows them.
// From then on a second Ctrl-C puts the modes back and writes those
// sequences before the tool ends; releaseTerminal() once the view has put
// the terminal back itself. Where the system has no such terminal, these do
// nothing.
void holdTerminal();
void leaveTerminalWith(const std::string& sequences);
void releaseTerminal();

// Sleeps until `until`, or until a stop is requested, whichever comes first.
void sleepUntil(Clock::time_point until);

// Whether standard output (standard input) is a terminal.
bool stdoutIsTerminal();
bool stdinIsTerminal();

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

// What this process uses, as exporters report it: CPU seconds (user and
// system), resident bytes, open descriptors and their soft limit, and the
// start time in seconds since the epoch. False where it cannot be read.
struct ProcessUsage {
    double cpuSeconds, residentBytes, openFds, maxFds, startTimeSeconds;
};
bool processUsage(ProcessUsage& usage);

// The processes that hold `path` open, as "PID 1234 (minicom)", where the
// system shows them (/proc on Linux); empty where it does not, or when none
// is found (another user's processes are not readable).
std::vector<std::string> holdersOf(const std::string& path);

// Where the named units are listed: OPM_UNITS when set, else the file
// "opm/units" in the user's configuration folder ($XDG_CONFIG_HOME, or
// ~/.config; %APPDATA% on Windows). Empty when there is no such folder.
std::string unitsFile();

}  // namespace opm::cli::os
