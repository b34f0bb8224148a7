// opm: look at a unit, log its readings, read and change its settings.
//
// Built on the public opm::PowerMonitor class only. Every command opens the
// port, talks to the unit and ends; a failure ends the command at once with
// the unit's last-error text on stderr, so no failure value is ever printed
// as if it were a reading.
//
// Exit codes: 0 done; 1 the port or the unit failed (or the unit's answer held
// no value); 2 the command line is wrong (including a value that is not valid
// for the setting); 3 the setting is not supported by this model.
#include <opm/PowerMonitor.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnsupported = 3;

// getPower()'s markers, which are never a reading.
constexpr double kNoReading = 100.0;
constexpr double kBelowFloor = 101.0;

// The wavelengths the library knows, in the order they are listed.
constexpr int kKnownWavelengths[] = {1550, 1310, 1480, 850, 980};

const std::vector<std::string> kSettingNames = {"wavelength", "rate", "mode", "polarization"};

// Ends the command: `message` goes to stderr, `code` is the exit code.
struct ToolError {
    int code;
    std::string message;
};

// Set by SIGINT and SIGTERM; `opm power` stops after the current reading.
volatile std::sig_atomic_t stopRequested = 0;

extern "C" void requestStop(int) { stopRequested = 1; }

std::string localTimeWithMillis()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int millis = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03d", millis);
    return text;
}

std::string fixed2(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

std::string milliwatts(double dbm)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", std::pow(10.0, dbm / 10.0));
    return text;
}

// One open unit. Construction fails with the library's last-error text when
// the port did not open or the first exchange failed; later, each reading
// that fails ends the command the same way.
class Unit {
public:
    explicit Unit(std::string port) : port_(std::move(port)), monitor_(port_.c_str())
    {
        if (!monitor_.isOpen()) {
            // The constructor's record is the failed model query on the
            // closed port; a second open() records why the port is closed.
            monitor_.open();
            fail();
        }
        if (!lastError().empty())
            fail();
    }

    opm::PowerMonitor& monitor() { return monitor_; }
    const std::string& port() const { return port_; }

    std::string lastError() { return monitor_.getLastError(); }

    // Ends the command with the last-error text, or with `answerWithout`
    // when the library recorded no failure (an answer without its value).
    [[noreturn]] void fail(const std::string& answerWithout = "the unit did not answer as expected")
    {
        const std::string recorded = lastError();
        throw ToolError{kExitFailure, port_ + ": " + (recorded.empty() ? answerWithout : recorded)};
    }

    // A text result, failed when it is "error".
    std::string text(const char* result, const char* what)
    {
        const std::string value = result ? result : "error";
        if (value == "error" || !lastError().empty())
            fail(std::string("the unit's answer holds no ") + what);
        return value;
    }

    // A number, failed when a failure was recorded meanwhile.
    template <class T>
    T number(T value)
    {
        if (!lastError().empty())
            fail();
        return value;
    }

    std::vector<int> supportedWavelengths() const
    {
        std::vector<int> supported;
        for (int wavelength : kKnownWavelengths)
            if (monitor_.supportsWavelength(wavelength))
                supported.push_back(wavelength);
        return supported;
    }

private:
    std::string port_;
    opm::PowerMonitor monitor_;
};

std::string listNm(const std::vector<int>& wavelengths)
{
    if (wavelengths.empty())
        return "none";
    std::string text;
    for (int wavelength : wavelengths)
        text += (text.empty() ? "" : ", ") + std::to_string(wavelength);
    return text + " nm";
}

// ---- get / set ----------------------------------------------------------

// The current value of a setting, as JSON (a number or a text).
json readSetting(Unit& unit, const std::string& name)
{
    opm::PowerMonitor& monitor = unit.monitor();
    if (name == "wavelength") {
        const int wavelength = unit.number(monitor.getWavelength());
        if (wavelength == 0)
            unit.fail("the unit's answer holds no wavelength");
        return wavelength;
    }
    if (name == "rate") {
        const char rate = unit.number(monitor.getSampleRate());
        if (rate == 'e')
            unit.fail("the unit's answer holds no sample rate");
        return std::string(1, rate);
    }
    if (name == "mode")
        return unit.text(monitor.getMode(), "measurement mode");
    if (!monitor.hasPolarization())
        throw ToolError{kExitUnsupported, "polarization: not supported by this model"};
    return unit.text(monitor.getPolarization(), "polarization");
}

std::string showSetting(const std::string& name, const json& value)
{
    if (name == "wavelength")
        return std::to_string(value.get<int>()) + " nm";
    return value.get<std::string>();
}

int runGet(const std::string& port, const std::string& name, bool asJson)
{
    Unit unit(port);
    const json value = readSetting(unit, name);
    if (asJson)
        std::cout << json{{"port", port}, {"name", name}, {"value", value}}.dump() << "\n";
    else
        std::cout << showSetting(name, value) << "\n";
    return 0;
}

[[noreturn]] void invalidValue(const std::string& name, const std::string& value, const std::string& expected)
{
    throw ToolError{kExitUsage, name + " " + value + ": not a valid value (" + expected + ")"};
}

int runSet(const std::string& port, const std::string& name, const std::string& value)
{
    // The value is checked before the port is touched; what the model
    // supports needs the unit's model text.
    int wavelength = 0;
    if (name == "wavelength") {
        const bool digits = !value.empty() && value.size() <= 4 &&
                            std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); });
        wavelength = digits ? std::stoi(value) : 0;
        if (std::find(std::begin(kKnownWavelengths), std::end(kKnownWavelengths), wavelength) ==
            std::end(kKnownWavelengths))
            invalidValue(name, value, "one of 1550, 1310, 1480, 850, 980 nm");
    } else if (name == "rate") {
        if (value != "f" && value != "s")
            invalidValue(name, value, "f or s");
    } else if (name == "mode") {
        if (value != "abs" && value != "rel")
            invalidValue(name, value, "abs or rel");
    } else if (value != "p1" && value != "p2") {
        invalidValue(name, value, "p1 or p2");
    }

    Unit unit(port);
    opm::PowerMonitor& monitor = unit.monitor();
    bool done = false;
    if (name == "wavelength") {
        if (!monitor.supportsWavelength(wavelength))
            throw ToolError{kExitUnsupported, "wavelength " + value + " nm: not supported by this model (it supports " +
                                                  listNm(unit.supportedWavelengths()) + ")"};
        done = monitor.setWavelength(wavelength);
    } else if (name == "rate") {
        done = monitor.setSampleRate(value[0]);
    } else if (name == "mode") {
        done = monitor.setMode(value.c_str());
    } else {
        if (!monitor.hasPolarization())
            throw ToolError{kExitUnsupported, "polarization: not supported by this model"};
        done = monitor.setPolarization(value.c_str());
    }
    if (!done)
        unit.fail("the library refused the setting");
    std::cout << name << " set to " << value << (name == "wavelength" ? " nm" : "") << "\n";
    return 0;
}

// ---- info -----------------------------------------------------------------

int runInfo(const std::string& port, bool asJson)
{
    Unit unit(port);
    opm::PowerMonitor& monitor = unit.monitor();

    // Text results share one buffer in the library: each is copied at once.
    const std::string model = unit.text(monitor.getModel(), "model designation");
    const std::string serial = unit.text(monitor.getSerial(), "serial number");
    const std::string revision = unit.text(monitor.getRevInfo(), "revision text");
    const int channel = unit.number(monitor.getChannel());
    const int battery = unit.number(monitor.getBatteryPower());
    const json wavelength = readSetting(unit, "wavelength");
    const json rate = readSetting(unit, "rate");
    const json mode = readSetting(unit, "mode");
    const bool hasPolarization = monitor.hasPolarization();
    const json polarization = hasPolarization ? readSetting(unit, "polarization") : json();
    const std::vector<int> wavelengths = unit.supportedWavelengths();
    const double floor = monitor.powerFloorDbm();
    const bool hasFloor = floor != kNoReading;

    if (asJson) {
        json out = {
            {"port", port},
            {"model", model},
            {"serial", serial},
            {"revision", revision},
            {"channel", channel == 0 ? json() : json(channel)},
            {"battery", battery},
            {"wavelength", wavelength},
            {"rate", rate},
            {"mode", mode},
            {"polarization", polarization},
            {"supports",
             {{"wavelengths", wavelengths},
              {"power_floor_dbm", hasFloor ? json(floor) : json()},
              {"polarization", hasPolarization}}},
        };
        std::cout << out.dump(2) << "\n";
        return 0;
    }

    std::string revisionShown = revision;
    for (std::size_t at = 0; (at = revisionShown.find("\r\n", at)) != std::string::npos;)
        revisionShown.replace(at, 2, "\n                       ");
    const auto row = [](const char* label, const std::string& value) {
        std::printf("%-22s %s\n", label, value.c_str());
    };
    row("port", port);
    row("model", model);
    row("serial number", serial);
    row("revision", revisionShown);
    row("channel", channel == 0 ? "none assigned" : std::to_string(channel));
    row("battery", std::to_string(battery));
    row("wavelength", showSetting("wavelength", wavelength));
    row("sample rate", rate.get<std::string>());
    row("mode", mode.get<std::string>());
    row("polarization", hasPolarization ? polarization.get<std::string>() : "not on this model");
    row("supported wavelengths", listNm(wavelengths));
    row("power floor", hasFloor ? fixed2(floor) + " dBm" : "none: this model gives no power reading");
    return 0;
}

// ---- power ----------------------------------------------------------------

// Sleeps until `until` or until a stop is requested, whichever comes first.
void sleepUntil(Clock::time_point until)
{
    while (!stopRequested) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero())
            return;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        timespec pause{static_cast<std::time_t>(seconds.count()),
                       static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
        ::nanosleep(&pause, nullptr);  // a signal ends it early
    }
}

// The CSV log: a header, one complete row per reading, flushed as it goes.
class CsvLog {
public:
    explicit CsvLog(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "w"))
    {
        if (!file_)
            throw ToolError{kExitFailure, path + ": " + std::strerror(errno)};
        write("time,power_dbm,power_mw,status\n");
    }
    ~CsvLog()
    {
        if (file_)
            std::fclose(file_);
    }
    CsvLog(const CsvLog&) = delete;
    CsvLog& operator=(const CsvLog&) = delete;

    void row(const std::string& time, const std::string& dbm, const std::string& mw, const char* status)
    {
        write(time + "," + dbm + "," + mw + "," + status + "\n");
    }

    void close()
    {
        std::FILE* file = file_;
        file_ = nullptr;
        if (std::fclose(file) != 0)
            throw ToolError{kExitFailure, path_ + ": " + std::strerror(errno)};
    }

private:
    void write(const std::string& text)
    {
        if (std::fputs(text.c_str(), file_) < 0 || std::fflush(file_) != 0)
            throw ToolError{kExitFailure, path_ + ": " + std::strerror(errno)};
    }

    std::string path_;
    std::FILE* file_;
};

int runPower(const std::string& port, std::optional<long> count, double interval, const std::string& csvPath,
             bool asJson)
{
    // No SA_RESTART, so that a sleep ends at once; SA_RESETHAND, so that a
    // second Ctrl-C ends the tool without waiting.
    struct sigaction action {};
    action.sa_handler = requestStop;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Unit unit(port);
    std::optional<CsvLog> csv;
    if (!csvPath.empty())
        csv.emplace(csvPath);
    const double floor = unit.monitor().powerFloorDbm();

    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
    Clock::time_point next = Clock::now();
    for (long taken = 0; !stopRequested && (!count || taken < *count); ++taken) {
        if (taken > 0) {
            next += period;
            // Behind schedule (a slow answer): start again from now rather
            // than catching up with a burst.
            if (next < Clock::now())
                next = Clock::now();
            sleepUntil(next);
            if (stopRequested)
                break;
        }
        const double value = unit.monitor().getPower();
        const std::string time = localTimeWithMillis();
        if (!unit.lastError().empty()) {
            if (csv)
                csv->close();
            unit.fail();
        }

        const char* status = "ok";
        std::string shown = fixed2(value) + " dBm";
        if (value == kBelowFloor) {
            status = "below-floor";
            shown = "below the power floor (" + fixed2(floor) + " dBm)";
        } else if (value == kNoReading) {
            status = "no-reading";
            shown = "no reading (this model gives no power reading)";
        }
        const bool reading = std::strcmp(status, "ok") == 0;

        if (csv)
            csv->row(time, reading ? fixed2(value) : "", reading ? milliwatts(value) : "", status);
        if (asJson) {
            json line = {{"time", time}, {"status", status}, {"dbm", json()}, {"mw", json()}};
            if (reading) {
                line["dbm"] = value;
                line["mw"] = std::pow(10.0, value / 10.0);
            }
            std::cout << line.dump() << std::endl;
        } else {
            std::cout << time << "  " << shown << std::endl;
        }
    }
    if (csv)
        csv->close();
    return 0;
}

// ---- ports ----------------------------------------------------------------

// "ttyS10" after "ttyS2": digits compare as numbers.
bool naturalLess(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

// A legacy serial port node exists for every possible UART; the kernel says
// through sysfs (without opening anything) whether hardware is behind it.
bool hasUart(const std::string& name)
{
    std::ifstream type("/sys/class/tty/" + name + "/type");
    std::string value;
    return !(type >> value) || value != "0";
}

int runPorts()
{
    std::error_code error;
    std::vector<std::pair<std::string, std::string>> byId;
    for (const auto& entry : fs::directory_iterator("/dev/serial/by-id", error)) {
        std::error_code ignored;
        byId.emplace_back(entry.path().string(), fs::canonical(entry.path(), ignored).string());
    }
    std::vector<std::string> devices;
    for (const auto& entry : fs::directory_iterator("/dev", error)) {
        const std::string name = entry.path().filename().string();
        const bool candidate = name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0 ||
                               (name.rfind("ttyS", 0) == 0 && hasUart(name));
        if (candidate)
            devices.push_back(entry.path().string());
    }
    std::sort(byId.begin(), byId.end());
    std::sort(devices.begin(), devices.end(), naturalLess);
    for (const auto& [link, target] : byId)
        std::cout << link << " -> " << target << "\n";
    for (const std::string& device : devices)
        std::cout << device << "\n";
    if (byId.empty() && devices.empty())
        std::cerr << "opm: no serial ports found\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Talk to an optical power monitor on a serial port."};
    app.require_subcommand(1);
    app.footer("Exit codes: 0 done, 1 the port or the unit failed, 2 bad command line or value, "
               "3 not supported by this model.");

    std::string port, name, value, csvPath;
    bool asJson = false;
    long count = 0;
    double interval = 1.0;

    auto* info = app.add_subcommand("info", "Identity, settings and what the model supports");
    info->add_option("PORT", port, "Serial port, such as /dev/ttyUSB0")->required();
    info->add_flag("--json", asJson, "Print JSON");

    auto* power = app.add_subcommand("power", "Read the optical power, until Ctrl-C without --count");
    power->add_option("PORT", port, "Serial port")->required();
    auto* countOption = power->add_option("--count", count, "Number of readings")->check(CLI::PositiveNumber);
    power->add_option("--interval", interval, "Seconds between readings")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    power->add_option("--csv", csvPath, "Also write the readings to a CSV file")->type_name("FILE");
    power->add_flag("--json", asJson, "Print one JSON object per reading");

    auto* get = app.add_subcommand("get", "Read a setting: wavelength, rate, mode or polarization");
    get->add_option("PORT", port, "Serial port")->required();
    get->add_option("NAME", name, "Setting")->required()->check(CLI::IsMember(kSettingNames));
    get->add_flag("--json", asJson, "Print JSON");

    auto* set = app.add_subcommand("set", "Change a setting: wavelength, rate, mode or polarization");
    set->add_option("PORT", port, "Serial port")->required();
    set->add_option("NAME", name, "Setting")->required()->check(CLI::IsMember(kSettingNames));
    set->add_option("VALUE", value, "New value: nm for wavelength, f/s, abs/rel, p1/p2")->required();

    auto* ports = app.add_subcommand("ports", "List candidate serial ports (without opening them)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }

    try {
        if (info->parsed())
            return runInfo(port, asJson);
        if (power->parsed())
            return runPower(port, countOption->count() ? std::optional<long>(count) : std::nullopt, interval, csvPath,
                            asJson);
        if (get->parsed())
            return runGet(port, name, asJson);
        if (set->parsed())
            return runSet(port, name, value);
        if (ports->parsed())
            return runPorts();
    } catch (const ToolError& e) {
        std::cout.flush();
        std::cerr << "opm: " << e.message << "\n";
        return e.code;
    } catch (const std::exception& e) {
        std::cerr << "opm: " << e.what() << "\n";
        return kExitFailure;
    }
    return kExitUsage;
}
