// A stateful simulated unit: what opm-sim serves, built on SimUnit.
//
// ModelUnit is the unit's own logic and nothing else: it keeps the settings,
// answers each command line with the text between the echo and the prompt,
// and lets the setting commands change what the reading commands report
// ("stlambda 1310" makes "rdlambda" answer 1310). The power reading comes from
// a PowerSource and goes out in the unit's counts, dBm times 40.
//
// ModelServer puts a ModelUnit on the line of a SimUnit through its responder
// hook and adds what a real line and a misbehaving unit add on top: the time
// the reply spends on the wire at a given baud rate, the unit's own latency,
// faults on demand, and a trace of every exchange. The tests' scripted unit
// and opm-sim therefore share one pty implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sim/Reply.h"

namespace opm::sim {

class SimUnit;

// The unit's count for a power in dBm: dBm * 40, rounded to the nearest
// count and held within what fits in the unit's five characters
// (-9999 to 99999).
int powerCount(double dbm);

// Where the power reading comes from: a constant level or a list of levels
// taken one per reading (starting over at the end), with optional Gaussian
// noise and a linear drift on top. All values in dBm.
class PowerSource {
public:
    static PowerSource constant(double dbm);
    // Throws std::invalid_argument when `dbm` is empty.
    static PowerSource sequence(std::vector<double> dbm);
    // Reads a sequence from a CSV file: one reading per line, taken from the
    // line's last comma-separated field. Blank lines and lines starting with
    // '#' are skipped, and so is a first line that holds no number (a
    // header). Throws std::runtime_error naming the file and line otherwise.
    static PowerSource fromCsv(const std::string& path);  // "-": standard input

    // Adds noise with this standard deviation, from a generator with `seed`.
    PowerSource& noise(double sigmaDb, std::uint32_t seed);
    // Adds `dbPerMinute` for every minute since the source was made.
    PowerSource& drift(double dbPerMinute);

    // The next reading.
    double next();

private:
    std::vector<double> values_;
    std::size_t position_ = 0;
    double sigma_ = 0.0;
    double drift_ = 0.0;
    std::mt19937 random_{1};
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The settings and identity of the unit.
struct UnitState {
    std::string model = "SU12 A0B";  // floor -50 dBm, polarization, 1550 nm only
    std::string serial = "SIM0001";
    std::string revision = "H1.0 opm-sim";
    int wavelength = 1550;
    char rate = 'f';
    std::string mode = "abs";
    std::string polarization = "p1";
    int battery = 85;
};

class ModelUnit {
public:
    ModelUnit(UnitState state, PowerSource power);

    // The answer to one command line (as received, CR LF included): the
    // text that goes between the echo and the prompt. A setting with a valid
    // value changes the state and is answered with nothing; an invalid value
    // is answered with "invalid value" and changes nothing; an unknown
    // command with "unknown command". Not thread-safe on its own.
    std::string answer(const std::string& line);

    const UnitState& state() const { return state_; }

private:
    UnitState state_;
    PowerSource power_;
};

// Whether `word` is one of the command words the unit answers ("rdpwr",
// "stlambda", ...), and all of them as one comma-separated text.
bool isCommandWord(const std::string& word);
std::string commandWordList();

// Misbehaviour on demand. Commands are named by their command word.
struct Faults {
    std::set<std::string> silent;                         // never answered
    int silentEvery = 0;                                  // lines n, 2n, ... not answered
    std::map<std::string, std::chrono::milliseconds> late;  // answered this much later
    std::set<std::string> garbage;                        // answer replaced by junk bytes
    std::map<std::string, int> split;                     // reply cut into this many pieces
    std::chrono::milliseconds splitPause{20};             // between those pieces
    int hangUpAt = 0;                                     // line number that closes the line
    std::function<void()> onHangUp;                       // called right after that hang-up
    int modeSwitchAt = 0;                                 // line number before which abs and rel swap
    std::set<std::string> stream;                         // endless answer, no prompt
    std::set<std::string> ignore;                         // acknowledged, without effect
    std::uint32_t seed = 1;                               // for the junk bytes
};

struct LineTiming {
    int baud = 0;                           // 0: replies take no time on the wire
    std::chrono::milliseconds latency{0};   // the unit's processing time per reply
};

// `reply` re-cut into chunks so that each arrives when its last byte would
// have crossed a wire at `baud` (10 bits per byte: start, 8 data, stop). The
// pauses of the pieces stay in front of them. `baud` <= 0 leaves it as it is.
Reply paced(Reply reply, int baud);

// A time-stamped record of the traffic, one line per event, written through
// (flushed) so that it is complete whenever it is read; the bytes shown as
// the library's trace shows them (monitor/TraceBytes.h).
class Trace {
public:
    // Throws std::runtime_error when the file cannot be opened.
    explicit Trace(const std::string& path);

    void received(const std::string& bytes);
    void sent(const std::string& bytes, std::chrono::milliseconds after);
    void note(const std::string& text);

private:
    void write(const std::string& direction, const std::string& text);

    std::mutex mutex_;
    std::ofstream out_;
};

// Serves a ModelUnit on a SimUnit until destroyed.
//
// Faults apply in this order: hang-up, silence, endless stream, then the
// answer with garbage, split, late, latency and wire pacing. A silent line is
// not acted on (a setting stays as it was). An endless stream (the echo, then
// the answer and CR LF over and over, at the wire speed of `timing.baud`, or
// 57600 baud when none is given) runs until the next command line arrives,
// which drops whatever of it the host has not read yet.
class ModelServer {
public:
    // `trace` may be null; it must outlive the server.
    ModelServer(SimUnit& line, ModelUnit unit, Faults faults, LineTiming timing, Trace* trace = nullptr);
    ~ModelServer();
    ModelServer(const ModelServer&) = delete;
    ModelServer& operator=(const ModelServer&) = delete;

    // The reply to one received line; what the responder hook calls.
    Reply respond(const std::string& line);

    // Runs `hook` on the line's thread right before --hang-up-at closes the
    // line, so that what goes with the line (a link to its port) is gone
    // by the time the host sees the hang-up.
    void onHangUp(std::function<void()> hook);

    UnitState state() const;

private:
    // Shared with the responder hook, so that a line being answered while
    // the server goes away still finds its state.
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace opm::sim
