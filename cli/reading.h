// Reading a unit and showing what it said: shared by the subcommands.
#pragma once

#include "tool.h"

#include <opm/PowerMonitor.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace opm::cli {

// getPower()'s markers, which are never a reading.
constexpr double kNoReading = 100.0;
constexpr double kBelowFloor = 101.0;

// The wavelengths the library knows, in the order they are listed.
constexpr int kKnownWavelengths[] = {1550, 1310, 1480, 850, 980};

extern const std::vector<std::string> kSettingNames;

// One open unit. Construction fails with the library's last-error text when
// the port did not open or the first exchange failed; later, each reading
// that fails ends the command the same way.
class Unit {
public:
    explicit Unit(std::string port);

    opm::PowerMonitor& monitor() { return monitor_; }
    const std::string& port() const { return port_; }

    std::string lastError() { return monitor_.getLastError(); }

    // Ends the command with the last-error text, or with `answerWithout`
    // when the library recorded no failure (an answer without its value).
    [[noreturn]] void fail(const std::string& answerWithout = "the unit did not answer as expected");

    // A text result, failed when it is "error".
    std::string text(const char* result, const char* what);

    // A number, failed when a failure was recorded meanwhile.
    template <class T>
    T number(T value)
    {
        if (!lastError().empty())
            fail();
        return value;
    }

    std::vector<int> supportedWavelengths() const;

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
std::string milliwatts(double dbm);

// The present local time, to the millisecond: "2024-05-01 12:00:00.250".
std::string localTimeWithMillis();

}  // namespace opm::cli
