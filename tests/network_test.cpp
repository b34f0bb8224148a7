// Network ports: the names, the telnet side of RFC 2217 as a table, and the
// library against real peers on 127.0.0.1: Debian's ser2net in front of a
// simulated unit (both accepters, raw and RFC 2217), a port where nothing
// listens, a name that does not resolve, a server that accepts and never
// answers, and scripted RFC 2217 servers that leave options unanswered.
#include "link/PortName.h"
#include "link/Rfc2217.h"
#include "link/SerialLink.h"
#include "opm/PowerMonitor.h"
#include "sim/SimUnit.h"
#include "tests/ser2net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using opm::CallStatus;
using opm::FailureKind;
using opm::NetworkAddress;
using opm::PowerMonitor;
using opm::sim::Reply;
using opm::sim::SimUnit;
using opm_test::Listener;
using opm_test::Ser2net;

// ---- Port names ----

struct NameCase {
    const char* name;
    bool network;  // parses as a network address
    NetworkAddress::Protocol protocol;
    const char* host;
    const char* service;
};

TEST(PortName, TellsNetworkAddressesFromPathsAndBadUrls)
{
    using P = NetworkAddress::Protocol;
    const NameCase cases[] = {
        {"rfc2217://127.0.0.1:2217", true, P::rfc2217, "127.0.0.1", "2217"},
        {"socket://rack7.lab:4001", true, P::raw, "rack7.lab", "4001"},
        {"socket://[::1]:65535", true, P::raw, "::1", "65535"},
        {"rfc2217://host:0", false, P::raw, "", ""},
        {"rfc2217://host:65536", false, P::raw, "", ""},
        {"rfc2217://host", false, P::raw, "", ""},
        {"rfc2217://:4000", false, P::raw, "", ""},
        {"rfc2217://host:40a", false, P::raw, "", ""},
        {"rfc2217://user:secret@host:4000", false, P::raw, "", ""},
        {"socket://host:4000/path", false, P::raw, "", ""},
        {"socket://host:4000?logging=debug", false, P::raw, "", ""},
        {"socket://[::1:4000", false, P::raw, "", ""},
        {"http://host:80", false, P::raw, "", ""},
        {"/dev/ttyUSB0", false, P::raw, "", ""},
        {"COM3", false, P::raw, "", ""},
    };
    for (const NameCase& c : cases) {
        const auto address = opm::parseNetworkPortName(c.name);
        ASSERT_EQ(address.has_value(), c.network) << c.name;
        if (!address)
            continue;
        EXPECT_EQ(address->protocol, c.protocol) << c.name;
        EXPECT_EQ(address->host, c.host) << c.name;
        EXPECT_EQ(address->service, c.service) << c.name;
    }
    EXPECT_TRUE(opm::looksLikeUrl("http://host:80"));
    EXPECT_FALSE(opm::looksLikeUrl("/dev/ttyUSB0"));
}

// ---- The telnet side, without I/O ----

const std::string IAC = "\xFF";

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

// Decodes `wire` in the pieces given, the data of all of them together.
std::string decodeInPieces(opm::rfc2217::Session& session, const std::vector<std::string>& pieces)
{
    std::string data;
    for (std::string piece : pieces) {
        const std::size_t kept = session.decode(piece.data(), piece.size());
        data += piece.substr(0, kept);
    }
    return data;
}

struct DecodeCase {
    const char* what;
    std::vector<std::string> pieces;  // as the reads bring them
    std::string data;                 // the line's bytes
    std::string answer;               // what the client owes the server then
};

TEST(Rfc2217Session, DecodesTheLineAndAnswersTheServer)
{
    const std::string settings = bytes({255, 250, 44, 1, 0, 0, 0xE1, 0, 255, 240}) +
                                 bytes({255, 250, 44, 2, 8, 255, 240}) + bytes({255, 250, 44, 3, 1, 255, 240}) +
                                 bytes({255, 250, 44, 4, 1, 255, 240}) + bytes({255, 250, 44, 5, 1, 255, 240});
    const DecodeCase cases[] = {
        {"plain data", {"rdpwr\r\n-1234\r\nOK>"}, "rdpwr\r\n-1234\r\nOK>", ""},
        {"a 0xFF of the line", {"a" + IAC + IAC + "b"}, "a\xFF" "b", ""},
        {"IAC IAC cut between reads", {"a" + IAC, IAC + "b"}, "a\xFF" "b", ""},
        {"a command cut between reads", {"x" + IAC, bytes({251}), bytes({3}) + "y"}, "xy", ""},
        {"DO COM-PORT: the line settings follow", {bytes({255, 253, 44})}, "", settings},
        {"an option asked for, now agreed: no answer", {bytes({255, 253, 0, 255, 251, 0, 255, 251, 3})}, "", ""},
        {"ECHO offered: refused", {bytes({255, 251, 1})}, "", bytes({255, 254, 1})},
        {"an unknown option asked for: refused", {bytes({255, 253, 24})}, "", bytes({255, 252, 24})},
        {"a subnegotiation with 0xFF in its value, around data",
         {"a" + bytes({255, 250, 44, 107, 255, 255, 255, 240}) + "b"}, "ab", ""},
        {"a subnegotiation cut between reads", {bytes({255, 250, 44}), bytes({106, 0, 255}), bytes({240}) + "z"}, "z",
         ""},
        {"NOP and GA carry nothing", {"p" + bytes({255, 241}) + "q" + bytes({255, 249})}, "pq", ""},
    };
    for (const DecodeCase& c : cases) {
        opm::rfc2217::Session session;
        EXPECT_EQ(decodeInPieces(session, c.pieces), c.data) << c.what;
        EXPECT_EQ(session.takeOutgoing(), c.answer) << c.what;
    }
}

TEST(Rfc2217Session, FollowsAcknowledgementsAndRefusal)
{
    opm::rfc2217::Session session;
    EXPECT_FALSE(session.comPortAccepted());
    decodeInPieces(session, {bytes({255, 253, 44})});
    EXPECT_TRUE(session.comPortAccepted());
    session.takeOutgoing();
    // The baud rate, the size and the parity: not yet the stop bits.
    decodeInPieces(session, {bytes({255, 250, 44, 101, 0, 0, 0xE1, 0, 255, 240, 255, 250, 44, 102, 8, 255, 240}),
                             bytes({255, 250, 44, 103, 1, 255, 240})});
    EXPECT_FALSE(session.lineSet());
    EXPECT_EQ(session.acknowledgedBaudRate(), 57600u);
    decodeInPieces(session, {bytes({255, 250, 44, 104, 1, 255, 240, 255, 250, 44, 112, 3, 255, 240})});
    EXPECT_TRUE(session.lineSet());
    EXPECT_EQ(session.purgesAcknowledged(), 1u);
    // A second DO sends the settings no second time.
    decodeInPieces(session, {bytes({255, 253, 44})});
    EXPECT_EQ(session.takeOutgoing(), "");

    opm::rfc2217::Session refused;
    decodeInPieces(refused, {bytes({255, 254, 44})});
    EXPECT_TRUE(refused.comPortRefused());
    EXPECT_FALSE(refused.comPortAccepted());
}

TEST(Rfc2217Session, EscapesTheLineAndBuildsThePurge)
{
    EXPECT_EQ(opm::rfc2217::Session::escape("rdpwr\r\n"), "rdpwr\r\n");
    EXPECT_EQ(opm::rfc2217::Session::escape("a\xFF" "b\xFF"), "a\xFF\xFF" "b\xFF\xFF");
    EXPECT_EQ(opm::rfc2217::Session::purgeRequest(opm::rfc2217::Purge::both), bytes({255, 250, 44, 12, 3, 255, 240}));
    EXPECT_EQ(opm::rfc2217::Session::opening(),
              bytes({255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3, 255, 251, 44}));
}

// ---- Against ser2net ----

class ThroughSer2net : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        unit.on("rdinfo", "Model : AB1C 10XY\r\nSerialNumber : 12345XY");
        server = std::make_unique<Ser2net>(GetParam(), unit.path());
        ASSERT_TRUE(server->start()) << server->errors();
        name = server->url();
    }

    SimUnit unit;
    std::unique_ptr<Ser2net> server;
    std::string name;
};

TEST_P(ThroughSer2net, ReadsTheUnitAndKeepsA0xFFOfTheReplyAsData)
{
    PowerMonitor monitor(name.c_str());
    ASSERT_TRUE(monitor.isOpen()) << monitor.getLastError();
    EXPECT_STREQ(monitor.getModel(), "AB1C 10XY");
    unit.on("rdrev", "H1\xFF" "0 \xFF\xFF" "x");
    EXPECT_EQ(std::string(monitor.getRevInfo()), "H1\xFF" "0 \xFF\xFF" "x");
    EXPECT_EQ(monitor.callStatus(), CallStatus::ok);
    unit.on("rdpwr", "-1234");
    EXPECT_DOUBLE_EQ(monitor.getPower(), -1234 / 40.0);
    // The discard of both directions: PURGE-DATA on RFC 2217, the socket's
    // queue on either.
    EXPECT_TRUE(monitor.flush());
    unit.on("rdpwr", "-1000");
    EXPECT_DOUBLE_EQ(monitor.getPower(), -25.0);
    // The line's bytes reach the unit unchanged, one line each.
    unit.clearReceived();
    EXPECT_STREQ(monitor.getRevInfo(), "H1\xFF" "0 \xFF\xFF" "x");
    EXPECT_EQ(unit.received(), "rdrev\r\n");
}

TEST_P(ThroughSer2net, SilentUnitIsATimeOutAndTheNextCallWorks)
{
    PowerMonitor monitor(name.c_str());
    ASSERT_TRUE(monitor.isOpen()) << monitor.getLastError();
    unit.on("rdpwr", Reply::silent());
    const auto start = std::chrono::steady_clock::now();
    monitor.getPower();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(monitor.failureKind(), FailureKind::timeout) << monitor.getLastError();
    EXPECT_GE(took, 1500ms);
    EXPECT_LE(took, 6s);
    EXPECT_TRUE(monitor.isOpen());
    unit.on("rdpwr", "-1000");
    EXPECT_DOUBLE_EQ(monitor.getPower(), -25.0);
}

TEST_P(ThroughSer2net, ServerGoneIsALostPort)
{
    PowerMonitor monitor(name.c_str());
    ASSERT_TRUE(monitor.isOpen()) << monitor.getLastError();
    server->kill();
    unit.on("rdpwr", "-1000");
    monitor.getPower();
    EXPECT_EQ(monitor.callStatus(), CallStatus::failed);
    EXPECT_EQ(monitor.failureKind(), FailureKind::portLost) << monitor.getLastError();
    // No server: the open fails as a missing port, at once.
    EXPECT_FALSE(monitor.open());
    EXPECT_EQ(monitor.failureKind(), FailureKind::noSuchPort) << monitor.getLastError();
    // Back, on the same port: opens again and reads.
    ASSERT_TRUE(server->start()) << server->errors();
    ASSERT_TRUE(monitor.open()) << monitor.getLastError();
    EXPECT_DOUBLE_EQ(monitor.getPower(), -25.0);
}

TEST_P(ThroughSer2net, LinkSendsA0xFFOfTheLineAsData)
{
    // The telnet layer doubles it on the way and ser2net undoes that: the
    // unit gets the byte once, and its echo comes back as one byte.
    opm::SerialLink link;
    link.open(name);
    ASSERT_TRUE(link.isNetwork());
    const std::string line = "rd\xFF" "x\xFF\r\n";
    link.write(line);
    EXPECT_EQ(link.readUntil("\r\nOK>"), line);
    EXPECT_EQ(unit.received(), line);
    EXPECT_TRUE(link.purge());
    link.close();
    EXPECT_FALSE(link.isOpen());
    EXPECT_FALSE(link.purge());
}

TEST_P(ThroughSer2net, OpenRightAfterACloseIsTheUnitsNotTheServersRefusal)
{
    // ser2net serves one connection per port, and answers one that comes
    // while it still holds the last (here busy with a line just sent) with
    // a text of its own and a close. A close waits for the server's end of
    // the connection, so the open right after it reaches the unit. (The
    // line left unanswered has no answer to come: one would reach the next
    // connection, the unit's line being one.)
    unit.on("rdrev", Reply::silent());
    unit.on("rdpwr", "-1000");
    opm::SerialLink link;
    for (int i = 0; i < 10; ++i) {
        link.open(name);
        ASSERT_TRUE(link.isNetwork());
        link.write("rdrev\r\n");
        link.close();
        link.open(name);
        link.write("rdpwr\r\n");
        EXPECT_EQ(link.readUntil("\r\nOK>"), "rdpwr\r\n-1000") << "round " << i;
        link.close();
    }
}

INSTANTIATE_TEST_SUITE_P(Accepters, ThroughSer2net, ::testing::Values("rfc2217", "socket"),
                         [](const auto& info) { return std::string(info.param); });

// ---- Without a unit behind ----

struct OpenCase {
    const char* what;
    std::string name;
    FailureKind kind;
};

TEST(NetworkOpen, FailsAsItsKindAtOnce)
{
    // A port where nothing listens: taken from the system, then freed.
    const int nobody = opm_test::freePort();
    const std::string unresolvable = "socket://" + std::string(64, 'a') + ".invalid:4000";
    const OpenCase cases[] = {
        {"refused", "rfc2217://127.0.0.1:" + std::to_string(nobody), FailureKind::noSuchPort},
        {"refused, by name", "socket://localhost:" + std::to_string(nobody), FailureKind::noSuchPort},
        // A label longer than a name may have: the resolver says no without
        // asking a server.
        {"a name that does not resolve", unresolvable, FailureKind::noSuchPort},
        {"another scheme", "http://127.0.0.1:80", FailureKind::notASerialPort},
        {"no port", "rfc2217://127.0.0.1", FailureKind::notASerialPort},
    };
    for (const OpenCase& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        PowerMonitor monitor(c.name.c_str());
        const FailureKind kind = PowerMonitor::failureKind();
        EXPECT_FALSE(monitor.isOpen()) << c.what;
        EXPECT_EQ(kind, c.kind) << c.what << ": " << monitor.getLastError();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << c.what;
        // The text names no more than the cause.
        EXPECT_EQ(std::string(monitor.getLastError()).find("secret"), std::string::npos);
    }
}

TEST(NetworkOpen, ServerThatNeverAnswersIsBounded)
{
    Listener silent;  // accepts, reads nothing, says nothing
    ASSERT_TRUE(silent.start());
    const std::string port = std::to_string(silent.port());
    {
        // RFC 2217: no answer to the options within the limit.
        const auto start = std::chrono::steady_clock::now();
        PowerMonitor monitor(("rfc2217://127.0.0.1:" + port).c_str());
        const auto took = std::chrono::steady_clock::now() - start;
        const FailureKind kind = PowerMonitor::failureKind();
        EXPECT_FALSE(monitor.isOpen());
        EXPECT_EQ(kind, FailureKind::timeout) << monitor.getLastError();
        EXPECT_GE(took, 1500ms);
        EXPECT_LE(took, 6s);
    }
    {
        // Raw: the connection is all there is; the model query times out.
        const auto start = std::chrono::steady_clock::now();
        PowerMonitor monitor(("socket://127.0.0.1:" + port).c_str());
        const auto took = std::chrono::steady_clock::now() - start;
        const FailureKind kind = PowerMonitor::failureKind();
        EXPECT_TRUE(monitor.isOpen());
        EXPECT_EQ(kind, FailureKind::timeout) << monitor.getLastError();
        EXPECT_STREQ(monitor.getModel(), "error");
        EXPECT_LE(took, 6s);
    }
}

// ---- Scripted RFC 2217 servers ----

// A server that takes COM-PORT-OPTION, answers `acks` of the line settings
// (their codes, 1 to 5) and then every line with its echo and the prompt,
// recording every byte it got.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<int> acks) : acks(std::move(acks)) {}
    ~ScriptedServer()
    {
        listener.stop();
        if (thread.joinable())
            thread.join();
    }
    bool start()
    {
        if (!listener.start())
            return false;
        thread = std::thread([this] { serve(); });
        return true;
    }
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(listener.port()); }
    std::string received() const
    {
        const std::lock_guard<std::mutex> hold(lock);
        return got;
    }
    // Waits until `text` is among the bytes received.
    bool waitFor(const std::string& text) const
    {
        for (int i = 0; i < 400; ++i) {
            if (received().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    void serve()
    {
        const int peer = listener.acceptOne();
        if (peer < 0)
            return;
        const std::string doComPort = bytes({255, 253, 44});
        ::send(peer, doComPort.data(), doComPort.size(), MSG_NOSIGNAL);
        bool acked = false;
        std::size_t answered = 0;  // bytes of `got` up to the last line answered
        char buffer[512];
        for (;;) {
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            std::string all;
            {
                const std::lock_guard<std::mutex> hold(lock);
                got.append(buffer, static_cast<std::size_t>(n));
                all = got;
            }
            if (!acked && all.find(bytes({255, 250, 44, 5})) != std::string::npos) {
                acked = true;
                std::string answer;
                for (int code : acks)
                    answer += code == 1 ? bytes({255, 250, 44, 101, 0, 0, 0xE1, 0, 255, 240})
                                        : bytes({255, 250, 44, 100 + code, 1, 255, 240});
                ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            // Each command line ("rd..." up to CR LF) gets its echo, the
            // model for "rdinfo", and the prompt.
            for (std::size_t end; (end = all.find("\r\n", answered)) != std::string::npos;) {
                const std::size_t begin = all.rfind("rd", end);
                const std::string line = begin == std::string::npos || begin < answered
                                             ? std::string()
                                             : all.substr(begin, end + 2 - begin);
                answered = end + 2;
                if (line.empty())
                    continue;
                const std::string reply =
                    line + (line == "rdinfo\r\n" ? "Model : AB1C 10XY\r\nSerialNumber : 12345XY" : "") + "\r\nOK>";
                ::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        ::close(peer);
    }

    std::vector<int> acks;
    Listener listener;
    std::thread thread;
    mutable std::mutex lock;
    std::string got;
};

TEST(Rfc2217Server, LeftWithoutTheControlAnswerOpensAtOnceAndPurges)
{
    ScriptedServer server({1, 2, 3, 4});  // SET-CONTROL unanswered, as ser2net over a pty
    ASSERT_TRUE(server.start());
    const auto start = std::chrono::steady_clock::now();
    PowerMonitor monitor(server.url().c_str());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    ASSERT_TRUE(monitor.isOpen()) << monitor.getLastError();
    EXPECT_STREQ(monitor.getModel(), "AB1C 10XY");
    // The line settings as sent: 57600, 8 bits, no parity, one stop bit, no
    // flow control.
    const std::string got = server.received();
    for (const std::string& setting :
         {bytes({255, 250, 44, 1, 0, 0, 0xE1, 0, 255, 240}), bytes({255, 250, 44, 2, 8, 255, 240}),
          bytes({255, 250, 44, 3, 1, 255, 240}), bytes({255, 250, 44, 4, 1, 255, 240}),
          bytes({255, 250, 44, 5, 1, 255, 240})})
        EXPECT_NE(got.find(setting), std::string::npos);
    EXPECT_TRUE(monitor.flush());
    EXPECT_TRUE(server.waitFor(bytes({255, 250, 44, 12, 3, 255, 240})));
}

TEST(Rfc2217Server, LeftWithoutAnyLineAnswerIsUsedAfterTheBoundedWait)
{
    ScriptedServer server({});
    ASSERT_TRUE(server.start());
    const auto start = std::chrono::steady_clock::now();
    PowerMonitor monitor(server.url().c_str());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(monitor.isOpen()) << monitor.getLastError();
    EXPECT_STREQ(monitor.getModel(), "AB1C 10XY");
    EXPECT_LE(took, 6s);
}

}  // namespace
