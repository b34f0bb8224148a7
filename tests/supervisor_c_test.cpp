// The supervisor's C face (opm.h, "A unit in a long run"), pulled from C
// (supervisor_c_face.c) against stateful simulated units on real
// pseudo-terminals: a hang-up at interval 0, another unit on the port, a
// silent unit beside a healthy one, a port that opens with a silent unit
// behind it; no thread left once the runs are freed. Under ThreadSanitizer
// too.
#include "supervisor_c_face.h"

#include "sim/ModelServer.h"
#include "sim/SimUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Unit {
    explicit Unit(const std::string& serial, opm::sim::Faults faults = {})
        : server(line, opm::sim::ModelUnit(state(serial), opm::sim::PowerSource::constant(-20.0)), std::move(faults),
                 opm::sim::LineTiming{})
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

OpmRunOptions every(double seconds)
{
    OpmRunOptions o{};
    o.interval = seconds;
    o.average = 1;
    o.keepGoing = 1;
    return o;
}

using Until = std::function<bool(const std::vector<OpmRow>&)>;

// The rows of a run until `done` holds for them (at most 2000 rows).
std::vector<OpmRow> pull(const std::string& port, const OpmRunOptions& options, Until done)
{
    struct Context {
        Until done;
    } context{std::move(done)};
    std::vector<OpmRow> rows(2000);
    const int n = pullRows(
        port.c_str(), &options, rows.data(), static_cast<int>(rows.size()),
        [](const OpmRow* taken, int count, void* c) -> int {
            return !static_cast<Context*>(c)->done(std::vector<OpmRow>(taken, taken + count));
        },
        &context);
    rows.resize(n < 0 ? 0 : n);
    return rows;
}

long count(const std::vector<OpmRow>& rows, int status)
{
    long n = 0;
    for (const OpmRow& r : rows)
        n += r.status == status;
    return n;
}

std::string folderFor(const char* what)
{
    const auto folder = std::filesystem::temp_directory_path() /
                        (std::string("opm-c-face-") + what + "-" +
                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder);
    return folder.string();
}

TEST(SupervisorCFace, AHangUpAtIntervalZeroGivesAnAbsentRowASecond)
{
    // Read through a link that goes with the unit: the attempts to reopen
    // must not meet a pseudo-terminal that another test has been given
    // under the same number meanwhile.
    auto unit = std::make_unique<Unit>("GONE1");
    const std::string port = folderFor("hang-up") + "/port";
    std::filesystem::create_symlink(unit->line.path(), port);
    int hungUp = 0;
    const auto rows = pull(port, every(0), [&](const std::vector<OpmRow>& r) {
        if (!hungUp && count(r, OPM_ROW_OK) >= 3) {
            hungUp = 1;
            std::filesystem::remove(port);
            unit->line.hangUp();
        }
        return count(r, OPM_ROW_ABSENT) >= 3;
    });
    ASSERT_EQ(count(rows, OPM_ROW_ABSENT), 3);
    std::vector<OpmRow> absent;
    for (const OpmRow& r : rows)
        if (r.status == OPM_ROW_ABSENT)
            absent.push_back(r);
    for (std::size_t i = 1; i < absent.size(); ++i)
        EXPECT_GE(absent[i].timeMs - absent[i - 1].timeMs, 900) << i;  // not back to back
    // The first absent row says why the port went.
    EXPECT_EQ(absent.front().kind, OPM_FAILURE_PORT_LOST);
    EXPECT_STRNE(absent.front().message, "");
    // Before the first absent row, the hang-up shows as a failed reading or
    // two, the last of which loses the port.
    const auto firstAbsent = std::find_if(rows.begin(), rows.end(), [](const OpmRow& r) { return r.status == OPM_ROW_ABSENT; });
    const std::vector<OpmRow> before(rows.begin(), firstAbsent);
    const long failed = count(before, OPM_ROW_FAILED);
    EXPECT_GE(failed, 1);
    EXPECT_LE(failed, 2);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back().status, OPM_ROW_FAILED);
    EXPECT_EQ(before.back().kind, OPM_FAILURE_PORT_LOST);
}

TEST(SupervisorCFace, AnotherUnitIsRefusedWithTheSerialNumberItNamed)
{
    Unit other("OTHER9");
    OpmRunOptions options = every(0.05);
    options.expectSerial = "MEANT1";
    const auto rows = pull(other.line.path(), options,
                           [](const std::vector<OpmRow>& r) { return count(r, OPM_ROW_ABSENT) >= 2; });
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0].status, OPM_ROW_FAILED);
    EXPECT_EQ(rows[0].kind, OPM_FAILURE_OTHER);
    EXPECT_EQ(rows[0].opening, 1);
    EXPECT_STREQ(rows[0].serial, "OTHER9");
    EXPECT_STREQ(rows[0].message, "serial number OTHER9, expected MEANT1: not read");
    EXPECT_EQ(count(rows, OPM_ROW_OK), 0);
    EXPECT_EQ(count(rows, OPM_ROW_FAILED), 1);
}

TEST(SupervisorCFace, ASilentUnitBesideAHealthyOneCostsItNothing)
{
    opm::sim::Faults mute;
    mute.silent = {"rdpwr"};
    Unit healthy("GOOD1"), silent("MUTE2", mute);
    std::vector<OpmRow> muted;
    std::thread other([&] {
        muted = pull(silent.line.path(), every(0.05),
                     [](const std::vector<OpmRow>& r) { return count(r, OPM_ROW_FAILED) >= 2; });
    });
    std::vector<OpmRow> good = pull(healthy.line.path(), every(0.05),
                                    [](const std::vector<OpmRow>& r) { return count(r, OPM_ROW_OK) >= 20; });
    other.join();
    EXPECT_EQ(count(good, OPM_ROW_OK), static_cast<long>(good.size()));
    for (const OpmRow& r : good)
        EXPECT_EQ(r.value, -20.0);
    ASSERT_EQ(count(muted, OPM_ROW_FAILED), 2);
    for (const OpmRow& r : muted) {
        EXPECT_EQ(r.kind, OPM_FAILURE_TIMEOUT);
        EXPECT_STREQ(r.message, "Timeout expired");
    }
}

TEST(SupervisorCFace, APortThatOpensOnASilentUnitGivesAnAbsentRowPerInterval)
{
    const std::string folder = folderFor("silent");
    const std::string link = folder + "/unit";
    auto first = std::make_unique<Unit>("FIRST1");
    std::filesystem::create_symlink(first->line.path(), link);
    opm::sim::SimUnit silent;
    silent.setResponder([](const std::string&) { return opm::sim::Reply::silent(); });
    bool moved = false;
    const auto rows = pull(link, every(0.1), [&](const std::vector<OpmRow>& r) {
        if (!moved && count(r, OPM_ROW_OK) >= 2) {
            moved = true;
            std::filesystem::remove(link);
            std::filesystem::create_symlink(silent.path(), link);
            first->line.hangUp();
        }
        // Past two attempts of 2 s each.
        long timeouts = 0;
        for (const OpmRow& row : r)
            timeouts += row.status == OPM_ROW_ABSENT && row.kind == OPM_FAILURE_TIMEOUT;
        return timeouts >= 20;
    });
    std::filesystem::remove_all(folder);
    // 20 rows of that kind alone: the rows came while attempts waited.
    EXPECT_GE(count(rows, OPM_ROW_ABSENT), 20);
    EXPECT_EQ(count(rows, OPM_ROW_RECONNECTED), 0);
}

std::size_t threadsOfThisProcess()
{
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Once every run is freed, no thread of the library is left, so that a host
// may unload it (as LabVIEW unloads a DLL when its last VI closes); a new
// run afterwards reads as the first did.
TEST(SupervisorCFace, FreeingTheLastRunLeavesNoThreadBehind)
{
    Unit a("LEFT1"), b("LEFT2"), c("LEFT3");
    const std::size_t before = threadsOfThisProcess();
    for (int round = 0; round < 2; ++round) {
        std::vector<OpmRow> rows[3];
        std::vector<std::thread> pullers;
        const std::string ports[3] = {a.line.path(), b.line.path(), c.line.path()};
        for (int i = 0; i < 3; ++i)
            pullers.emplace_back([&, i] {
                rows[i] = pull(ports[i], every(0.05),
                               [](const std::vector<OpmRow>& r) { return count(r, OPM_ROW_OK) >= 5; });
            });
        for (std::thread& puller : pullers)
            puller.join();
        for (const auto& taken : rows)
            EXPECT_EQ(count(taken, OPM_ROW_OK), 5) << "round " << round;
        EXPECT_EQ(threadsOfThisProcess(), before) << "round " << round;
    }
}

TEST(SupervisorCFace, WrongOptionsAreRefused)
{
    OpmRunOptions bad = every(-1);
    EXPECT_EQ(startSupervisor("/dev/null-not-there", &bad), nullptr);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_REFUSED);
    OpmRunOptions none = every(1);
    none.average = 0;
    EXPECT_EQ(startSupervisor("/dev/null-not-there", &none), nullptr);
    EXPECT_EQ(startSupervisor(nullptr, nullptr), nullptr);
    EXPECT_EQ(startSupervisor(std::filesystem::temp_directory_path().c_str(), nullptr), nullptr);  // a directory
    OpmRow row;
    EXPECT_EQ(nextSupervisorRow(nullptr, &row, 0), -1);
    stopSupervisor(nullptr);
    freeSupervisor(nullptr);
}

}  // namespace
