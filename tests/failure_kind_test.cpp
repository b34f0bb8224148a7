// The kind of a failure, each from a real cause: a silent unit, a hang-up,
// junk, a port held elsewhere, a missing path, /dev/null, a model that could
// not be read, a file without permission. Every case runs through the class
// (PowerMonitor::failureKind()) and through the C functions
// (getFailureKind(), and getPortStatus()/getPortFailureKind() asked from
// another thread).
#include "opm/PowerMonitor.h"
#include "opm/opm.h"
#include "sim/SimUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

namespace {

using opm::CallStatus;
using opm::FailureKind;
using opm::PowerMonitor;
using opm::sim::Reply;
using opm::sim::SimUnit;

// What a case prepares: the port to open, and the unit behind it.
class KindFixture {
public:
    KindFixture() { unit.on("rdinfo", "Model : AB14 10XY\r\nSerialNumber : 12345678"); }
    ~KindFixture()
    {
        holder.reset();
        if (!file.empty())
            std::remove(file.c_str());
        if (!directory.empty())
            ::rmdir(directory.c_str());
    }

    // The unit's port, held open by another monitor.
    std::string heldPort()
    {
        holder = std::make_unique<PowerMonitor>(unit.path().c_str());
        EXPECT_TRUE(holder->isOpen());
        return unit.path();
    }

    // A file its owner may not open; empty for a user that permissions do
    // not bind (root).
    std::string unreadableFile()
    {
        if (geteuid() == 0)
            return "";
        std::string pattern = (std::filesystem::temp_directory_path() / "opm-kind-test-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return "";
        directory = pattern;
        file = directory + "/port";
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0);
        EXPECT_GE(fd, 0);
        ::close(fd);
        return file;
    }

    SimUnit unit;

private:
    std::unique_ptr<PowerMonitor> holder;
    std::string directory;
    std::string file;
};

struct KindCase {
    const char* name;
    // Prepares the unit and gives the port; "" skips the case.
    std::function<std::string(KindFixture&)> port;
    FailureKind atOpen;  // none: the open goes well
    // After the open: the call that fails, as a member and as a function
    // (true when it gave its failure value), and its kind. Null: no call.
    std::function<bool(PowerMonitor&)> member;
    std::function<bool(const char*)> function;
    FailureKind ofCall;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

const auto memberPower = [](PowerMonitor& m) { return m.getPower() == opm::kNoReading; };
const auto functionPower = [](const char* port) { return getPower(port) == OPM_NO_READING; };

const KindCase kCases[] = {
    {"SilentUnit",
     [](KindFixture& f) {
         f.unit.on("rdpwr", Reply::silent());
         return f.unit.path();
     },
     FailureKind::none, memberPower, functionPower, FailureKind::timeout},
    {"WriteAfterAHangUp",
     [](KindFixture& f) {
         f.unit.on("rdbatt", [&f](const std::string&) {
             f.unit.hangUp();
             return Reply::silent();
         });
         return f.unit.path();
     },
     FailureKind::none,
     [](PowerMonitor& m) { return m.getBatteryPower() == 0 && m.getPower() == opm::kNoReading; },
     [](const char* port) { return getBatteryPower(port) == 0 && getPower(port) == OPM_NO_READING; },
     FailureKind::portLost},
    {"HangUpDuringTheRead",
     [](KindFixture& f) {
         f.unit.on("rdpwr", [&f](const std::string&) {
             f.unit.hangUp();
             return Reply::silent();
         });
         return f.unit.path();
     },
     FailureKind::none, memberPower, functionPower, FailureKind::portLost},
    {"JunkWithoutTheEcho",
     [](KindFixture& f) {
         f.unit.on("rdpwr", Reply::raw(std::string("x#!") + opm::sim::kPrompt));
         return f.unit.path();
     },
     FailureKind::none, memberPower, functionPower, FailureKind::badReply},
    {"AnswerWithoutItsValue",
     [](KindFixture& f) {
         f.unit.on("rdpwr", "abc");
         return f.unit.path();
     },
     FailureKind::none, memberPower, functionPower, FailureKind::badReply},
    {"ReplyTooShort",
     [](KindFixture& f) {
         f.unit.on("rdpwr", Reply::raw(std::string("rdpwr\r") + opm::sim::kPrompt));
         return f.unit.path();
     },
     FailureKind::none, memberPower, functionPower, FailureKind::badReply},
    {"FloodWithoutAPrompt",
     [](KindFixture& f) {
         f.unit.onNth("rdpwr", 1, Reply::flood(1u << 20));
         return f.unit.path();
     },
     FailureKind::none, memberPower, functionPower, FailureKind::badReply},
    {"HeldByAnotherMonitor", [](KindFixture& f) { return f.heldPort(); }, FailureKind::portBusy, nullptr,
     nullptr, FailureKind::none},
    {"MissingPath", [](KindFixture&) { return std::string("/dev/opm-kind-no-such-port"); },
     FailureKind::noSuchPort, nullptr, nullptr, FailureKind::none},
    {"NotASerialDevice", [](KindFixture&) { return std::string("/dev/null"); }, FailureKind::notASerialPort,
     nullptr, nullptr, FailureKind::none},
    {"AFolder", [](KindFixture&) { return std::string("/tmp"); }, FailureKind::notASerialPort, nullptr, nullptr,
     FailureKind::none},
    {"WithoutPermission", [](KindFixture& f) { return f.unreadableFile(); }, FailureKind::noPermission, nullptr,
     nullptr, FailureKind::none},
    // The model query's answer names no model: the open is a bad reply, and
    // what needs the model later is "model unknown", with nothing sent.
    {"UnreadableModel",
     [](KindFixture& f) {
         f.unit.on("rdinfo", "Model : none");
         return f.unit.path();
     },
     FailureKind::badReply, [](PowerMonitor& m) { return !m.setWavelength(1550); },
     [](const char* port) { return setWavelength(port, 1550) == 0; }, FailureKind::modelUnknown},
};

enum class Face { member, function };

class FailureKindTest : public ::testing::TestWithParam<std::tuple<KindCase, Face>> {};

// The outcome of the last call on `port`, as another thread reads it.
std::tuple<int, int> portOutcomeFromAnotherThread(const char* port)
{
    std::tuple<int, int> outcome;
    std::thread([&] {
        // That thread's own outcome is its own: it made no call yet.
        EXPECT_EQ(getFailureKind(), OPM_FAILURE_NONE);
        outcome = {getPortStatus(port), getPortFailureKind(port)};
    }).join();
    return outcome;
}

std::tuple<int, int> failedWith(FailureKind kind)
{
    return {kind == FailureKind::none ? OPM_STATUS_OK : OPM_STATUS_FAILED, static_cast<int>(kind)};
}

TEST_P(FailureKindTest, ComesFromItsCause)
{
    const KindCase& c = std::get<0>(GetParam());
    KindFixture fixture;
    const std::string name = c.port(fixture);
    if (name.empty())
        GTEST_SKIP() << "permissions do not bind this user";
    const char* port = name.c_str();

    if (std::get<1>(GetParam()) == Face::member) {
        PowerMonitor monitor(port);
        EXPECT_EQ(PowerMonitor::failureKind(), c.atOpen);
        EXPECT_EQ(PowerMonitor::callStatus(), c.atOpen == FailureKind::none ? CallStatus::ok : CallStatus::failed);
        if (c.member) {
            fixture.unit.clearReceived();
            EXPECT_TRUE(c.member(monitor));
            EXPECT_EQ(PowerMonitor::callStatus(), CallStatus::failed);
            EXPECT_EQ(PowerMonitor::failureKind(), c.ofCall) << monitor.getLastError();
            if (c.ofCall == FailureKind::modelUnknown)
                EXPECT_EQ(fixture.unit.received(), "");
            // A call that goes well clears the kind.
            EXPECT_FALSE(monitor.supportsWavelength(1234));
            EXPECT_EQ(PowerMonitor::failureKind(),
                      c.ofCall == FailureKind::modelUnknown ? FailureKind::modelUnknown : FailureKind::none);
        }
        return;
    }

    ASSERT_EQ(openMonitor(port), 1);
    EXPECT_EQ(getFailureKind(), static_cast<int>(c.atOpen));
    EXPECT_EQ(portOutcomeFromAnotherThread(port), failedWith(c.atOpen));
    if (c.function) {
        fixture.unit.clearReceived();
        EXPECT_TRUE(c.function(port));
        EXPECT_EQ(getCallStatus(), OPM_STATUS_FAILED);
        EXPECT_EQ(getFailureKind(), static_cast<int>(c.ofCall));
        if (c.ofCall == FailureKind::modelUnknown)
            EXPECT_EQ(fixture.unit.received(), "");
        // Reading the state of the port leaves the port's outcome as it was.
        char text[256];
        EXPECT_GT(getLastError(port, text, sizeof text), 20);
        isOpen(port);
        EXPECT_EQ(portOutcomeFromAnotherThread(port), failedWith(c.ofCall)) << text;
    }
    EXPECT_EQ(closeMonitor(port), 1);
    EXPECT_EQ(portOutcomeFromAnotherThread(port), std::make_tuple(OPM_STATUS_NO_MONITOR, OPM_FAILURE_NONE));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailureKindTest, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(Face::member, Face::function)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == Face::member ? "Class" : "Functions");
    });

// Calls that do not fail have no kind, also a refusal and a port without
// monitor.
TEST(FailureKind, NoneWithoutAFailure)
{
    SimUnit unit;
    unit.on("rdinfo", "Model : AB14 10XY\r\nSerialNumber : 12345678");
    unit.on("rdpwr", Reply::silent());
    const char* port = unit.path().c_str();
    ASSERT_EQ(openMonitor(port), 1);
    EXPECT_EQ(getPower(port), OPM_NO_READING);
    ASSERT_EQ(getFailureKind(), OPM_FAILURE_TIMEOUT);
    EXPECT_EQ(setWavelength(port, 1310), 0);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_REFUSED);
    EXPECT_EQ(getFailureKind(), OPM_FAILURE_NONE);
    EXPECT_EQ(getPortStatus(port), OPM_STATUS_REFUSED);
    EXPECT_EQ(getPortFailureKind(port), OPM_FAILURE_NONE);
    EXPECT_EQ(getPower("/dev/opm-kind-unregistered"), OPM_NO_READING);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_NO_MONITOR);
    EXPECT_EQ(getFailureKind(), OPM_FAILURE_NONE);
    // The status calls change nothing, not even the thread's outcome.
    EXPECT_EQ(getPortStatus(port), OPM_STATUS_REFUSED);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_NO_MONITOR);
    EXPECT_EQ(closeMonitor(port), 1);
}

}  // namespace
