// `opm power`: read the optical power, print it and log it.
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
    os::installStopHandler();

    Unit unit(port);
    std::optional<CsvLog> csv;
    if (!csvPath.empty())
        csv.emplace(csvPath);
    const double floor = unit.monitor().powerFloorDbm();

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

}  // namespace

Command addPower(CLI::App& app)
{
    struct Options {
        std::string port, csvPath;
        long count = 0;
        double interval = 1.0;
        bool asJson = false;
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
    return {power, [options] {
                const std::optional<long> count =
                    options->countOption->count() ? std::optional<long>(options->count) : std::nullopt;
                return runPower(options->port, count, options->interval, options->csvPath, options->asJson);
            }};
}

}  // namespace opm::cli
