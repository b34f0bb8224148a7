// The tool's OS layer on Linux and other POSIX systems.
#include "os.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>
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

volatile std::sig_atomic_t hangupFlag = 0;

extern "C" void onHangupSignal(int) { hangupFlag = 1; }

}  // namespace

void fewHeaps()
{
#if defined(M_ARENA_MAX)
    ::mallopt(M_ARENA_MAX, 2);
#endif
}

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
bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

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

bool processUsage(ProcessUsage& usage)
{
#ifdef __linux__
    // /proc/self/stat: the fields after the command's closing parenthesis,
    // from the state (field 3): utime and stime are 14 and 15, starttime 22
    // (clock ticks since boot), rss 24 (pages).
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> field(1, std::string());  // fields counted from 3
    for (std::string f; fields >> f;)
        field.push_back(f);
    if (field.size() < 23)
        return false;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    usage.cpuSeconds = (std::stod(field[14 - 2]) + std::stod(field[15 - 2])) / ticks;
    usage.residentBytes = std::stod(field[24 - 2]) * page;

    // Boot time from /proc/stat's btime, for the start time by the wall clock.
    std::ifstream systemStat("/proc/stat");
    double boot = 0;
    for (std::string line; std::getline(systemStat, line);)
        if (line.rfind("btime ", 0) == 0)
            boot = std::stod(line.substr(6));
    usage.startTimeSeconds = boot + std::stod(field[22 - 2]) / ticks;

    usage.openFds = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++usage.openFds;
        closedir(dir);
        --usage.openFds;  // the one reading the folder
    }
    rlimit limit{};
    usage.maxFds = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<double>(limit.rlim_cur) : 0;
    return true;
#else
    (void)usage;
    return false;
#endif
}

namespace {

// "PID 1234 (name)".
std::string describeProcess(const std::string& pid)
{
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    return "PID " + pid + (name.empty() ? "" : " (" + name + ")");
}

// The processes with an flock on the file of `path`, as /proc/locks shows
// them: "1: FLOCK ADVISORY WRITE PID MAJOR:MINOR:INODE 0 EOF", the device
// of the file system in hex, the inode in decimal.
std::vector<std::string> lockHoldersOf(const std::string& path)
{
    std::vector<std::string> holders;
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0)
        return holders;
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(node.st_dev), minor(node.st_dev),
                  static_cast<unsigned long long>(node.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string number, type, advisory, access, pid, file;
        if (!(words >> number >> type))
            continue;
        if (type == "->")  // a waiter, listed under the lock it waits for
            continue;
        if (!(words >> advisory >> access >> pid >> file))
            continue;
        if (type == "FLOCK" && file == wanted && pid != std::to_string(::getpid()))
            holders.push_back(describeProcess(pid));
    }
    return holders;
}

}  // namespace

std::vector<std::string> holdersOf(const std::string& path)
{
    // Who holds its lock says who holds the port; without one, whoever has
    // it open.
    std::vector<std::string> holders = lockHoldersOf(path);
    if (!holders.empty()) {
        std::sort(holders.begin(), holders.end());
        return holders;
    }
    char target[4096];
    const std::string& wanted = path;
    DIR* processes = ::opendir("/proc");
    if (!processes)
        return holders;
    const std::string self = std::to_string(::getpid());
    while (const dirent* process = ::readdir(processes)) {
        const std::string pid = process->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
            continue;
        const std::string fds = "/proc/" + pid + "/fd";
        DIR* open = ::opendir(fds.c_str());
        if (!open)
            continue;  // another user's, or gone
        bool holds = false;
        while (const dirent* fd = ::readdir(open)) {
            const ssize_t length = ::readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == wanted) {
                holds = true;
                break;
            }
        }
        ::closedir(open);
        if (!holds)
            continue;
        holders.push_back(describeProcess(pid));
    }
    ::closedir(processes);
    std::sort(holders.begin(), holders.end());
    return holders;
}

std::string unitsFile()
{
    if (const char* file = std::getenv("OPM_UNITS"); file && *file)
        return file;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return std::string(config) + "/opm/units";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.config/opm/units";
    return std::string();
}

std::vector<std::string> commandLine(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> environmentVariable(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::FILE* openForWriting(const std::string& path, WriteMode mode, OpenFailure& failure)
{
    const char* modes[] = {"a", "w", "wx"};
    std::FILE* file = std::fopen(path.c_str(), modes[static_cast<int>(mode)]);
    if (!file) {
        failure.code = errno;
        failure.text = std::strerror(errno);
    }
    return file;
}

const PortListing& portListing()
{
    static const PortListing listing{
        true,
        true,
        "For each port: the device path, its /dev/serial/by-id name (stays the same\n"
        "when the adapter is plugged in again), the USB vendor and product IDs,\n"
        "manufacturer and product, the adapter's serial number, the kernel driver and\n"
        "the adapter's latency timer, from sysfs (--sys-root) and /dev (--dev-root).",
        "/dev/ttyUSB0"};
    return listing;
}

}  // namespace opm::cli::os
