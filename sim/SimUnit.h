// A simulated power monitor on a real pseudo-terminal, for tests.
//
// The code under test opens path() by name, like any serial port, sets its own
// line settings and talks to it. The simulated unit sits on the master side:
//
// * Raw first. A fresh pty slave echoes and maps CR to NL; the constructor
//   opens the slave once and makes it raw before anyone else can use it.
// * The slave stays open. The unit keeps that descriptor for its whole life,
//   so the master never sees a hang-up when the host closes and reopens the
//   port, and the line settings survive the reopen. Only hangUp() (or the
//   destructor) ends the line.
// * One background thread runs a poll loop on the (non-blocking) master. It
//   records every byte received, cuts the input into lines ending at "\n" and
//   asks the responder (by default the Script) for a Reply to each line.
// * Output never blocks. Replies go into a queue of pieces, each due at a
//   given time; the loop writes what is due and, when the pty is full (a
//   blocking write would stall once some KiB lie unread), waits for POLLOUT,
//   so input keeps being read while the host is not reading. Replies go out in
//   the order of their lines, pieces in the order given.
//
// The unit writes nothing on its own: only replies to received lines and what
// send() is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "sim/Reply.h"
#include "sim/Script.h"

namespace opm::sim {

class SimUnit {
public:
    // Opens the pty and starts the unit; throws std::system_error on failure.
    SimUnit();
    // Stops the unit and closes the line; pending output is dropped.
    ~SimUnit();
    SimUnit(const SimUnit&) = delete;
    SimUnit& operator=(const SimUnit&) = delete;

    // The slave device the code under test opens (e.g. "/dev/pts/7").
    const std::string& path() const;

    // --- What the unit answers ---

    // Replaces the script by any responder (it runs on the unit's thread). An
    // empty responder gives the script back.
    void setResponder(Responder responder);
    // The script that answers while no other responder is set.
    Script& script();
    // Shorthands for script().on/onNth/onAny/count.
    void on(const std::string& key, Answer answer);
    void onNth(const std::string& key, int n, Answer answer);
    void onAny(Answer answer);
    int count(const std::string& key) const;

    // --- What the unit has received ---

    // Every byte received since construction or the last clearReceived().
    std::string received() const;
    void clearReceived();
    // Waits until received() holds at least `nbytes`; false on timeout.
    bool waitReceived(std::size_t nbytes, std::chrono::milliseconds timeout) const;
    // Complete lines received (and answered) so far; not reset by clearReceived().
    std::size_t lines() const;
    // Waits until lines() >= n, i.e. the n-th line's reply is queued; false on timeout.
    bool waitLines(std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits until every reply queued so far has been written to the pty in
    // full (or dropped: cancelOutput, hang-up); false on timeout. After
    // waitLines(n), all the unit will say to the first n lines is then on
    // the line, unread or read.
    bool waitSent(std::chrono::milliseconds timeout) const;

    // --- Driving the line ---

    // Sends bytes unasked, right after any output already queued.
    void send(std::string bytes);
    void send(Reply reply);
    // Drops queued output not yet written, and what the host has not read yet.
    void cancelOutput();
    // Closes the master: the host's reads end with EOF or EIO, the slave path
    // disappears and the unit stays silent from then on. Idempotent.
    void hangUp();
    bool hungUp() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace opm::sim
