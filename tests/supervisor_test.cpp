// UnitSupervisor against stateful simulated units on real pseudo-terminals:
// its own schedule beside a silent unit, a lost port waited for through a
// symbolic link that moves to another unit, and the expected serial number.
// Threads: each supervisor reads on its own, so these run under
// ThreadSanitizer too.
#include "opm/UnitSupervisor.h"
#include "sim/ModelServer.h"
#include "sim/SimUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using opm::RecordStatus;

// A stateful unit on a pty of its own.
struct Unit {
    explicit Unit(const std::string& serial, opm::sim::Faults faults = {}, opm::sim::LineTiming timing = {},
                  double dbm = -20.0)
        : server(line, opm::sim::ModelUnit(state(serial), opm::sim::PowerSource::constant(dbm)), std::move(faults),
                 timing)
    {
    }
    static opm::sim::UnitState state(const std::string& serial)
    {
        opm::sim::UnitState s;
        s.serial = serial;
        return s;
    }
    opm::sim::SimUnit line;
    opm::sim::ModelServer server;
};

// The records of one or more supervisors, waited for as events.
class Records {
public:
    // The returned function holds a pointer to this object, so a Records must outlive the
    // supervisors it is given to. The tests declare it before them for that reason. Supervisors
    // may call it from several threads at once; the mutex puts their records in one order.
    opm::UnitSupervisor::Sink sink()
    {
        return [this](const opm::UnitRecord& r) {
            {
                // The inner block ends the lock before the notification, so a woken waiter does
                // not run straight into a mutex that is still held.
                const std::lock_guard<std::mutex> hold(mutex_);
                records_.push_back(r);
            }
            arrived_.notify_all();
        };
    }

    // Waits (at most 30 s) until `done` holds for the records so far.
    std::vector<opm::UnitRecord> waitFor(const std::function<bool(const std::vector<opm::UnitRecord>&)>& done)
    {
        // The result is a copy of what has arrived, whether `done` held or the time ran out, so
        // callers must still check it. `done` runs with the mutex held and must not call waitFor
        // or the sink's function of the same object. It is tested again when a record arrives, not
        // when other state changes.
        std::unique_lock<std::mutex> hold(mutex_);
        arrived_.wait_for(hold, 30s, [&] { return done(records_); });
        return records_;
    }

    static long count(const std::vector<opm::UnitRecord>& records, const std::string& port, RecordStatus status)
    {
        // Each comparison pair yields a bool that adds 0 or 1, so a record counts only if both its
        // port and its status match.
        long n = 0;
        for (const auto& r : records)
            n += r.port == port && r.status == status;
        return n;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<opm::UnitRecord> records_;
};

opm::SupervisorOptions every(std::chrono::milliseconds interval)
{
    opm::SupervisorOptions options;
    options.interval = interval;
    return options;
}

// Units due together are read one after the other by one worker of the
// pool: a silent one among them holds up none of those behind it.
TEST(UnitSupervisor, ASilentUnitCostsHealthyOnesNothing)
{
    opm::sim::Faults mute;
    mute.silent = {"rdpwr"};
    constexpr int kHealthy = 6;
    std::vector<std::unique_ptr<Unit>> healthy;
    for (int i = 0; i < kHealthy; ++i)
        healthy.push_back(std::make_unique<Unit>("GOOD" + std::to_string(i)));
    Unit silent("MUTE2", mute);
    Records records;
    std::vector<std::unique_ptr<opm::UnitSupervisor>> runs;
    for (const auto& unit : healthy)
        runs.push_back(std::make_unique<opm::UnitSupervisor>(unit->line.path(), every(50ms), records.sink()));
    runs.push_back(std::make_unique<opm::UnitSupervisor>(silent.line.path(), every(50ms), records.sink()));
    const auto first = std::chrono::steady_clock::now();
    for (const auto& run : runs)
        run->start(first);
    const std::string mutePort = silent.line.path();
    // Three time-outs of the silent unit take 6 s; each healthy unit is due
    // 120 readings meanwhile.
    const auto seen = records.waitFor([&](const auto& r) { return Records::count(r, mutePort, RecordStatus::failed) >= 3; });
    for (const auto& run : runs)
        run->requestStop();
    ASSERT_GE(Records::count(seen, mutePort, RecordStatus::failed), 3);
    std::size_t lastFailure = 0;
    for (std::size_t i = 0, failures = 0; i < seen.size(); ++i)
        if (seen[i].port == mutePort && seen[i].status == RecordStatus::failed && ++failures == 3)
            lastFailure = i;
    const std::vector<opm::UnitRecord> before(seen.begin(), seen.begin() + lastFailure);
    for (const auto& unit : healthy) {
        const std::string port = unit->line.path();
        EXPECT_GE(Records::count(before, port, RecordStatus::ok), 30) << port;
        // No pause as long as a time-out of the silent unit (2 s): the
        // allowance of a unit due is a quarter of its interval.
        std::optional<std::chrono::system_clock::time_point> previous;
        for (const auto& r : before) {
            if (r.port != port)
                continue;
            if (previous)
                EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(r.time - *previous).count(), 1500)
                    << port << ": rows paused (ms)";
            previous = r.time;
        }
    }
    for (const auto& r : seen) {
        if (r.port == mutePort) {
            EXPECT_EQ(r.status, RecordStatus::failed);
            EXPECT_EQ(r.kind, opm::FailureKind::timeout);  // the port stays open
            EXPECT_EQ(r.serial, "MUTE2");
        } else {
            EXPECT_EQ(r.status, RecordStatus::ok);
            EXPECT_EQ(r.value, -20.0);
        }
    }
}

TEST(UnitSupervisor, ALostPortIsAbsentUntilAUnitAnswersOnItAgain)
{
    // The seed and the clock count keep repeated or simultaneous runs out of each other's folder.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("opm-supervisor-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                          "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder);
    // The supervisor knows only this link, never the terminal behind it, so the records of both
    // units carry the same port name.
    const std::string link = (folder / "unit").string();
    auto first = std::make_unique<Unit>("FIRST1");
    std::filesystem::create_symlink(first->line.path(), link);
    Records records;
    opm::UnitSupervisor supervisor(link, every(50ms), records.sink());
    supervisor.start(std::chrono::steady_clock::now());
    // Two readings first, so that the hang-up hits an established connection and not an opening.
    records.waitFor([&](const auto& r) { return Records::count(r, link, RecordStatus::ok) >= 2; });
    first->line.hangUp();
    records.waitFor([&](const auto& r) { return Records::count(r, link, RecordStatus::absent) >= 3; });
    // Another unit on the same name.
    Unit second("SECOND2");
    // The old link has to go first, since create_symlink throws if the name exists. An attempt
    // made between the two steps finds no port, which only adds to the absent records.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(second.line.path(), link);
    // Asking for a reading at the end as well makes sure the copy reaches past the reconnection,
    // to the last status compared below.
    const auto seen = records.waitFor([&](const auto& r) {
        return Records::count(r, link, RecordStatus::reconnected) == 1 && r.back().status == RecordStatus::ok;
    });
    supervisor.requestStop();
    // Joining comes before the folder is removed and before the final state is read, so the
    // supervisor's thread can no longer use the link or change the state.
    supervisor.join();
    std::filesystem::remove_all(folder);

    // Runs of one status are folded into one entry, because their lengths depend on timing: ok,
    // ok, failed, absent, absent, absent, reconnected, ok becomes five entries.
    std::vector<RecordStatus> statuses;
    for (const auto& r : seen)
        if (statuses.empty() || statuses.back() != r.status)
            statuses.push_back(r.status);
    EXPECT_EQ(statuses, (std::vector<RecordStatus>{RecordStatus::ok, RecordStatus::failed, RecordStatus::absent,
                                                   RecordStatus::reconnected, RecordStatus::ok}));
    for (const auto& r : seen) {
        if (r.status == RecordStatus::failed)
            EXPECT_EQ(r.kind, opm::FailureKind::portLost) << r.message;
        // No serial number was demanded in the options, so a different unit is accepted and the
        // change is reported. The old number has to survive the loss of the port for this text.
        if (r.status == RecordStatus::reconnected)
            EXPECT_NE(r.message.find("; serial number now SECOND2 (was FIRST1)"), std::string::npos) << r.message;
    }
    EXPECT_EQ(seen.back().serial, "SECOND2");
    EXPECT_FALSE(supervisor.state().connected);
    EXPECT_TRUE(supervisor.state().finished);
}

TEST(UnitSupervisor, AnotherSerialNumberIsAFailureNeverAReading)
{
    Unit other("OTHER9");
    opm::SupervisorOptions options = every(50ms);
    options.expectSerial = "MEANT1";
    Records records;
    opm::UnitSupervisor supervisor(other.line.path(), options, records.sink());
    supervisor.start(std::chrono::steady_clock::now());
    // Three attempts a second apart, one failure said.
    const auto seen = records.waitFor([&](const auto&) { return supervisor.state().openFailures >= 3; });
    supervisor.requestStop();
    supervisor.join();
    const std::string port = other.line.path();
    EXPECT_EQ(Records::count(seen, port, RecordStatus::failed), 1);
    EXPECT_EQ(Records::count(seen, port, RecordStatus::ok), 0);
    EXPECT_EQ(seen.front().status, RecordStatus::failed);
    EXPECT_EQ(seen.front().kind, opm::FailureKind::other);
    // The cause alone (the row has its port and time), and the serial
    // number of the unit that answered.
    EXPECT_EQ(seen.front().message, "serial number OTHER9, expected MEANT1: not read");
    EXPECT_EQ(seen.front().serial, "OTHER9");
    EXPECT_TRUE(seen.front().opening);
}

// A unit that reads 100.00 dBm (4000 counts, the value of getPower's
// no-reading marker) and one at 101.00 dBm (the below-floor marker's) give
// readings: what a value is comes from the library, never from the value.
TEST(UnitSupervisor, AReadingThatEqualsAMarkerIsAReading)
{
    for (const double dbm : {100.0, 101.0}) {
        Unit bright("BRIGHT1", {}, {}, dbm);
        Records records;
        opm::UnitSupervisor supervisor(bright.line.path(), every(50ms), records.sink());
        supervisor.start(std::chrono::steady_clock::now());
        const auto seen = records.waitFor([](const auto& r) { return !r.empty(); });
        supervisor.requestStop();
        supervisor.join();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front().status, RecordStatus::ok) << dbm;
        EXPECT_EQ(seen.front().value, dbm);
    }
}

// A stop while the unit is being opened and identified (several exchanges,
// each near the limit on a slow unit) ends the run after the exchange under
// way, not after all of them.
TEST(UnitSupervisor, AStopWhileOpeningEndsWithinOneExchange)
{
    opm::sim::LineTiming slow;
    slow.latency = 1900ms;
    Unit sluggish("SLOW1", {}, slow);
    Records records;
    opm::SupervisorOptions options = every(100ms);
    options.readSettings = true;  // seven exchanges before the first reading
    opm::UnitSupervisor supervisor(sluggish.line.path(), options, records.sink());
    supervisor.start(std::chrono::steady_clock::now());
    // Past the model query of the open: the identification is under way.
    ASSERT_TRUE(sluggish.line.waitLines(2, 30s));
    const auto asked = std::chrono::steady_clock::now();
    supervisor.requestStop();
    supervisor.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    // One exchange is 2 s at most; all that follow would be 9 s more.
    EXPECT_LT(took, 4.0);
    EXPECT_TRUE(records.waitFor([](const auto&) { return true; }).empty());
}

// While the port is away every tick gives its absent row on time, also when
// the port opens with a silent unit behind it (each attempt then waits for
// the model query's limit): the first rows say why the port went, the
// later ones why the latest attempt failed.
TEST(UnitSupervisor, EveryTickGivesItsRowWhileASilentUnitIsTried)
{
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("opm-supervisor-silent-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder);
    const std::string link = (folder / "unit").string();
    auto first = std::make_unique<Unit>("FIRST1");
    std::filesystem::create_symlink(first->line.path(), link);
    Records records;
    opm::UnitSupervisor supervisor(link, every(50ms), records.sink());
    supervisor.start(std::chrono::steady_clock::now());
    records.waitFor([&](const auto& r) { return Records::count(r, link, RecordStatus::ok) >= 2; });
    // A port that opens, with nothing answering behind it.
    opm::sim::SimUnit silent;
    silent.setResponder([](const std::string&) { return opm::sim::Reply::silent(); });
    std::filesystem::remove(link);
    std::filesystem::create_symlink(silent.path(), link);
    first->line.hangUp();
    const auto seen = records.waitFor([&](const auto&) { return supervisor.state().openFailures >= 2; });
    supervisor.requestStop();
    supervisor.join();
    std::filesystem::remove_all(folder);

    std::size_t lost = seen.size();
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (seen[i].status == RecordStatus::failed && lost == seen.size())
            lost = i;
    ASSERT_LT(lost, seen.size());
    EXPECT_EQ(seen[lost].kind, opm::FailureKind::portLost);
    const std::vector<opm::UnitRecord> after(seen.begin() + lost + 1, seen.end());
    // Two attempts of 2 s each: about 80 ticks; a thread blocked in them
    // would give about one row per attempt.
    const long absent = Records::count(after, link, RecordStatus::absent);
    EXPECT_GE(absent, 10);
    EXPECT_EQ(absent, static_cast<long>(after.size()));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().kind, opm::FailureKind::portLost);
    EXPECT_EQ(after.front().message, seen[lost].message);
    EXPECT_FALSE(after.front().message.empty());
    EXPECT_EQ(after.back().kind, opm::FailureKind::timeout) << after.back().message;
}

// Each thread of this process and how often it has gone to sleep.
std::map<std::string, long> sleepsByThread()
{
    std::map<std::string, long> sleeps;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                sleeps[task.path().filename().string()] = std::stol(line.substr(line.find(':') + 1));
    }
    return sleeps;
}

// Silent units make the pool grow (each holds a worker for its 2 s); once
// they are gone, the free workers wait without being woken at every tick of
// the units left: one of them waits for the next unit due, the others until
// they are needed.
TEST(UnitSupervisor, AGrownPoolWakesFewThreadsAtATick)
{
    // Four units a quarter of an interval apart: one of them is always
    // waiting for its tick while another is read.
    constexpr int kHealthy = 4;
    std::vector<std::unique_ptr<Unit>> healthy;
    std::vector<std::unique_ptr<opm::UnitSupervisor>> readers;
    Records records;
    const auto first = std::chrono::steady_clock::now();
    for (int i = 0; i < kHealthy; ++i) {
        healthy.push_back(std::make_unique<Unit>("GOOD" + std::to_string(i)));
        readers.push_back(std::make_unique<opm::UnitSupervisor>(healthy.back()->line.path(), every(40ms),
                                                                 records.sink()));
        readers.back()->start(first + i * 10ms);
    }
    const std::size_t threadsBefore = sleepsByThread().size();

    opm::sim::Faults mute;
    mute.silent = {"rdpwr"};
    constexpr int kSilent = 12;
    std::vector<std::unique_ptr<Unit>> silent;
    std::vector<std::unique_ptr<opm::UnitSupervisor>> runs;
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(std::make_unique<Unit>("MUTE" + std::to_string(i), mute));
        runs.push_back(std::make_unique<opm::UnitSupervisor>(silent.back()->line.path(), every(40ms), records.sink()));
        runs.back()->start(std::chrono::steady_clock::now());
    }
    records.waitFor([&](const auto& r) {
        long failed = 0;
        for (const auto& unit : silent)
            failed += Records::count(r, unit->line.path(), RecordStatus::failed) > 0;
        return failed == kSilent;
    });
    for (const auto& run : runs)
        run->requestStop();
    for (const auto& run : runs)
        run->join();
    const std::size_t grown = sleepsByThread().size();
    ASSERT_GE(grown, threadsBefore + kSilent / 2) << "the pool did not grow";

    // Two seconds of the healthy units alone: 200 ticks among them.
    const auto before = sleepsByThread();
    std::this_thread::sleep_for(2s);
    const auto after = sleepsByThread();
    for (const auto& reader : readers)
        reader->requestStop();
    for (const auto& reader : readers)
        reader->join();
    int wokenAtHalfTheTicks = 0;
    for (const auto& [thread, sleeps] : after) {
        const auto was = before.find(thread);
        if (was != before.end() && sleeps - was->second >= 100)
            ++wokenAtHalfTheTicks;
    }
    // Not every free worker of the pool: at most those that read and the
    // one that waits for the next tick.
    EXPECT_LE(wokenAtHalfTheTicks, 4) << "of " << after.size() << " threads";
}

}  // namespace

// A program that forks after it read units: the workers of the parent's
// pool are not in the child, whose own supervisors must read all the same.
TEST(UnitSupervisor, AChildOfForkReadsUnitsOfItsOwn)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded fork that starts threads";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded fork that starts threads";
#endif
#endif
    // Whether a unit gives two readings (within the 30 s of waitFor).
    struct Reads {
        explicit Reads(const std::string& serial)
            : unit(serial), supervisor(unit.line.path(), every(20ms), records.sink())
        {
            supervisor.start(std::chrono::steady_clock::now());
        }
        bool twice()
        {
            const std::string port = unit.line.path();
            const auto seen =
                records.waitFor([&](const auto& r) { return Records::count(r, port, RecordStatus::ok) >= 2; });
            return Records::count(seen, port, RecordStatus::ok) >= 2;
        }
        Unit unit;
        Records records;
        opm::UnitSupervisor supervisor;
    };
    ASSERT_TRUE(Reads("PARENT1").twice());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Kept to the end: the child ends without a destructor of its own or
        // the parent's.
        Reads* reads = new Reads("CHILD2");
        std::_Exit(reads->twice() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
