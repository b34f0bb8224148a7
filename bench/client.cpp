// opm_bench_client: one client of the benchmark, in a process of its own, so
// that its CPU time, instructions and system calls are its own.
//
//   opm_bench_client --client floor|flat|member --port PATH --n N
//                    [--warmup W] [--untimed]
//   opm_bench_client --client memory  --port PATH --n N --cycles C
//   opm_bench_client --client timeout --port PATH --repeat R
//   opm_bench_client --client scale   --ports PATH,PATH,... --n N
//                    [--via member|floor|flat]
//
// Prints one line of JSON. The exchange clients give every latency in
// nanoseconds, the loop's wall and CPU time and how many readings were not
// the unit's -1234 counts (-30.85). --untimed runs the same loop without
// reading the clock, for callgrind and strace, whose counts should hold the
// exchange alone.
#include "bench/floor.h"
#include "opm/PowerMonitor.h"
#include "opm/opm.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kExpected = -30.85;

struct Args {
    std::string client;
    std::string via = "member";
    std::string port;
    std::vector<std::string> ports;
    long n = 1000;
    long warmup = 100;
    long cycles = 1000;
    int repeat = 3;
    bool untimed = false;
};

std::int64_t nanos(clockid_t clock)
{
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

std::int64_t wallNow() { return nanos(CLOCK_MONOTONIC); }
std::int64_t cpuNow() { return nanos(CLOCK_PROCESS_CPUTIME_ID); }

double seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

bool expected(double value) { return value > kExpected - 0.001 && value < kExpected + 0.001; }

// Resident set size in KiB.
long residentKiB()
{
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = -1;
    std::fclose(f);
    return resident < 0 ? -1 : resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Open descriptors of this process, not counting the one that lists them.
int openDescriptors()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count - 1;
}

// One reading through each client; the connection is made before timing.
class Reader {
public:
    virtual ~Reader() = default;
    virtual double read() = 0;
};

class FloorReader : public Reader {
public:
    explicit FloorReader(const std::string& port) : fd(floor_open(port.c_str()))
    {
        if (fd < 0) {
            std::perror("floor_open");
            std::exit(1);
        }
    }
    ~FloorReader() override { floor_close(fd); }
    double read() override { return floor_get_power(fd); }

private:
    int fd;
};

class FlatReader : public Reader {
public:
    explicit FlatReader(const std::string& port) : name(port)
    {
        if (!openMonitor(name.c_str()) || !isOpen(name.c_str())) {
            std::fprintf(stderr, "openMonitor failed\n");
            std::exit(1);
        }
    }
    ~FlatReader() override { closeMonitor(name.c_str()); }
    double read() override { return getPower(name.c_str()); }

private:
    std::string name;
};

class MemberReader : public Reader {
public:
    explicit MemberReader(const std::string& port) : monitor(port.c_str())
    {
        if (!monitor.isOpen()) {
            std::fprintf(stderr, "PowerMonitor failed: %s\n", monitor.getLastError());
            std::exit(1);
        }
    }
    double read() override { return monitor.getPower(); }

private:
    opm::PowerMonitor monitor;
};

std::unique_ptr<Reader> makeReader(const std::string& client, const std::string& port)
{
    if (client == "floor")
        return std::make_unique<FloorReader>(port);
    if (client == "flat")
        return std::make_unique<FlatReader>(port);
    if (client == "member")
        return std::make_unique<MemberReader>(port);
    return nullptr;
}

int runExchanges(const Args& args)
{
    std::unique_ptr<Reader> reader = makeReader(args.client, args.port);
    if (!reader)
        return 2;
    long wrong = 0;
    for (long i = 0; i < args.warmup; ++i)
        wrong += !expected(reader->read());

    if (args.untimed) {
        for (long i = 0; i < args.n; ++i)
            wrong += !expected(reader->read());
        std::printf("{\"client\":\"%s\",\"n\":%ld,\"wrong\":%ld}\n", args.client.c_str(), args.n, wrong);
        return wrong ? 1 : 0;
    }

    std::vector<std::int64_t> latency(static_cast<std::size_t>(args.n));
    const std::int64_t cpu0 = cpuNow();
    const std::int64_t wall0 = wallNow();
    std::int64_t before = wall0;
    for (long i = 0; i < args.n; ++i) {
        wrong += !expected(reader->read());
        const std::int64_t after = wallNow();
        latency[static_cast<std::size_t>(i)] = after - before;
        before = after;
    }
    const std::int64_t wall = before - wall0;
    const std::int64_t cpu = cpuNow() - cpu0;

    std::printf("{\"client\":\"%s\",\"n\":%ld,\"wrong\":%ld,\"wall_s\":%.9f,\"cpu_s\":%.9f,\"lat_ns\":[",
                args.client.c_str(), args.n, wrong, seconds(wall), seconds(cpu));
    for (std::size_t i = 0; i < latency.size(); ++i)
        std::printf(i ? ",%lld" : "%lld", static_cast<long long>(latency[i]));
    std::printf("]}\n");
    return wrong ? 1 : 0;
}

// Resident size and descriptors around a long run of exchanges, and around
// many open/close cycles of a monitor through the port-keyed functions.
int runMemory(const Args& args)
{
    const char* port = args.port.c_str();
    long wrong = 0;
    long rssExchanges[2];
    int fdExchanges[2];
    // The probes themselves allocate the first time (stdio, the directory
    // stream); that is not the library's.
    residentKiB();
    openDescriptors();
    {
        opm::PowerMonitor monitor(port);
        // The first exchanges size the buffers and the allocator's pools.
        for (long i = 0; i < 1000; ++i)
            wrong += !expected(monitor.getPower());
        rssExchanges[0] = residentKiB();
        fdExchanges[0] = openDescriptors();
        for (long i = 0; i < args.n; ++i)
            wrong += !expected(monitor.getPower());
        rssExchanges[1] = residentKiB();
        fdExchanges[1] = openDescriptors();
    }

    auto cycle = [&] {
        if (!openMonitor(port) || !isOpen(port))
            ++wrong;
        wrong += !expected(getPower(port));
        if (!closeMonitor(port))
            ++wrong;
    };
    for (int i = 0; i < 50; ++i)
        cycle();
    const long rssCycles0 = residentKiB();
    const int fdCycles0 = openDescriptors();
    for (long i = 0; i < args.cycles; ++i)
        cycle();
    const long rssCycles1 = residentKiB();
    const int fdCycles1 = openDescriptors();

    std::printf("{\"client\":\"memory\",\"n\":%ld,\"cycles\":%ld,\"wrong\":%ld,"
                "\"rss_kib\":[%ld,%ld],\"fds\":[%d,%d],"
                "\"cycle_rss_kib\":[%ld,%ld],\"cycle_fds\":[%d,%d]}\n",
                args.n, args.cycles, wrong, rssExchanges[0], rssExchanges[1], fdExchanges[0],
                fdExchanges[1], rssCycles0, rssCycles1, fdCycles0, fdCycles1);
    return wrong ? 1 : 0;
}

// getPower on a unit that never answers "rdpwr": how long it waits and what
// the wait costs.
int runTimeout(const Args& args)
{
    opm::PowerMonitor monitor(args.port.c_str());
    if (!monitor.isOpen())
        return 1;
    std::printf("{\"client\":\"timeout\",\"calls\":[");
    bool ok = true;
    for (int i = 0; i < args.repeat; ++i) {
        const std::int64_t cpu0 = cpuNow();
        const std::int64_t wall0 = wallNow();
        const double value = monitor.getPower();
        const std::int64_t wall = wallNow() - wall0;
        const std::int64_t cpu = cpuNow() - cpu0;
        const bool timedOut = value == opm::kNoReading && opm::PowerMonitor::failureKind() == opm::FailureKind::timeout;
        ok = ok && timedOut;
        std::printf("%s{\"wall_s\":%.9f,\"cpu_s\":%.9f,\"timed_out\":%s}", i ? "," : "", seconds(wall),
                    seconds(cpu), timedOut ? "true" : "false");
    }
    std::printf("]}\n");
    return ok ? 0 : 1;
}

// One thread and one reader per unit: PowerMonitor objects (numeric reads
// share nothing), or the floor client for comparison.
int runScale(const Args& args)
{
    const std::size_t units = args.ports.size();
    // Construction reads the model into the library's shared text buffer,
    // so the readers are made one after the other.
    std::vector<std::unique_ptr<Reader>> readers;
    for (const std::string& port : args.ports) {
        readers.push_back(makeReader(args.via, port));
        if (!readers.back())
            return 2;
    }

    std::atomic<std::size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::int64_t> begin(units), end(units);
    std::vector<long> wrong(units, 0);
    std::vector<std::thread> threads;
    for (std::size_t u = 0; u < units; ++u) {
        threads.emplace_back([&, u] {
            // Counted locally: threads that write neighbouring words on
            // every exchange would measure their cache line, not the line.
            Reader& reader = *readers[u];
            long bad = 0;
            for (long i = 0; i < args.warmup; ++i)
                bad += !expected(reader.read());
            ++ready;
            while (!go.load(std::memory_order_acquire)) {
            }
            const std::int64_t started = wallNow();
            for (long i = 0; i < args.n; ++i)
                bad += !expected(reader.read());
            end[u] = wallNow();
            begin[u] = started;
            wrong[u] = bad;
        });
    }
    while (ready.load() < units) {
    }
    go.store(true, std::memory_order_release);
    for (std::thread& t : threads)
        t.join();

    std::int64_t first = begin[0], last = end[0];
    long allWrong = 0;
    for (std::size_t u = 0; u < units; ++u) {
        first = std::min(first, begin[u]);
        last = std::max(last, end[u]);
        allWrong += wrong[u];
    }
    std::printf("{\"client\":\"scale\",\"via\":\"%s\",\"units\":%zu,\"n\":%ld,\"wrong\":%ld,\"wall_s\":%.9f}\n",
                args.via.c_str(), units, args.n, allWrong, seconds(last - first));
    return allWrong ? 1 : 0;
}

std::vector<std::string> splitCommas(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos)
            return parts;
        start = comma + 1;
    }
}

int usage()
{
    std::fprintf(stderr,
                 "usage: opm_bench_client --client floor|flat|member|memory|timeout|scale\n"
                 "       [--port PATH] [--ports PATH,...] [--n N] [--warmup W] [--cycles C]\n"
                 "       [--repeat R] [--untimed]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    Args args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--client" && hasValue)
            args.client = argv[++i];
        else if (arg == "--port" && hasValue)
            args.port = argv[++i];
        else if (arg == "--via" && hasValue)
            args.via = argv[++i];
        else if (arg == "--ports" && hasValue)
            args.ports = splitCommas(argv[++i]);
        else if (arg == "--n" && hasValue)
            args.n = std::atol(argv[++i]);
        else if (arg == "--warmup" && hasValue)
            args.warmup = std::atol(argv[++i]);
        else if (arg == "--cycles" && hasValue)
            args.cycles = std::atol(argv[++i]);
        else if (arg == "--repeat" && hasValue)
            args.repeat = std::atoi(argv[++i]);
        else if (arg == "--untimed")
            args.untimed = true;
        else
            return usage();
    }
    if (args.n < 0 || args.warmup < 0)
        return usage();
    if (args.client == "memory")
        return runMemory(args);
    if (args.client == "timeout")
        return runTimeout(args);
    if (args.client == "scale")
        return args.ports.empty() ? usage() : runScale(args);
    if (args.port.empty() || args.n < 1)
        return usage();
    return runExchanges(args);
}
