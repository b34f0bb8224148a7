// ModelServer puts a ModelUnit on the line of a SimUnit through its responder
// hook and adds what a real line and a misbehaving unit add on top: the time
// the reply spends on the wire at a given baud rate, the unit's own latency,
// faults on demand, and a trace of every exchange. The tests' scripted unit
// and opm-sim therefore share one pty implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "sim/ModelUnit.h"
#include "sim/Pacing.h"
#include "sim/Reply.h"
#include "sim/Trace.h"

namespace opm::sim {

class SimUnit;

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
