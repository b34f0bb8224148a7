// Reading a unit and showing what it said: shared by the subcommands.
#pragma once

#include "tool.h"

#include <opm/PowerMonitor.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace opm::cli {

extern const std::vector<std::string> kSettingNames;

// One open unit. Construction fails with the library's last-error text when
// the port did not open or the first exchange failed; later, each reading
// that fails ends the command the same way.
class Unit {
public:
    explicit Unit(std::string port);

    opm::PowerMonitor& monitor() { return monitor_; }
    const std::string& port() const { return port_; }

    std::string lastError();

    // Whether the call this thread just made into the library failed.
    static bool lastCallFailed();

    // Ends the command with the failure the library just recorded, or,
    // when it recorded none (every failure ends a command, so any text is
    // this one), as an answer that held no `what`.
    [[noreturn]] void fail(const std::string& what = "value");
    [[noreturn]] void failWithout(const std::string& what);

    // A text result of the call just made: a failure ends the command, and
    // so does "error" (the answer held no `what`).
    std::string text(const char* result, const char* what);

    // A number from the call just made; a failure ends the command.
    template <class T>
    T number(T value, const char* what)
    {
        if (lastCallFailed())
            fail(what);
        return value;
    }

    std::vector<int> supportedWavelengths() const { return monitor_.supportedWavelengths(); }

private:
    std::string port_;
    opm::PowerMonitor monitor_;
};

// The current value of a setting, as JSON (a number or a text).
nlohmann::json readSetting(Unit& unit, const std::string& name);
std::string showSetting(const std::string& name, const nlohmann::json& value);

// "1550, 1310 nm", or "none".
std::string listNm(const std::vector<int>& wavelengths);

std::string fixed2(double value);

// ---- Readings of optical power -------------------------------------------

// reconnected: with --keep-going, the unit answers again after a gap (no value).
enum class Status { ok, belowFloor, noReading, failed, reconnected };

// "ok", "below-floor", "no-reading", "failed": the words of logs.
const char* statusWord(Status status);

// What a row names besides the reading: the unit's serial number and what
// it measures in, as they were when the reading was taken.
struct Identity {
    std::string serial;
    bool relative = false;       // relative mode: a ratio in dB, not a power
    double floorDbm = kNoReading;

    // "dBm", or "dB" in relative mode.
    const char* unit() const { return relative ? "dB" : "dBm"; }
    bool operator==(const Identity& other) const
    {
        return serial == other.serial && relative == other.relative && floorDbm == other.floorDbm;
    }
    bool operator!=(const Identity& other) const { return !(*this == other); }
};

struct Reading {
    Status status = Status::failed;
    double value = 0.0;   // in `identity.unit()`, when the status is ok
    std::string message;  // why, when it failed
    Identity identity;
};

// A unit being read in a run of `opm power` or `opm watch`: its identity,
// read at the start and again when the port is opened anew, and whether the
// unit is still in the run. Only the thread that calls read() touches it
// after construction; each reading carries the identity it was taken under.
class Source {
public:
    // Opens `port`; a port that does not open, or a unit that does not
    // answer, gives a source whose first reading is that failure. With
    // `keepGoing` a later failure keeps the unit in the run (keep_going.h).
    explicit Source(std::string port, bool keepGoing = false);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    const std::string& port() const { return port_; }
    bool live() const { return live_; }

    // `average` readings, their mean taken in linear units (mW, or the ratio
    // in relative mode) and given back in dBm (dB). A failure takes the
    // unit out of the run: later calls give nothing to show. With
    // keep-going the unit stays: after a failure that lost the port, each
    // call tries to open it again and read, and gives nothing until the unit
    // answers, then one reading `reconnected` whose message tells the length
    // of the gap (and what changed, when the unit on the port names another
    // serial number or mode). A failed attempt waits out the second before it
    // returns.
    std::optional<Reading> read(int average);

private:
    // Opens the port in a new monitor (the model is read anew) and reads the
    // serial number, the mode and the floor; throws ToolError when the port
    // does not open or the unit does not say them.
    void identify();
    std::optional<Reading> reconnect();

    std::string port_;
    std::unique_ptr<Unit> unit_;
    Identity identity_;
    bool live_ = true;
    std::string openFailure_;
    bool keepGoing_ = false;
    bool lost_ = false;
    std::chrono::steady_clock::time_point lostAt_;
    int attempts_ = 0;
};

// How a reading reads in text: "-30.85 dBm", "below the power floor (...)".
std::string showReading(const Reading& reading);

// Time stamps of rows: ISO 8601 with milliseconds and the offset of the
// local time zone, "2024-05-01T14:00:00.250+02:00", or in UTC,
// "2024-05-01T12:00:00.250Z".
std::string isoTime(std::chrono::system_clock::time_point when, bool utc);

}  // namespace opm::cli
