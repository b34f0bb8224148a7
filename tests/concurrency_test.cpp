// Several units driven from several threads at once, and one unit from
// several threads: calls on one unit are serialised by its lock, different
// units run in parallel, text results are per thread, and the port-keyed
// functions' registry may change beside reads of other ports. Nothing may
// hang, crash, or hand one unit's answer to another's caller. The
// ThreadSanitizer build runs these.
#include "opm/PowerMonitor.h"
#include "opm/opm.h"
#include "monitor/TurnLock.h"
#include "sim/SimUnit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using opm::PowerMonitor;
using opm::sim::Reply;
using opm::sim::SimUnit;

constexpr int kUnits = 4;

// Unit i is "AB14 " + i + "0XY" (floor -50 dBm, polarization, 1550): each
// answers with numbers of its own.
std::string modelOf(int i) { return "AB14 " + std::to_string(i) + "0XY"; }
int countOf(int i) { return -400 * (i + 1); }  // -10.0, -20.0, ... dBm
int batteryOf(int i) { return 50 + i; }

class Units : public ::testing::Test {
protected:
    Units()
    {
        for (int i = 0; i < kUnits; ++i) {
            units.push_back(std::make_unique<SimUnit>());
            SimUnit& unit = *units.back();
            unit.on("rdinfo", "Model : " + modelOf(i) + "\r\nSerialNumber : S" + std::to_string(i));
            unit.on("rdpwr", std::to_string(countOf(i)));
            unit.on("rdbatt", "x" + std::to_string(batteryOf(i)));
            unit.on("rdlambda", "1550");
            unit.on("rdrate", "s");
        }
    }

    // One monitor per unit, made one after the other: the constructor reads
    // the model into the shared text buffer.
    void connect()
    {
        for (auto& unit : units)
            monitors.push_back(std::make_unique<PowerMonitor>(unit->path().c_str()));
    }

    // Runs `work(i)` for every unit on a thread of its own; the number of
    // wrong results of each.
    template <class Work>
    std::vector<int> inParallel(Work work)
    {
        std::vector<int> wrong(units.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < units.size(); ++i)
            threads.emplace_back([&, i] { wrong[i] = work(static_cast<int>(i)); });
        for (auto& thread : threads)
            thread.join();
        return wrong;
    }

    std::vector<std::unique_ptr<SimUnit>> units;
    std::vector<std::unique_ptr<PowerMonitor>> monitors;
};

TEST_F(Units, NumericMembersOfDifferentUnitsRunInParallel)
{
    connect();
    const std::vector<int> wrong = inParallel([&](int i) {
        PowerMonitor& monitor = *monitors[i];
        int errors = 0;
        for (int round = 0; round < 300; ++round) {
            errors += monitor.getPower() != countOf(i) / 40.0;
            errors += monitor.getBatteryPower() != batteryOf(i);
            errors += monitor.getWavelength() != 1550;
            errors += !monitor.setWavelength(1550);
            errors += monitor.getSampleRate() != 's';
            errors += !monitor.setSampleRate('f');
            errors += !monitor.hasPolarization() || monitor.powerFloorDbm() != -50.0;
        }
        return errors;
    });
    EXPECT_THAT(wrong, ::testing::Each(0));
    for (auto& monitor : monitors)
        EXPECT_STREQ(monitor->getLastError(), "");
}

TEST_F(Units, FailuresOnOneUnitLeaveTheOthersAlone)
{
    // Unit 0 stops answering, unit 1 goes away, the others keep working.
    units[0]->onNth("rdpwr", 2, Reply::silent());
    units[1]->onNth("rdpwr", 3, [&](const std::string&) {
        units[1]->hangUp();
        return Reply::silent();
    });
    connect();
    const std::vector<int> wrong = inParallel([&](int i) {
        PowerMonitor& monitor = *monitors[i];
        int errors = 0;
        for (int round = 1; round <= 200; ++round) {
            const double power = monitor.getPower();
            const bool gone = (i == 0 && round == 2) || (i == 1 && round >= 3);
            errors += power != (gone ? 100.0 : countOf(i) / 40.0);
        }
        return errors;
    });
    EXPECT_THAT(wrong, ::testing::Each(0));
    EXPECT_THAT(monitors[0]->getLastError(), EndsWith("Timeout expired"));
    EXPECT_THAT(monitors[1]->getLastError(), EndsWith("write: Input/output error"));
    EXPECT_STREQ(monitors[2]->getLastError(), "");
}

TEST_F(Units, TextResultsAndPortKeyedCallsNeedNoLockOfTheCaller)
{
    connect();
    const std::vector<int> wrong = inParallel([&](int i) {
        PowerMonitor& monitor = *monitors[i];
        const std::string port = units[i]->path() + "-flat";
        int errors = 0;
        for (int round = 0; round < 100; ++round) {
            errors += std::string(monitor.getModel()) != modelOf(i);
            errors += std::string(monitor.getSerial()) != "S" + std::to_string(i);
            // A name without a device: registered, port closed.
            errors += openMonitor(port.c_str()) != 1;
            errors += isOpen(port.c_str()) != 0;
            errors += closeMonitor(port.c_str()) != 1;
        }
        return errors;
    });
    EXPECT_THAT(wrong, ::testing::Each(0));
}

// ---- Calls that overlap in time ----------------------------------------------

constexpr int kManyUnits = 8;

std::string serialOf(int i) { return "SN" + std::to_string(1000 + i); }
int rawOf(int i) { return -100 * (i + 1); }  // -2.5, -5.0, ... dBm, above the floor

// `count` units, unit i with a model, serial number and power of its own.
std::vector<std::unique_ptr<SimUnit>> makeUnits(int count)
{
    std::vector<std::unique_ptr<SimUnit>> made;
    for (int i = 0; i < count; ++i) {
        made.push_back(std::make_unique<SimUnit>());
        made.back()->on("rdinfo", "Model : " + modelOf(i % 10) + "\r\nSerialNumber : " + serialOf(i));
        made.back()->on("rdpwr", std::to_string(rawOf(i)));
        made.back()->on("rdlambda", "1550");
    }
    return made;
}

// Runs `work(i)` on `count` threads at once (released together); the
// number of wrong results of each.
template <class Work>
std::vector<int> onThreads(int count, Work work)
{
    std::vector<int> wrong(count);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < count)
                std::this_thread::yield();
            wrong[i] = work(i);
        });
    for (auto& thread : threads)
        thread.join();
    return wrong;
}

TEST(Overlapping, EightUnitsFromEightThreadsKeepTheirOwnResults)
{
    // Even units through the class, odd ones through the port-keyed
    // functions; power and serial number in turns.
    auto units = makeUnits(kManyUnits);
    std::vector<std::unique_ptr<PowerMonitor>> monitors(kManyUnits);
    for (int i = 0; i < kManyUnits; ++i) {
        if (i % 2 == 0)
            monitors[i] = std::make_unique<PowerMonitor>(units[i]->path().c_str());
        else
            ASSERT_EQ(openMonitor(units[i]->path().c_str()), 1);
    }
    const std::vector<int> wrong = onThreads(kManyUnits, [&](int i) {
        const char* port = units[i]->path().c_str();
        int errors = 0;
        for (int round = 0; round < 200; ++round) {
            if (i % 2 == 0) {
                PowerMonitor& monitor = *monitors[i];
                errors += monitor.getPower() != rawOf(i) / 40.0;
                errors += PowerMonitor::callStatus() != opm::CallStatus::ok;
                const char* serial = monitor.getSerial();
                errors += serial != serialOf(i);
                // Still this thread's text after the other threads' calls.
                std::this_thread::yield();
                errors += serial != serialOf(i);
            } else {
                errors += getPower(port) != rawOf(i) / 40.0;
                errors += getCallStatus() != OPM_STATUS_OK;
                char serial[32] = {};
                errors += getSerial(port, serial, sizeof serial) != static_cast<int>(serialOf(i).size());
                errors += serial != serialOf(i);
            }
        }
        return errors;
    });
    EXPECT_THAT(wrong, ::testing::Each(0));
    for (int i = 0; i < kManyUnits; ++i) {
        // Every line arrived whole: 1 model query and 400 commands each.
        EXPECT_EQ(units[i]->lines(), 401u) << "unit " << i;
        if (i % 2 == 1)
            EXPECT_EQ(closeMonitor(units[i]->path().c_str()), 1);
    }
}

TEST(Overlapping, OneUnitFromFourThreadsTakesTurns)
{
    // Each thread holds a copy of its own; the copies share the unit and
    // its lock. One further thread uses the port-keyed functions on a
    // second unit's monitor, alongside.
    auto units = makeUnits(2);
    const PowerMonitor original(units[0]->path().c_str());
    const char* flatPort = units[1]->path().c_str();
    ASSERT_EQ(openMonitor(flatPort), 1);
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    const std::vector<int> wrong = onThreads(kThreads + 1, [&](int i) {
        int errors = 0;
        if (i == kThreads) {
            for (int round = 0; round < kRounds; ++round)
                errors += getPower(flatPort) != rawOf(1) / 40.0;
            return errors;
        }
        PowerMonitor monitor(original);
        for (int round = 0; round < kRounds; ++round) {
            errors += monitor.getPower() != rawOf(0) / 40.0;
            errors += std::string(monitor.getSerial()) != serialOf(0);
            errors += monitor.getWavelength() != 1550;
            errors += std::string(monitor.getLastError()) != "";
        }
        return errors;
    });
    EXPECT_THAT(wrong, ::testing::Each(0));
    EXPECT_EQ(units[0]->lines(), 1u + kThreads * kRounds * 3);
    EXPECT_EQ(closeMonitor(flatPort), 1);
}

TEST(Overlapping, OpenAndCloseBesideReadsOfAnotherPort)
{
    auto units = makeUnits(2);
    const char* cycled = units[0]->path().c_str();
    const char* steady = units[1]->path().c_str();
    ASSERT_EQ(openMonitor(steady), 1);
    std::atomic<bool> cycling{true};
    const std::vector<int> wrong = onThreads(4, [&](int i) {
        int errors = 0;
        if (i == 0) {
            for (int cycle = 0; cycle < 100; ++cycle) {
                errors += openMonitor(cycled) != 1;
                errors += getPower(cycled) != rawOf(0) / 40.0;
                errors += closeMonitor(cycled) != 1;
            }
            cycling = false;
        } else if (i == 1) {
            // Calls on the cycled port: its reading, or no monitor at all;
            // a call that found the monitor just as it went fails cleanly.
            while (cycling) {
                const double power = getPower(cycled);
                const int status = getCallStatus();
                errors += status == OPM_STATUS_OK ? power != rawOf(0) / 40.0
                                                  : power != OPM_NO_READING || status == OPM_STATUS_REFUSED;
            }
        } else {
            while (cycling)
                errors += getPower(steady) != rawOf(1) / 40.0 || getCallStatus() != OPM_STATUS_OK;
        }
        return errors;
    });
    EXPECT_THAT(wrong, ::testing::Each(0));
    EXPECT_EQ(closeMonitor(steady), 1);
    EXPECT_EQ(closeMonitor(cycled), 0);
}

TEST(Overlapping, CloseMonitorWaitsForTheCallUnderWay)
{
    auto units = makeUnits(1);
    units[0]->on("rdpwr", Reply::delayed(300ms, Reply::standard("rdpwr\r\n", std::to_string(rawOf(0)))));
    const char* port = units[0]->path().c_str();
    ASSERT_EQ(openMonitor(port), 1);
    double power = 0;
    int status = -1;
    std::thread reader([&] {
        power = getPower(port);
        status = getCallStatus();
    });
    // The reading is under way once its line has arrived; its answer comes
    // 300 ms later. A close that did not wait would end it as a failure.
    ASSERT_TRUE(units[0]->waitLines(2, 2000ms));
    EXPECT_EQ(closeMonitor(port), 1);
    reader.join();
    EXPECT_EQ(power, rawOf(0) / 40.0);
    EXPECT_EQ(status, OPM_STATUS_OK);
    EXPECT_EQ(isOpen(port), 0);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_NO_MONITOR);
}

// ---- Nothing waits behind another unit, or behind an exchange it needs not ----

using Clock = std::chrono::steady_clock;

// How long `call` took.
template <class Call>
Clock::duration timed(Call call)
{
    const auto start = Clock::now();
    call();
    return Clock::now() - start;
}

TEST(Overlapping, OpensAndClosesOfAHealthyUnitDoNotWaitForASilentOne)
{
    // Four threads open, read and close a unit that answers nothing: every
    // open waits out the model query, every reading its time-out, and each
    // close the reading under way. Beside them, a healthy unit is opened,
    // read and closed again and again, each call quick.
    SimUnit silent;
    silent.onAny(Reply::silent());
    auto healthy = makeUnits(1);
    const char* silentPort = silent.path().c_str();
    const char* healthyPort = healthy[0]->path().c_str();
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 4; ++i)
        busy.emplace_back([&] {
            while (!stop) {
                openMonitor(silentPort);
                getPower(silentPort);
                closeMonitor(silentPort);
            }
        });

    // From the first model query on, until the silent unit has seen a model
    // query and two readings more (each at least one time-out later).
    ASSERT_TRUE(silent.waitLines(1, 5000ms));
    Clock::duration longest{};
    int rounds = 0;
    int errors = 0;
    while (silent.lines() < 4 && rounds < 100000) {
        longest = std::max(longest, timed([&] { errors += openMonitor(healthyPort) != 1; }));
        longest = std::max(longest, timed([&] { errors += getPower(healthyPort) != rawOf(0) / 40.0; }));
        longest = std::max(longest, timed([&] { errors += closeMonitor(healthyPort) != 1; }));
        ++rounds;
    }
    stop = true;
    for (auto& thread : busy)
        thread.join();
    EXPECT_EQ(errors, 0);
    EXPECT_GT(rounds, 0);
    EXPECT_LT(longest, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                              << " ms, over " << rounds << " rounds";
    EXPECT_EQ(closeMonitor(silentPort), 0);
}

TEST(Overlapping, TwoOpensOfOneNameGiveOneMonitor)
{
    // The unit answers its model query late, so both opens overlap it.
    auto units = makeUnits(1);
    units[0]->on("rdinfo", Reply::delayed(300ms, Reply::standard("rdinfo\r\n", "Model : AB14 00XY\r\nSerialNumber : 1")));
    const char* port = units[0]->path().c_str();
    const std::vector<int> wrong = onThreads(2, [&](int) {
        return (openMonitor(port) != 1) + (getCallStatus() != OPM_STATUS_OK);
    });
    EXPECT_THAT(wrong, ::testing::Each(0));
    EXPECT_EQ(units[0]->lines(), 1u);  // one model query: one monitor
    EXPECT_EQ(isOpen(port), 1);
    EXPECT_EQ(closeMonitor(port), 1);
    EXPECT_EQ(closeMonitor(port), 0);
}

// What must answer at once while another thread's exchange on the same unit
// runs into its time-out: calls that send nothing.
struct QuickCall {
    const char* name;
    std::function<bool(const char* port)> call;  // true when right
};

TEST(Overlapping, CallsThatSendNothingDoNotWaitForTheUnit)
{
    // One unit through the port-keyed functions, one through the class;
    // both models have 1550 only and no polarization.
    auto units = makeUnits(2);
    units[0]->on("rdinfo", "Model : AB1C 00XY\r\nSerialNumber : 1");
    units[1]->on("rdinfo", "Model : AB1C 00XY\r\nSerialNumber : 2");
    for (auto& unit : units)
        unit->on("rdpwr", Reply::silent());
    const char* port = units[0]->path().c_str();
    ASSERT_EQ(openMonitor(port), 1);
    PowerMonitor monitor(units[1]->path().c_str());
    ASSERT_TRUE(monitor.isOpen());

    const QuickCall functions[] = {
        {"isOpen", [](const char* p) { return isOpen(p) == 1; }},
        {"getLastError", [](const char* p) { char text[64]; return getLastError(p, text, sizeof text) == 0; }},
        {"setWavelength", [](const char* p) { return setWavelength(p, 1310) == 0 && getCallStatus() == OPM_STATUS_REFUSED; }},
        {"setSampleRate", [](const char* p) { return setSampleRate(p, 'x') == 0 && getCallStatus() == OPM_STATUS_REFUSED; }},
        {"setMode", [](const char* p) { return setMode(p, 'A') == 0 && getCallStatus() == OPM_STATUS_REFUSED; }},
        {"setPolarization", [](const char* p) { return setPolarization(p, 1) == 0 && getCallStatus() == OPM_STATUS_REFUSED; }},
        {"getPolarization", [](const char* p) { return getPolarization(p) == 0 && getCallStatus() == OPM_STATUS_REFUSED; }},
        {"getSupportedWavelengths", [](const char* p) { int nm[5]; return getSupportedWavelengths(p, nm, 5) == 1; }},
        {"getPortStatus", [](const char* p) { return getPortStatus(p) == OPM_STATUS_OK; }},  // getSupportedWavelengths
        {"getPortFailureKind", [](const char* p) { return getPortFailureKind(p) == OPM_FAILURE_NONE; }},
    };
    const std::function<bool(PowerMonitor&)> members[] = {
        [](PowerMonitor& m) { return m.isOpen(); },
        [](PowerMonitor& m) { return std::string(m.getLastError()).empty(); },
        [](PowerMonitor& m) { return !m.setWavelength(1310); },
        [](PowerMonitor& m) { return !m.setSampleRate('x'); },
        [](PowerMonitor& m) { return !m.setMode("ABS"); },
        [](PowerMonitor& m) { return !m.setPolarization("p1"); },
        [](PowerMonitor& m) { return std::string(m.getPolarization()) == "error"; },
        [](PowerMonitor& m) { return m.supportsWavelength(1550) && !m.hasPolarization(); },
        [](PowerMonitor& m) { return m.supportedWavelengths().size() == 1 && m.powerFloorDbm() == -50.0; },
    };

    std::atomic<int> ended{0};
    std::thread flatReader([&] {
        getPower(port);
        ++ended;
    });
    std::thread memberReader([&] {
        monitor.getPower();
        ++ended;
    });
    // Both readings are under way once their lines have arrived; each then
    // waits out its 2 seconds.
    ASSERT_TRUE(units[0]->waitLines(2, 5000ms));
    ASSERT_TRUE(units[1]->waitLines(2, 5000ms));
    for (const QuickCall& c : functions) {
        bool right = false;
        const auto took = timed([&] { right = c.call(port); });
        EXPECT_LT(took, 100ms) << c.name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_TRUE(right) << c.name;
    }
    for (std::size_t i = 0; i < std::size(members); ++i) {
        bool right = false;
        const auto took = timed([&] { right = members[i](monitor); });
        EXPECT_LT(took, 100ms) << "member " << i << ": "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_TRUE(right) << "member " << i;
    }
    // The readings were still under way all that time.
    EXPECT_EQ(ended.load(), 0);
    flatReader.join();
    memberReader.join();
    EXPECT_EQ(getPortFailureKind(port), OPM_FAILURE_TIMEOUT);
    EXPECT_EQ(closeMonitor(port), 1);
}

// A call that waits for its turn behind an exchange that times out sends
// nothing into the silent unit: it fails at once with a time-out that says
// why. Calls behind a unit that answers, however slowly, keep their turn.
TEST(Turns, CallQueuedBehindATimeOutFailsAtOnceWithoutSending)
{
    SimUnit unit;
    unit.on("rdinfo", "Model : AB1C 10XY\r\nSerialNumber : 1");
    unit.on("rdpwr", Reply::silent());
    PowerMonitor first(unit.path().c_str());
    ASSERT_TRUE(first.isOpen());
    unit.clearReceived();

    std::thread timingOut([&] {
        PowerMonitor monitor(first);
        EXPECT_EQ(monitor.getPower(), opm::kNoReading);
        EXPECT_EQ(PowerMonitor::failureKind(), opm::FailureKind::timeout);
    });
    // The first call's line is out: the second waits for its turn.
    ASSERT_TRUE(unit.waitReceived(7, 10s));
    PowerMonitor queued(first);
    EXPECT_EQ(queued.getWavelength(), 0);
    EXPECT_EQ(PowerMonitor::failureKind(), opm::FailureKind::timeout);
    EXPECT_THAT(queued.getLastError(),
                EndsWith(" not sent: the unit did not answer the call before it (Timeout expired)"));
    timingOut.join();
    EXPECT_EQ(unit.received(), "rdpwr\r\n");

    // The next call sends its line again.
    unit.on("rdlambda", "1550");
    EXPECT_EQ(queued.getWavelength(), 1550);
}

TEST(Turns, CallsBehindASlowUnitThatAnswersKeepTheirTurn)
{
    SimUnit unit;
    unit.on("rdinfo", "Model : AB1C 10XY\r\nSerialNumber : 1");
    unit.on("rdpwr", [](const std::string& line) { return Reply::delayed(500ms, Reply::standard(line, "-1234")); });
    PowerMonitor first(unit.path().c_str());
    ASSERT_TRUE(first.isOpen());
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            PowerMonitor monitor(first);
            wrong += monitor.getPower() != -30.85;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}

TEST(TurnLock, ServesCallersInTheOrderTheyCame)
{
    // Each waiter is started once the one before it is queued, so the order
    // they came in is known; the release hands the lock down that order.
    opm::TurnLock lock;
    lock.lock();
    constexpr int kWaiters = 5;
    std::vector<int> served;
    std::mutex servedLock;
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            const std::lock_guard<opm::TurnLock> hold(lock);
            const std::lock_guard<std::mutex> record(servedLock);
            served.push_back(i);
        });
        while (lock.queued() < static_cast<std::uint64_t>(i) + 2)
            std::this_thread::yield();
    }
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    for (auto& thread : waiters)
        thread.join();
    EXPECT_THAT(served, ::testing::ElementsAre(0, 1, 2, 3, 4));
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
    EXPECT_EQ(lock.queued(), 0u);
}

}  // namespace
