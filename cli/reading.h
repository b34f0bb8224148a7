// Reading a unit and showing what it said: shared by the subcommands.
#pragma once

#include "tool.h"

#include <opm/PowerMonitor.h>
#include <opm/UnitSupervisor.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace opm::cli {

extern const std::vector<std::string> kSettingNames;

// Whether a one-shot command prints JSON: --json or --format json; both,
// with another format, are refused (exit 2).
bool jsonWanted(bool asJson, const std::string& format);

// ---- Ports and named units ---------------------------------------------------

// A port as the command line gives it: a device path, or the name of a unit
// in the units file (os::unitsFile()), one unit a line, "NAME PORT [SERIAL]",
// blanks between, # to the end of a line a comment. A name is letters,
// digits and "._-", and stands for its port with its serial number expected.
struct GivenPort {
    std::string given;   // as on the command line: what messages and rows name
    std::string port;    // the port the library opens
    std::string serial;  // expected serial number; empty: any unit
};
GivenPort resolvePort(const std::string& given);
// Each of `given` resolved; two that are one port (a link and its target,
// a name and its port) are refused before anything opens (exit 2, naming
// both).
std::vector<GivenPort> resolvePorts(const std::vector<std::string>& given);

// What the tool says of a port that did not open, decided from the kind:
// "PORT: not a serial port", "PORT: held by another program (PID 1234
// (minicom))", else "PORT: " and the library's text.
std::string openFailure(const std::string& port, const std::string& path, opm::FailureKind kind,
                        const std::string& text);
// The exit code for a port that did not open: kExitUsage for one that is no
// serial port, kExitFailure otherwise.
int openFailureCode(opm::FailureKind kind);


// One open unit. Construction fails with the library's last-error text when
// the port did not open or the first exchange failed; later, each reading
// that fails ends the command the same way.
class Unit {
public:
    // `port` as the command line gives it (a named unit included): a path
    // that is no serial port is refused before it opens (exit 2); a named
    // unit with another serial number fails (exit 1).
    explicit Unit(const std::string& port);

    opm::PowerMonitor& monitor() { return monitor_; }
    const std::string& port() const { return port_; }
    const std::string& path() const { return spec_.port; }

    std::string lastError();

    // Whether the call this thread just made into the library failed.
    static bool lastCallFailed();

    // Ends the command with the failure the library just recorded, or,
    // when it recorded none (every failure ends a command, so any text is
    // this one), as an answer that held no `what`.
    [[noreturn]] void fail(const std::string& what = "value");
    [[noreturn]] void failWithout(const std::string& what);

    // A text result of the call just made: a failure (by the call status)
    // ends the command; a null text is an answer that held no `what`.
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
    static const GivenPort& checked(const GivenPort& target);

    GivenPort spec_;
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

// "ok", "below-floor", "no-reading", "failed", "reconnected", "absent": the
// words of logs.
const char* statusWord(opm::RecordStatus status);

// The linear unit of --unit beside dBm: none, mW, µW (also "uW") or W.
enum class Linear { none, mW, uW, W };
Linear parseLinear(const std::string& text);
// "mW", "µW", "W"; in a CSV header or a JSON key "mW", "uW", "W".
const char* linearName(Linear unit);
const char* linearKey(Linear unit);
// A power in dBm in the linear unit, to four significant digits.
std::string linearValue(double dBm, Linear unit);
double linearNumber(double dBm, Linear unit);

// "dBm", or "dB" in relative mode.
inline const char* unitOf(const opm::UnitRecord& record) { return record.relative ? "dB" : "dBm"; }

// "PORT: message", as the tools say a failure or a reconnection on
// standard error.
inline std::string portSays(const opm::UnitRecord& record) { return record.port + ": " + record.message; }

// How a reading reads in text: "-30.85 dBm", "below the power floor (...)".
std::string showReading(const opm::UnitRecord& record, Linear linear = Linear::none);

// Time stamps of rows: ISO 8601 with milliseconds and the offset of the
// local time zone, "2024-05-01T14:00:00.250+02:00", or in UTC,
// "2024-05-01T12:00:00.250Z".
std::string isoTime(std::chrono::system_clock::time_point when, bool utc);

}  // namespace opm::cli
