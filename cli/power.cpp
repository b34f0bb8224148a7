// `opm power`: read the optical power, print it and log it.
#include "keep_going.h"
#include "os.h"
#include "reading.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

namespace opm::cli {

namespace {

using nlohmann::json;
using os::Clock;

// The CSV log: a header, one complete row per reading, flushed as it goes.
class CsvLog {
public:
    // With `withMessage` (--keep-going) a fifth column says why a reading
    // failed or what ended a gap.
    CsvLog(const std::string& path, bool withMessage)
        : path_(path), file_(std::fopen(path.c_str(), "w")), withMessage_(withMessage)
    {
        if (!file_)
            throw ToolError{kExitFailure, path + ": " + std::strerror(errno)};
        write(withMessage_ ? "time,power_dbm,power_mw,status,message\n" : "time,power_dbm,power_mw,status\n");
    }
    ~CsvLog()
    {
        if (file_)
            std::fclose(file_);
    }
    CsvLog(const CsvLog&) = delete;
    CsvLog& operator=(const CsvLog&) = delete;

    void row(const std::string& time, const std::string& dbm, const std::string& mw, const char* status,
             const std::string& message = "")
    {
        write(time + "," + dbm + "," + mw + "," + status + (withMessage_ ? "," + quoted(message) : "") + "\n");
    }

    void close()
    {
        std::FILE* file = file_;
        file_ = nullptr;
        if (std::fclose(file) != 0)
            throw ToolError{kExitFailure, path_ + ": " + std::strerror(errno)};
    }

private:
    static std::string quoted(const std::string& text)
    {
        if (text.empty())
            return text;
        std::string out = "\"";
        for (char c : text)
            out += c == '"' ? std::string("\"\"") : std::string(1, c);
        return out + "\"";
    }

    void write(const std::string& text)
    {
        if (std::fputs(text.c_str(), file_) < 0 || std::fflush(file_) != 0)
            throw ToolError{kExitFailure, path_ + ": " + std::strerror(errno)};
    }

    std::string path_;
    std::FILE* file_;
    bool withMessage_;
};

int runPower(const std::string& port, std::optional<long> count, double interval, const std::string& csvPath,
             bool asJson, bool keepGoing)
{
    os::installStopHandler();

    Unit unit(port);
    opm::PowerMonitor& monitor = unit.monitor();
    std::optional<CsvLog> csv;
    if (!csvPath.empty())
        csv.emplace(csvPath, keepGoing);
    const double floor = monitor.powerFloorDbm();

    // A row without a power (failed, reconnected) carries `message`.
    const auto emit = [&](const std::string& time, const char* status, double value, const std::string& message) {
        const bool reading = std::strcmp(status, "ok") == 0;
        if (csv)
            csv->row(time, reading ? fixed2(value) : "", reading ? milliwatts(value) : "", status, message);
        if (asJson) {
            json line = {{"time", time}, {"status", status}, {"dbm", json()}, {"mw", json()}};
            if (reading) {
                line["dbm"] = value;
                line["mw"] = std::pow(10.0, value / 10.0);
            }
            if (keepGoing)
                line["message"] = message.empty() ? json() : json(message);
            std::cout << line.dump() << std::endl;
            return;
        }
        std::string shown;
        if (reading)
            shown = fixed2(value) + " dBm";
        else if (std::strcmp(status, "below-floor") == 0)
            shown = "below the power floor (" + fixed2(floor) + " dBm)";
        else if (std::strcmp(status, "no-reading") == 0)
            shown = "no reading (this model gives no power reading)";
        else
            shown = std::string(status) + ": " + message;
        std::cout << time << "  " << shown << std::endl;
    };

    bool anyFailed = false;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
    Clock::time_point next = Clock::now();
    for (long taken = 0; !os::stopRequested() && (!count || taken < *count); ++taken) {
        if (taken > 0) {
            next += period;
            // Behind schedule (a slow answer): start again from now rather
            // than catching up with a burst.
            if (next < Clock::now())
                next = Clock::now();
            os::sleepUntil(next);
            if (os::stopRequested())
                break;
        }
        double value = monitor.getPower();
        std::string time = localTimeWithMillis();
        if (opm::PowerMonitor::callStatus() != opm::CallStatus::ok) {
            if (!keepGoing) {
                if (csv)
                    csv->close();
                unit.fail();
            }
            anyFailed = true;
            const std::string message = failureMessage(unit.lastError());
            emit(time, "failed", 0.0, message);
            if (!portLost(message))
                continue;
            const Clock::time_point lost = Clock::now();
            int attempts = 0;
            if (!reconnect(monitor, value, attempts))
                break;
            time = localTimeWithMillis();
            char gap[128];
            std::snprintf(gap, sizeof gap, "the unit answers again: port reopened after %.1f s (%d attempt%s)",
                          std::chrono::duration<double>(Clock::now() - lost).count(), attempts,
                          attempts == 1 ? "" : "s");
            emit(time, "reconnected", 0.0, gap);
            next = Clock::now();
        }

        const char* status = value == kBelowFloor ? "below-floor" : value == kNoReading ? "no-reading" : "ok";
        emit(time, status, value, "");
    }
    if (csv)
        csv->close();
    return anyFailed ? kExitFailure : 0;
}

}  // namespace

Command addPower(CLI::App& app)
{
    struct Options {
        std::string port, csvPath;
        long count = 0;
        double interval = 1.0;
        bool asJson = false, keepGoing = false;
        CLI::Option* countOption = nullptr;
    };
    auto options = std::make_shared<Options>();
    auto* power = app.add_subcommand("power", "Read the optical power, until Ctrl-C without --count");
    power->add_option("PORT", options->port, "Serial port")->required();
    options->countOption =
        power->add_option("--count", options->count, "Number of readings")->check(CLI::PositiveNumber);
    power->add_option("--interval", options->interval, "Seconds between readings")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    power->add_option("--csv", options->csvPath, "Also write the readings to a CSV file")->type_name("FILE");
    power->add_flag("--json", options->asJson, "Print one JSON object per reading");
    power->add_flag("--keep-going", options->keepGoing,
                    "A failed reading becomes a row (status failed, with a message) and the run goes on; after a "
                    "hang-up or a failed write the port is opened again once a second until the unit answers "
                    "(a row with status reconnected marks the gap)");
    return {power, [options] {
                const std::optional<long> count =
                    options->countOption->count() ? std::optional<long>(options->count) : std::nullopt;
                return runPower(options->port, count, options->interval, options->csvPath, options->asJson,
                                options->keepGoing);
            }};
}

}  // namespace opm::cli
