// `opm power`: read the optical power of one unit or several, print it and
// log it.
#include "log.h"
#include "os.h"
#include "rounds.h"

#include <map>

#include <iostream>
#include <memory>
#include <optional>

namespace opm::cli {

namespace {

struct PowerOptions {
    std::vector<std::string> ports, expects;
    std::string count, interval = "1", duration, average = "1", csvPath;
    bool asJson = false, utc = false, append = false, force = false, keepGoing = false;
};

// What the summary tells of one unit.
struct Tally {
    long long rows = 0, failed = 0, reconnected = 0, absent = 0;
};

int runPower(const PowerOptions& options)
{
    const RunPlan plan = parsePlan(options.count, options.interval, options.duration, options.average);
    if (options.csvPath == "-" && options.asJson)
        throw ToolError{kExitUsage, "--csv - and --json both write to standard output: choose one"};
    if (options.append && options.force)
        throw ToolError{kExitUsage, "--append and --force: choose one"};

    os::installStopHandler();
    os::installHangupHandler();

    const Existing existing = options.append ? Existing::append : options.force ? Existing::overwrite : Existing::refuse;
    std::optional<RowLog> csv;
    if (!options.csvPath.empty() && options.csvPath != "-")
        csv.emplace(Format::csv, options.csvPath, existing);
    RowLog screen(options.csvPath == "-" ? Format::csv : options.asJson ? Format::json : Format::text, "-",
                  existing);

    Run run(options.ports, plan, options.keepGoing, options.expects);
    std::map<std::string, Tally> tallies;
    bool failed = false;
    const auto summary = [&] {
        for (const std::string& port : options.ports) {
            const Tally& t = tallies[port];
            std::cerr << "opm: " << port << ": " << t.rows << " row" << (t.rows == 1 ? "" : "s") << ", " << t.failed
                      << " failed, " << t.reconnected << " reconnected";
            if (t.absent)
                std::cerr << ", " << t.absent << " absent";
            std::cerr << "\n";
        }
    };
    std::vector<opm::UnitRecord> batch;
    try {
        while (run.next(batch, os::Clock::now() + std::chrono::milliseconds(200))) {
            for (const opm::UnitRecord& record : batch) {
                const std::string time = isoTime(record.time, options.utc);
                if (csv)
                    csv->add(time, record);
                screen.add(time, record);
                Tally& t = tallies[record.port];
                ++t.rows;
                if (record.status == opm::RecordStatus::failed) {
                    ++t.failed;
                    failed = true;
                    std::cerr << "opm: " << portSays(record) << std::endl;
                } else if (record.status == opm::RecordStatus::reconnected) {
                    ++t.reconnected;
                    std::cerr << "opm: " << portSays(record) << std::endl;
                } else if (record.status == opm::RecordStatus::absent) {
                    ++t.absent;
                }
            }
            if (csv)
                csv->endBatch();
            screen.endBatch();
            if (csv && os::hangupRequested())
                csv->reopen();
            if (run.refused())
                run.stop();
        }
    } catch (const ReaderGone&) {
        run.stop();
        summary();
        return failed ? kExitFailure : 0;
    }
    if (csv)
        csv->close();
    screen.close();
    summary();
    if (run.refused())
        return kExitUsage;
    return failed ? kExitFailure : 0;
}

}  // namespace

Command addPower(CLI::App& app)
{
    auto options = std::make_shared<PowerOptions>();
    auto* power = app.add_subcommand("power", "Read the optical power of one unit or several, until Ctrl-C without "
                                              "--count or --duration");
    power->add_option("PORT", options->ports, "Serial ports, one unit each; all are read at the same time")
        ->required();
    power->add_option("-n,--count", options->count, "Number of rows per unit (a reading, a failure or an absence each)")
        ->type_name("N");
    power->add_option("-i,--interval", options->interval,
                      "Time from one reading of a unit to the next: 1s, 250ms, 0.5 (0: as fast as the unit answers)")
        ->type_name("TIME")
        ->capture_default_str();
    power->add_option("-d,--duration", options->duration, "End after this long, such as 90s, 10m, 1h30m")
        ->type_name("TIME");
    power->add_option("-a,--average", options->average,
                      "Each row is the mean of N readings, taken in mW and shown in dBm")
        ->type_name("N")
        ->capture_default_str();
    power->add_option("-o,--csv", options->csvPath, "Also write the rows to a CSV file; - is standard output")
        ->type_name("FILE");
    power->add_flag("--append", options->append, "Add to an existing CSV file");
    power->add_flag("--force", options->force, "Overwrite an existing CSV file");
    power->add_flag("--json", options->asJson, "Print one JSON object per row");
    power->add_flag("--utc", options->utc, "Time stamps in UTC rather than local time");
    power->add_flag("--keep-going", options->keepGoing,
                    "A failed reading is a row and the unit stays in the run; after a hang-up or a failed write "
                    "its port is opened again once a second until the unit answers, and so is a port that does "
                    "not open at the start (meanwhile one row absent per interval; a row reconnected ends the "
                    "gap, and the unit's serial number and mode are read again)");
    power->add_option("--expect", options->expects,
                      "PORT=SERIAL: read PORT only while the unit on it has this serial number (after a "
                      "reconnect, another unit is a failed row, never readings)")
        ->type_name("PORT=SERIAL");
    power->footer(
        "One row per unit and reading: time, port, serial number, value, unit, status,\n"
        "message. Each unit is read on its own thread; a slow or absent unit holds no\n"
        "other up, and the rows of one tick stay together. Time stamps are ISO 8601\n"
        "with milliseconds and the UTC offset: when the reading was taken. The unit is\n"
        "dBm, or dB in relative mode (a ratio to the reference; the mode is asked at\n"
        "most a second before each reading). Status: ok; below-floor (under what the\n"
        "model can read); no-reading (a model without power readings); failed (the\n"
        "message says why; that unit leaves the run unless --keep-going, and the\n"
        "others go on); absent (--keep-going: the port is away); reconnected (the unit\n"
        "answers again after a gap, the message says how long and what changed).\n"
        "Failures and reconnections also go to stderr, one line each, and a summary\n"
        "per unit at the end. SIGHUP reopens the --csv file (for logrotate).\n"
        "Exit codes: 0 done, 1 a unit or a write failed, 2 bad command line or a port\n"
        "that is no serial port.");
    return {power, [options] { return runPower(*options); }};
}

}  // namespace opm::cli
