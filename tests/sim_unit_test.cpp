// The simulated unit, driven from the host end of its pty with plain POSIX
// calls, the way the library's serial code sees it.
#include "sim/SimUnit.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using opm::sim::kPrompt;
using opm::sim::kStreamPattern;
using opm::sim::Reply;
using opm::sim::Script;
using opm::sim::SimUnit;
using Clock = std::chrono::steady_clock;

// Builds the whole reply expected for a line: the echo with its own line ending, the answer, then
// the prompt. "rdpol\r\n" with "p1" gives "rdpol\r\np1" plus the prompt; an empty answer puts the
// prompt right behind the echo.
std::string answered(const std::string& line, const std::string& answer) { return line + answer + kPrompt; }

// The host end of the line: the slave device, opened by name.
class Port {
public:
    // With a speed, the port is set up like the library does it: raw, 8N1, at
    // that speed. Without one, the line settings are left as found.
    explicit Port(const std::string& path, std::optional<speed_t> speed = B57600) {
        // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process, where
        // a hang-up of the line would bring it a SIGHUP.
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(), "open " + path);
        if (speed) {
            termios tio{};
            ::tcgetattr(fd_, &tio);
            ::cfmakeraw(&tio);
            ::cfsetspeed(&tio, *speed);
            // CLOCAL makes the line ignore modem control signals, and CREAD turns the receiver on.
            tio.c_cflag |= CLOCAL | CREAD;
            if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
                // The destructor does not run when the constructor throws, so the descriptor is
                // closed here; errno is saved first because close() may overwrite it.
                const int error = errno;
                ::close(fd_);
                throw std::system_error(error, std::generic_category(), "tcsetattr " + path);
            }
        }
    }
    ~Port() { ::close(fd_); }
    // The object owns its descriptor. A copy would close the same number a second time, by then
    // perhaps in use for something else.
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    int fd() const { return fd_; }

    // Repeats until the kernel has taken every byte, since one call may accept only part of them.
    // An interrupted call is retried; any other failure, or a write of nothing, throws.
    void write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::system_error(errno, std::generic_category(), "write");
            done += static_cast<std::size_t>(n);
        }
    }

    // When a chunk of input starting at `offset` was read.
    struct Arrival {
        // Counted from the start of the data gathered by that one read() call, not from the
        // opening of the port.
        std::size_t offset;
        Clock::time_point at;
    };

    // Reads until `n` bytes are in or `window` has passed, whichever is first.
    std::string read(std::size_t n, std::chrono::milliseconds window, std::vector<Arrival>* arrivals = nullptr) {
        // Asks for no more than `n` bytes in total, so anything beyond them stays in the line for
        // the next call. A timeout, an error or a closed line does not throw but gives a shorter
        // string, which callers notice by comparing it.
        std::string data;
        const Clock::time_point end = Clock::now() + window;
        char buffer[4096];
        while (data.size() < n) {
            // Rounded up, so that a remaining 0.4 ms waits 1 ms instead of ending the window
            // early. The test for `left <= 0` also keeps a negative timeout from poll(), which
            // would wait without limit.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            const ssize_t got = ::read(fd_, buffer, std::min(sizeof buffer, n - data.size()));
            if (got <= 0)
                break;
            // Recorded before the append, while the size of `data` is still the offset of this
            // chunk's first byte.
            if (arrivals)
                arrivals->push_back({data.size(), Clock::now()});
            data.append(buffer, static_cast<std::size_t>(got));
        }
        return data;
    }

    // True when nothing arrives within `window`.
    bool quietFor(std::chrono::milliseconds window) { return read(1, window).empty(); }

private:
    int fd_ = -1;
};

// For /proc/self/fd the count includes the descriptor the iterator itself holds. It is there in a
// count before and in one after, so comparing the two still works.
std::size_t entriesIn(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

// How many of this process's descriptors are open on `device`.
std::size_t descriptorsOn(const std::string& device) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // With an error code, a link that cannot be read gives an empty path instead of an
        // exception, and an empty path matches no device.
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == device)
            ++n;
    }
    return n;
}

// Peak resident memory of this process, in KiB (reset first where allowed).
long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    // Goes word by word until the key is found, and the number is the next word: "VmHWM: 5120 kB"
    // gives 5120. Without such a line the result is -1.
    for (std::string key; status >> key;) {
        if (key == "VmHWM:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

// Writing 5 here makes Linux set the peak back to the present resident size. A failure goes
// unreported; the peak then keeps its earlier, higher value.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(SimUnit, AnswersEveryLineWithEchoAnswerAndPrompt) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::string expected;
    };
    // The length 6 in the last case is needed because the bytes include a zero, at which a plain C
    // string would end.
    const Case cases[] = {
        {"plain command", {"rdpol\r\n"}, answered("rdpol\r\n", "p1")},
        {"command with argument", {"stlambda 1550\r\n"}, answered("stlambda 1550\r\n", "")},
        {"unknown command", {"bogus x\r\n"}, answered("bogus x\r\n", "")},
        {"line split across writes", {"rdp", "wr\r", "\n"}, answered("rdpwr\r\n", "-12.34")},
        {"two lines in one write", {"strate f\r\nrdpol\r\n"}, answered("strate f\r\n", "") + answered("rdpol\r\n", "p1")},
        {"bare LF ends a line, echo as received", {"rdpol\n"}, answered("rdpol\n", "p1")},
        {"every byte value passes", {std::string("\x01\0\x7f\xff\r\n", 6)}, answered(std::string("\x01\0\x7f\xff\r\n", 6), "")},
    };

    // Whether the host sets the line up or leaves it as found, the pty must
    // pass bytes unchanged both ways: the unit made it raw before anyone came.
    for (const bool hostSetsLine : {true, false}) {
        // One unit and one port serve all cases of a pass, so a case must read its reply to the
        // end; bytes left over would show up in the next one.
        SCOPED_TRACE(hostSetsLine ? "host sets 57600 8N1 raw" : "host leaves line settings alone");
        SimUnit unit;
        unit.on("rdpol", "p1");
        unit.on("rdpwr", "-12.34");
        Port port(unit.path(), hostSetsLine ? std::optional<speed_t>(B57600) : std::nullopt);
        if (hostSetsLine) {
            termios tio{};
            // tcsetattr() reports success even if only some of the settings took effect, so the
            // speed is read back from the line.
            ASSERT_EQ(::tcgetattr(port.fd(), &tio), 0);
            EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B57600));
        }

        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Starts the byte count at zero again, so that `sent.size()` below is the total to
            // wait for within this case alone.
            unit.clearReceived();
            std::string sent;
            for (const std::string& chunk : c.writes) {
                port.write(chunk);
                sent += chunk;
                // The unit has this piece before the next is written: it sees them apart.
                ASSERT_TRUE(unit.waitReceived(sent.size(), 5s));
            }
            EXPECT_EQ(port.read(c.expected.size(), 2s), c.expected);
            EXPECT_TRUE(port.quietFor(100ms));
            EXPECT_EQ(unit.received(), sent);
        }
    }
}

TEST(SimUnit, ScriptChoosesAnswerByLineWordOccurrenceAndFallback) {
    SimUnit unit;
    unit.on("rdpwr", "-1234");
    unit.onNth("rdpwr", 3, "-999");
    unit.on("stlambda", "word");
    unit.on("stlambda 1550", "whole");
    unit.onNth("rdinfo", 2, "second");  // no regular answer: the other times fall through
    unit.onAny("any");
    Port port(unit.path());

    struct Step {
        std::string command;
        std::string answer;
    };
    // The third "rdpwr" gets "-999" and the fourth is back to the regular answer. "stlambda 1310"
    // has no answer as a whole line and falls to its word, and "rdinfo" reaches the fallback on
    // its first and third time.
    const Step steps[] = {
        {"rdpwr", "-1234"},         {"rdpwr", "-1234"},         {"rdpwr", "-999"},         {"rdpwr", "-1234"},
        {"stlambda 1550", "whole"}, {"stlambda 1310", "word"},  {"stlambda 1550", "whole"}, {"stlambda", "word"},
        {"rdinfo", "any"},          {"rdinfo", "second"},       {"rdinfo", "any"},          {"zzz", "any"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        const std::string line = step.command + "\r\n";
        const std::string expected = answered(line, step.answer);
        port.write(line);
        EXPECT_EQ(port.read(expected.size(), 2s), expected);
    }

    struct Count {
        const char* key;
        int expected;
    };
    // A line with an argument counts under its word and under its whole text: "stlambda" stands at
    // 4 from two lines with 1550, one with 1310 and one bare.
    const Count counts[] = {
        {"rdpwr", 4}, {"stlambda", 4}, {"stlambda 1550", 2}, {"stlambda 1310", 1},
        {"rdinfo", 3}, {"zzz", 1},     {"never", 0},
    };
    for (const Count& c : counts)
        EXPECT_EQ(unit.count(c.key), c.expected) << c.key;
    EXPECT_EQ(unit.lines(), std::size(steps));

    // Another responder takes over (and may call back into the unit); an
    // empty one hands back to the script, which kept its counts.
    unit.setResponder([&unit](const std::string& line) {
        return Reply::raw("<" + Script::text(line) + "," + std::to_string(unit.count("rdpwr")) + ">");
    });
    // The count is still 4 while the responder answers, and 5 after the script has answered once
    // more: lines handled by a responder do not enter the script's counts.
    port.write("rdpwr\r\n");
    EXPECT_EQ(port.read(9, 2s), "<rdpwr,4>");
    unit.setResponder({});
    port.write("rdpwr\r\n");
    EXPECT_EQ(port.read(answered("rdpwr\r\n", "-1234").size(), 2s), answered("rdpwr\r\n", "-1234"));
    EXPECT_EQ(unit.count("rdpwr"), 5);
}

TEST(SimUnit, PiecesAndRepliesKeepTheirOrderAndPauses) {
    SimUnit unit;
    // A pause runs from the piece before it, so A2 is due 200 ms after the start and A3 after 400
    // ms.
    unit.on("slow", Reply::pieces({{"A1"}, {"A2", 200ms}, {"A3", 200ms}}));
    unit.on("late", Reply::delayed(300ms, Reply::raw("B")));
    unit.on("busy", Reply::delayed(300ms, Reply::silent()));
    unit.on("now", "C");
    Port port(unit.path());

    // Lines sent in one write, what must come back, and the earliest moment
    // after the write at which the byte at each offset may be there.
    struct Mark {
        std::size_t offset;
        std::chrono::milliseconds earliest;
    };
    struct Case {
        const char* name;
        std::string lines;
        std::string expected;
        std::vector<Mark> marks;
    };
    const std::string now = answered("now\r\n", "C");
    // Offsets point into the expected text: in "A1A2A3" the second piece starts at 2 and the third
    // at 4, and the reply to "now" begins at 6.
    const Case cases[] = {
        {"pieces wait their pauses", "slow\r\n", "A1A2A3", {{2, 200ms}, {4, 400ms}}},
        {"delayed reply", "late\r\n", "B", {{0, 300ms}}},
        {"next reply follows the last piece", "slow\r\nnow\r\n", "A1A2A3" + now, {{4, 400ms}, {6, 400ms}}},
        {"delayed reply is not overtaken", "late\r\nnow\r\n", "B" + now, {{0, 300ms}, {1, 300ms}}},
        {"delayed silence holds back the next reply", "busy\r\nnow\r\n", now, {{0, 300ms}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Port::Arrival> arrivals;
        // Taken before the write, so the measured time can only be longer than the unit's own.
        // Only lower bounds are checked, because a busy machine may delay any byte.
        const Clock::time_point sent = Clock::now();
        port.write(c.lines);
        ASSERT_EQ(port.read(c.expected.size(), 3s, &arrivals), c.expected);
        for (const Mark& mark : c.marks) {
            // The chunk holding this byte was read no earlier than the byte went out.
            auto chunk = std::find_if(arrivals.rbegin(), arrivals.rend(),
                                      [&](const Port::Arrival& a) { return a.offset <= mark.offset; });
            // The search runs backwards and finds the last chunk that starts at or before the
            // marked byte. With chunks at 0, 2 and 4, offset 2 gives the second one.
            ASSERT_NE(chunk, arrivals.rend());
            EXPECT_GE(chunk->at - sent, mark.earliest) << "byte " << mark.offset;
        }
    }
}

TEST(SimUnit, StaysQuietUnlessALineIsAnswered) {
    struct Case {
        const char* name;
        std::string written;
        std::size_t lines;
    };
    const Case cases[] = {
        {"port opened, nothing sent", "", 0},
        {"silent command", "rdinfo\r\n", 1},
        {"line not finished", "rdpwr", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimUnit unit;
        unit.on("rdinfo", Reply::silent());
        unit.on("rdpwr", "-1234");
        Port port(unit.path());
        if (!c.written.empty())
            port.write(c.written);
        ASSERT_TRUE(unit.waitReceived(c.written.size(), 2s));
        // A whole line is counted once it is answered, a moment after its bytes are in.
        ASSERT_TRUE(unit.waitLines(c.lines, 5s));
        // Silence proves something only after the waits above: the unit has the bytes and has
        // dealt with any whole line, so it is not merely late.
        EXPECT_TRUE(port.quietFor(300ms));
        EXPECT_EQ(unit.received(), c.written);
        EXPECT_EQ(unit.lines(), c.lines);
    }
}

TEST(SimUnit, FloodStreamsAsFastAsTheHostReadsWithoutHoldingIt) {
    // 20 MiB, far more than the pty can buffer, so most of it has to wait for the host to read.
    constexpr std::uint64_t kFlood = 20u << 20;
    SimUnit unit;
    unit.on("dump", [](const std::string& line) { return Reply::raw(line) + Reply::flood(kFlood); });
    unit.on("rdpol", "p1");
    Port port(unit.path());
    resetPeakResident();
    const long peakBefore = peakResidentKiB();

    port.write("dump\r\n");
    // The line counts as answered although its output cannot have gone out yet: answering does not
    // wait for delivery.
    ASSERT_TRUE(unit.waitLines(1, 2s));
    // With the pty full and nobody reading, the unit still takes input.
    std::this_thread::sleep_for(50ms);
    port.write("rdpol\r\n");
    ASSERT_TRUE(unit.waitLines(2, 2s));

    // Takes exactly the echo, so that the next byte is the first of the pattern.
    EXPECT_EQ(port.read(6, 2s), "dump\r\n");
    std::uint64_t got = 0;
    std::uint64_t firstWrong = kFlood;
    const Clock::time_point deadline = Clock::now() + 60s;
    std::vector<char> buffer(64 * 1024);
    while (got < kFlood && Clock::now() < deadline) {
        pollfd p{port.fd(), POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            continue;
        // Limited to what is left of the flood, so the reply to "rdpol" stays in the line for the
        // read after the loop.
        const ssize_t n = ::read(port.fd(), buffer.data(), std::min<std::uint64_t>(buffer.size(), kFlood - got));
        ASSERT_GT(n, 0);
        // `firstWrong` equal to `kFlood` means no mismatch so far, and the scan stops at the first
        // one. The pattern repeats without its last array element, hence the size less one.
        for (ssize_t i = 0; i < n && firstWrong == kFlood; ++i)
            if (buffer[i] != kStreamPattern[(got + i) % (sizeof kStreamPattern - 1)])
                firstWrong = got + i;
        got += static_cast<std::uint64_t>(n);
    }
    ASSERT_EQ(got, kFlood);
    EXPECT_EQ(firstWrong, kFlood) << "stream pattern broken at byte " << firstWrong;
    // The flood has no prompt; the next reply follows it directly.
    const std::string next = answered("rdpol\r\n", "p1");
    EXPECT_EQ(port.read(next.size(), 2s), next);
    // The limit is a quarter of the flood: 20480 KiB / 4 = 5120 KiB. Building the whole flood in
    // memory would exceed it.
    EXPECT_LT(peakResidentKiB() - peakBefore, static_cast<long>(kFlood / 1024 / 4));
}

TEST(SimUnit, CancelOutputDropsEverythingTheHostHasNotRead) {
    SimUnit unit;
    unit.on("dump", Reply::flood(8u << 20));
    unit.on("rdpol", "p1");
    Port port(unit.path());
    port.write("dump\r\n");
    ASSERT_TRUE(unit.waitLines(1, 2s));
    // Reading a little first makes sure the cancel comes in the middle of the flood, with bytes
    // both in the pty and still to be sent.
    ASSERT_EQ(port.read(1000, 2s).size(), 1000u);

    unit.cancelOutput();
    EXPECT_TRUE(port.quietFor(200ms));
    const std::string next = answered("rdpol\r\n", "p1");
    port.write("rdpol\r\n");
    EXPECT_EQ(port.read(next.size(), 2s), next);
}

TEST(SimUnit, KeepsTheLineUpWhileTheHostClosesAndReopens) {
    SimUnit unit;
    unit.on("rdpol", "p1");
    const std::string reply = answered("rdpol\r\n", "p1");
    // The unit holds the slave itself, so the line never drops between opens.
    EXPECT_EQ(descriptorsOn(unit.path()), 1u);
    {
        Port first(unit.path(), B9600);
        first.write("rdpol\r\n");
        EXPECT_EQ(first.read(reply.size(), 2s), reply);
    }
    for (int reopen = 1; reopen <= 2; ++reopen) {
        SCOPED_TRACE(reopen);
        // Opened without a speed, so the B9600 read back below can only be what the first port
        // set.
        Port port(unit.path(), std::nullopt);
        termios tio{};
        ASSERT_EQ(::tcgetattr(port.fd(), &tio), 0);
        EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600)) << "line settings were lost";
        port.write("rdpol\r\n");
        EXPECT_EQ(port.read(reply.size(), 2s), reply);
    }
    Port port(unit.path());
    // Goes out as it is, without echo or prompt, so exactly 7 bytes arrive.
    unit.send("unasked");
    EXPECT_EQ(port.read(7, 2s), "unasked");
    EXPECT_FALSE(unit.hungUp());
}

TEST(SimUnit, HangUpEndsThePendingReadAndRemovesThePort) {
    struct Case {
        const char* name;
        bool byResponder;
    };
    const Case cases[] = {{"called by the test", false}, {"called by a responder", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimUnit unit;
        // Here the hang-up happens inside the callback, and the reply returned afterwards has no
        // line left to go to.
        unit.on("bye", [&unit](const std::string& line) {
            unit.hangUp();
            return Reply::standard(line, "");
        });
        Port port(unit.path());
        // launch::async gives the read a thread of its own. A deferred task would not start until
        // get(), and wait_for() would never report it ready.
        auto pendingRead = std::async(std::launch::async, [fd = port.fd()] {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 5000);
            char byte;
            const ssize_t n = ::read(fd, &byte, 1);
            // errno belongs to the thread, so it is turned into the result here: 0 for end of
            // file, a negative number for an error.
            return n < 0 ? -errno : static_cast<int>(n);
        });
        std::this_thread::sleep_for(50ms);  // let the read block first
        if (c.byResponder)
            port.write("bye\r\n");
        else
            unit.hangUp();

        ASSERT_EQ(pendingRead.wait_for(3s), std::future_status::ready);
        const int result = pendingRead.get();
        EXPECT_TRUE(result == 0 || result == -EIO) << "read gave " << result;
        // With the hang-up under way on the unit's side, the read can end before hungUp() turns
        // true, so the test polls for it.
        if (c.byResponder)
            for (const auto end = Clock::now() + 10s; !unit.hungUp() && Clock::now() < end;)
                std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(unit.hungUp());
        EXPECT_NE(::access(unit.path().c_str(), F_OK), 0) << "port still there";
        EXPECT_THROW(Port again(unit.path()), std::system_error);
        unit.send("too late");  // ignored
        unit.hangUp();          // again: nothing happens
    }
}

TEST(SimUnit, ManyUnitsComeAndGoWithoutLeakingDescriptorsOrThreads) {
    const std::size_t fdsBefore = entriesIn("/proc/self/fd");
    const std::size_t threadsBefore = entriesIn("/proc/self/task");
    for (int i = 0; i < 200; ++i) {
        // Declared before the unit and therefore destroyed after it: in case 2 the host still has
        // the port open while the unit is torn down.
        std::optional<Port> outlivesUnit;
        SimUnit unit;
        unit.on("rdpol", "p1");
        unit.on("dump", Reply::flood(1u << 20));
        switch (i % 4) {
        case 0:  // nobody ever opens the port
            break;
        case 1: {
            Port port(unit.path());
            port.write("rdpol\r\n");
            ASSERT_EQ(port.read(answered("rdpol\r\n", "p1").size(), 2s), answered("rdpol\r\n", "p1"));
            break;
        }
        case 2:  // the unit goes while output is queued and the host still has the port
            outlivesUnit.emplace(unit.path());
            outlivesUnit->write("dump\r\n");
            // The flood is queued by now and nobody reads it, so the unit's destructor has to
            // finish with output pending.
            ASSERT_TRUE(unit.waitLines(1, 2s));
            break;
        case 3:
            unit.hangUp();
            break;
        }
    }
    // Taken straight after the last round, so a unit must have released its descriptors and its
    // thread when its destructor returns. One left behind per round would add 200.
    EXPECT_EQ(entriesIn("/proc/self/fd"), fdsBefore);
    EXPECT_EQ(entriesIn("/proc/self/task"), threadsBefore);
}

}  // namespace
