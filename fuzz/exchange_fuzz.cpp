// The whole exchange path: the fuzzer's bytes are the unit's answers to a
// sequence of member calls, played by the simulated unit on a real
// pseudo-terminal. Whatever the unit answers, every member returns a value
// from its documented set, and what it answers agrees with what the model
// allows.
//
// Input: the answer to the constructor's model query, then one record per
// call: an operation byte, a flags byte and the answer (two-byte length).
// Flags: bit 0, the answer goes behind the echo of the command line; bit 1,
// it arrives in two pieces; bits 4 to 7 choose a setter's argument. Every
// answer ends with the prompt, and an answer the monitor may skip whole (late
// replies to earlier lines, a bare prompt, an echo cut short) is followed by
// one to the line itself, so no call waits for the time limit.
#include "fuzz/FuzzInput.h"
#include "opm/PowerMonitor.h"
#include "sim/SimUnit.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using opm::PowerMonitor;
using opm::sim::Piece;
using opm::sim::Reply;
using opm_fuzz::FuzzInput;

bool beginsWith(const std::string& text, std::size_t at, const std::string& head)
{
    return text.compare(at, head.size(), head) == 0;
}

// What the unit answers to the next line it receives.
struct Answer {
    std::mutex mutex;
    std::string bytes;
    std::uint8_t flags = 1;
    // The lines received for this input, in order.
    std::vector<std::string> lines;

    void start()
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }

    void set(std::string text, std::uint8_t how)
    {
        std::lock_guard<std::mutex> lock(mutex);
        bytes = std::move(text);
        flags = how;
    }

    // Whether the monitor may skip every prompt-ended reply in `whole` and
    // wait on for the reply of `line`: each begins with the echo of an
    // earlier line other than `line` (out of step, a late reply of a line
    // it still owes), or ends inside an echo (a bare prompt, an echo cut
    // short: no line's reply, and a whole one may follow).
    bool mayBeLateReplies(const std::string& whole, const std::string& line) const
    {
        const std::string prompt = opm::sim::kPrompt;
        for (std::size_t at = 0; at < whole.size(); at = whole.find(prompt, at) + prompt.size()) {
            // The reply as the monitor reads it: the text before the prompt.
            const std::string reply = whole.substr(at, whole.find(prompt, at) - at);
            if (beginsWith(reply, 0, line))
                return false;
            const auto skipped = [&](const std::string& sent) {
                return (sent != line && beginsWith(reply, 0, sent)) ||
                       (reply.size() < sent.size() && sent.compare(0, reply.size(), reply) == 0);
            };
            bool late = skipped(line);
            for (const std::string& earlier : lines)
                late = late || skipped(earlier);
            if (!late)
                return false;
        }
        return true;
    }

    Reply to(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string whole = ((flags & 1) ? line : std::string()) + bytes + opm::sim::kPrompt;
        // Such an answer stands for late replies; the line's own comes behind.
        if (mayBeLateReplies(whole, line))
            whole += line + opm::sim::kPrompt;
        lines.push_back(line);
        if (!(flags & 2))
            return Reply::raw(whole);
        const std::size_t half = whole.size() / 2;
        return Reply::pieces({Piece{whole.substr(0, half)}, Piece{whole.substr(half)}});
    }
};

Answer& answer()
{
    static Answer* the = new Answer;
    return *the;
}

// One unit for the whole run; each input gets a monitor of its own on it.
opm::sim::SimUnit& unit()
{
    static opm::sim::SimUnit* the = [] {
        auto* made = new opm::sim::SimUnit;
        made->setResponder([](const std::string& line) { return answer().to(line); });
        return made;
    }();
    return *the;
}

const int kWavelengths[16] = {1550, 1310, 1480, 850, 980, 0, -1550, 1551, 155, 15500,
                              INT_MIN, INT_MAX, -1, 1, 1300, 990};
const char kRates[16] = {'f', 's', 'F', 'S', 'e', '\0', 'a', 'r', ' ', '\n', '\xff', '0', '1', 'f', 's', 'x'};
const char* const kModes[16] = {"abs", "rel", "ABS", "REL", "abs ", " rel", "", nullptr,
                                "ab", "relx", "a", "r", "error", "abs\n", "abs", "rel"};
const char* const kPolarizations[16] = {"p1", "p2", "p3", "P1", "p", "", nullptr, "p1 ",
                                        "p0", "p-1", "1", "2", "error", "p2\r", "p1", "p2"};

bool isTokenCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isText(const char* text)
{
    return text && std::strlen(text) <= 254;
}

// Two tokens joined by one blank; a text cut at 254 bytes may end early.
bool isModel(const std::string& text)
{
    const std::size_t blank = text.find(' ');
    if (blank == 0 || blank == std::string::npos || text.find(' ', blank + 1) != std::string::npos)
        return false;
    for (char c : text)
        if (c != ' ' && !isTokenCharacter(c))
            return false;
    return blank + 1 < text.size() || text.size() == 254;
}

bool isToken(const std::string& text)
{
    for (char c : text)
        if (!isTokenCharacter(c))
            return false;
    return true;
}

// "" or a 20-character time stamp, a blank and a message.
bool isLastError(const std::string& text)
{
    return text.empty() ||
           (text.size() > 21 && text[4] == '-' && text[8] == '-' && text[11] == ' ' && text[14] == ':' &&
            text[17] == ':' && text[20] == ' ');
}

void call(PowerMonitor& monitor, std::uint8_t operation, std::uint8_t flags)
{
    const unsigned choice = flags >> 4;
    switch (operation % 19) {
    case 0: {
        const double power = monitor.getPower();
        const opm::CallStatus status = PowerMonitor::callStatus();
        // The status tells a reading from a failure: a failure gives the
        // no-reading marker, and the marker from a success means the model
        // has no floor.
        FUZZ_REQUIRE(status == opm::CallStatus::ok || status == opm::CallStatus::failed);
        // A failure has a kind, and a reply of any bytes is at worst a bad
        // reply or a time-out; the port is lost only where it was closed. A
        // value has none.
        const opm::FailureKind kind = PowerMonitor::failureKind();
        FUZZ_REQUIRE((status == opm::CallStatus::failed) == (kind != opm::FailureKind::none));
        FUZZ_REQUIRE(kind == opm::FailureKind::none || kind == opm::FailureKind::badReply ||
                     kind == opm::FailureKind::timeout || kind == opm::FailureKind::modelUnknown ||
                     (kind == opm::FailureKind::portLost && !monitor.isOpen()));
        if (status == opm::CallStatus::failed)
            FUZZ_REQUIRE(power == opm::kNoReading);
        else if (power == opm::kNoReading)
            FUZZ_REQUIRE(monitor.powerFloorDbm() == opm::kNoReading);
        if (power == opm::kNoReading || power == opm::kBelowFloor)
            break;
        const double floor = monitor.powerFloorDbm();
        FUZZ_REQUIRE(floor != 100.0);
        FUZZ_REQUIRE(power >= floor && power <= 99999 / 40.0 + 0.005);
        FUZZ_REQUIRE(std::fabs(power * 100 - std::round(power * 100)) < 1e-6);
        break;
    }
    case 1: {
        const int level = monitor.getBatteryPower();
        FUZZ_REQUIRE(PowerMonitor::callStatus() == opm::CallStatus::ok || level == 0);
        FUZZ_REQUIRE(level >= -999 && level <= 9999);
        break;
    }
    case 2: {
        const int wavelength = monitor.getWavelength();
        FUZZ_REQUIRE(PowerMonitor::callStatus() == opm::CallStatus::ok || wavelength == 0);
        FUZZ_REQUIRE(wavelength >= -999 && wavelength <= 9999);
        break;
    }
    case 3: {
        const int wavelength = kWavelengths[choice];
        if (monitor.setWavelength(wavelength))
            FUZZ_REQUIRE(monitor.supportsWavelength(wavelength));
        break;
    }
    case 4: {
        const char rate = monitor.getSampleRate();
        FUZZ_REQUIRE(rate == 'f' || rate == 's' || rate == 'e');
        break;
    }
    case 5: {
        const char rate = kRates[choice];
        if (monitor.setSampleRate(rate))
            FUZZ_REQUIRE(rate == 'f' || rate == 's');
        break;
    }
    case 6: {
        const char* mode = monitor.getMode();
        FUZZ_REQUIRE(isText(mode));
        FUZZ_REQUIRE(!std::strcmp(mode, "abs") || !std::strcmp(mode, "rel") || !std::strcmp(mode, "error"));
        break;
    }
    case 7: {
        const char* mode = kModes[choice];
        if (monitor.setMode(mode))
            FUZZ_REQUIRE(!std::strcmp(mode, "abs") || !std::strcmp(mode, "rel"));
        break;
    }
    case 8: {
        const char* polarization = monitor.getPolarization();
        FUZZ_REQUIRE(isText(polarization));
        if (std::strcmp(polarization, "error") != 0) {
            FUZZ_REQUIRE(!std::strcmp(polarization, "p1") || !std::strcmp(polarization, "p2"));
            FUZZ_REQUIRE(monitor.hasPolarization());
        }
        break;
    }
    case 9: {
        const char* polarization = kPolarizations[choice];
        if (monitor.setPolarization(polarization)) {
            FUZZ_REQUIRE(!std::strcmp(polarization, "p1") || !std::strcmp(polarization, "p2"));
            FUZZ_REQUIRE(monitor.hasPolarization());
        }
        break;
    }
    case 10: {
        const char* model = monitor.getModel();
        FUZZ_REQUIRE(isText(model));
        FUZZ_REQUIRE(!std::strcmp(model, "error") || isModel(model));
        break;
    }
    case 11: {
        const char* serial = monitor.getSerial();
        FUZZ_REQUIRE(isText(serial));
        FUZZ_REQUIRE(!std::strcmp(serial, "error") || isToken(serial));
        break;
    }
    case 12: {
        const char* revision = monitor.getRevInfo();
        FUZZ_REQUIRE(isText(revision));
        FUZZ_REQUIRE(!std::strcmp(revision, "error") || revision[0] == '\0' || revision[0] == 'H');
        break;
    }
    case 13:
        FUZZ_REQUIRE(monitor.getChannel() >= 0);
        break;
    case 14: {
        const char* error = monitor.getLastError();
        FUZZ_REQUIRE(isText(error));
        FUZZ_REQUIRE(isLastError(error));
        break;
    }
    case 15:
        monitor.close();
        FUZZ_REQUIRE(!monitor.isOpen());
        break;
    case 16:
        if (monitor.open())
            FUZZ_REQUIRE(monitor.isOpen());
        break;
    case 17: {
        // A line as typed: the answer behind the echo, or "error" with the
        // status saying why; a line that is no command line is refused.
        static const char* const lines[] = {"rdpwr", "stlambda 1310", "rdxyz", "", "rd\rpwr", "strate f"};
        const char* line = lines[choice % (sizeof lines / sizeof lines[0])];
        const char* answer = monitor.exchangeLine(line);
        const opm::CallStatus status = PowerMonitor::callStatus();
        FUZZ_REQUIRE(isText(answer));
        if (!*line || std::strchr(line, '\r'))
            FUZZ_REQUIRE(status == opm::CallStatus::refused && !std::strcmp(answer, "error"));
        else
            FUZZ_REQUIRE(status == opm::CallStatus::ok || !std::strcmp(answer, "error"));
        break;
    }
    default:
        monitor.flush();
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    opm::sim::SimUnit& sim = unit();
    FuzzInput input(data, size);

    answer().start();
    answer().set(input.text(), 1);
    PowerMonitor monitor(sim.path().c_str());
    FUZZ_REQUIRE(monitor.isOpen());
    FUZZ_REQUIRE(isLastError(monitor.getLastError()));

    while (!input.empty()) {
        const std::uint8_t operation = input.byte();
        const std::uint8_t flags = input.byte();
        answer().set(input.text(), flags);
        call(monitor, operation, flags);
    }
    sim.clearReceived();
    return 0;
}
