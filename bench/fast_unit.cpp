// opm_bench_unit: the fastest simulated unit we can write, so that the
// benchmark measures the clients and not the unit.
//
//   opm_bench_unit [--units K] [--wire] [--mute WORD]     (K from 1 to 2048)
//
// Opens K pseudo-terminals, prints the path of each slave on a line of its
// own and serves every master on a thread of its own until standard input
// reaches its end (the benchmark holds a pipe open) or a signal ends it.
//
// Each thread is one blocking read and one write per command line: the echo,
// the answer and the prompt leave in a single write. "rdpwr" answers -1234,
// "rdinfo" a model whose floor is -2000 (so getPower converts the reading),
// "rdmmode" abs, "rdrev", "rdlambda" and "rdbatt" what `opm serve` shows,
// any other line its bare echo. A line that starts with the --mute word is
// never answered.
//
// --wire holds each reply back by its time on a 57600-baud line: the bytes
// of the command and of the reply, 10 bits each (start, 8 data, stop),
// counted from the moment the command line was complete.
//
// Each slave stays open here for the unit's whole life, made raw before any
// client opens it: a client that closes the port never hangs the line up,
// and one that opens it sees no echo of the tty layer.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kPrompt[] = "\r\nOK>";
constexpr long kBaud = 57600;
constexpr long kBitsPerByte = 10;

struct Options {
    int units = 1;
    bool wire = false;
    std::string mute;
};

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "opm_bench_unit: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
};

Pty openPty()
{
    Pty pty;
    pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0)
        die("posix_openpt");
    if (::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0)
        die("grantpt");
    const char* name = ::ptsname(pty.master);
    if (!name)
        die("ptsname");
    pty.path = name;
    pty.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.slave < 0)
        die("open slave");
    termios tio{};
    if (::tcgetattr(pty.slave, &tio) != 0)
        die("tcgetattr");
    ::cfmakeraw(&tio);
    if (::tcsetattr(pty.slave, TCSANOW, &tio) != 0)
        die("tcsetattr");
    return pty;
}

// The reply to one command line (CR LF included): echo, answer, prompt.
std::string replyTo(const std::string& line)
{
    std::string reply = line;
    if (line.compare(0, 7, "rdpwr\r\n") == 0)
        reply += "-1234";
    else if (line.compare(0, 8, "rdinfo\r\n") == 0)
        reply += "Model : AB1C 10XY\r\nSerialNumber : BENCH0001";
    else if (line.compare(0, 9, "rdmmode\r\n") == 0)
        reply += "abs";  // what `opm power` asks once before its readings
    // What `opm serve` also reads of each unit: revision, wavelength, battery.
    else if (line.compare(0, 7, "rdrev\r\n") == 0)
        reply += "H1.0";
    else if (line.compare(0, 10, "rdlambda\r\n") == 0)
        reply += "1550";
    else if (line.compare(0, 8, "rdbatt\r\n") == 0)
        reply += "B100";
    reply += kPrompt;
    return reply;
}

void addNanoseconds(timespec& t, long long ns)
{
    ns += t.tv_nsec;
    t.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    t.tv_nsec = static_cast<long>(ns % 1000000000LL);
}

void writeAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            return;  // the line is gone; the benchmark ends us soon
        }
        done += static_cast<std::size_t>(n);
    }
}

void serve(int master, const Options& options)
{
    // Sleeps end as close to their deadline as the kernel allows.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

    // Replies are cached by line: the steady state makes no allocation.
    std::string pendingLine;
    std::string lastLine;
    std::string lastReply;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (n == 0)
            return;
        timespec arrived{};
        if (options.wire)
            ::clock_gettime(CLOCK_MONOTONIC, &arrived);
        pendingLine.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = pendingLine.find('\n', start);
            if (end == std::string::npos)
                break;
            const std::size_t length = end + 1 - start;
            if (lastLine.compare(0, std::string::npos, pendingLine, start, length) != 0) {
                lastLine.assign(pendingLine, start, length);
                lastReply = replyTo(lastLine);
            }
            start = end + 1;
            if (!options.mute.empty() && lastLine.compare(0, options.mute.size(), options.mute) == 0)
                continue;
            if (options.wire) {
                const long long bits = kBitsPerByte * static_cast<long long>(lastLine.size() + lastReply.size());
                timespec due = arrived;
                addNanoseconds(due, bits * 1000000000LL / kBaud);
                while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
                }
            }
            writeAll(master, lastReply);
        }
        pendingLine.erase(0, start);
    }
}

int usage()
{
    std::fprintf(stderr, "usage: opm_bench_unit [--units K] [--wire] [--mute WORD]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--units" && i + 1 < argc)
            options.units = std::atoi(argv[++i]);
        else if (arg == "--wire")
            options.wire = true;
        else if (arg == "--mute" && i + 1 < argc)
            options.mute = argv[++i];
        else
            return usage();
    }
    if (options.units < 1 || options.units > 2048)
        return usage();

    // The unit ends with the benchmark that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);

    std::vector<Pty> ptys;
    for (int i = 0; i < options.units; ++i)
        ptys.push_back(openPty());
    for (const Pty& pty : ptys)
        std::printf("%s\n", pty.path.c_str());
    std::fflush(stdout);

    for (const Pty& pty : ptys)
        std::thread(serve, pty.master, options).detach();

    // Until the benchmark closes our standard input.
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
