// `opm power`: read the optical power of one unit or several, print it and
// log it.
#include "log.h"
#include "os.h"
#include "run.h"
#include "tally.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include <iostream>
#include <memory>
#include <optional>

namespace opm::cli {

namespace {

struct PowerOptions {
    std::vector<std::string> ports, expects;
    std::string count, interval = "1", duration, average = "1", csvPath, format, unit;
    bool asJson = false, utc = false, append = false, force = false, keepGoing = false;
};

int runPower(const PowerOptions& options)
{
    const RunPlan plan = parsePlan(options.count, options.interval, options.duration, options.average);
    const Linear linear = parseLinear(options.unit);
    if (options.asJson && !options.format.empty() && options.format != "json")
        throw ToolError{kExitUsage, "--json and --format " + options.format + ": choose one"};
    const std::string formatName = options.asJson ? "json" : options.format;
    if (options.csvPath == "-" && !formatName.empty() && formatName != "csv" && formatName != "json")
        throw ToolError{kExitUsage, "-o - writes CSV or JSON to standard output, not " + formatName};
    if (options.csvPath == "-" && options.asJson)
        throw ToolError{kExitUsage, "--csv - and --json both write to standard output: choose one"};
    if (options.append && options.force)
        throw ToolError{kExitUsage, "--append and --force: choose one"};
    const bool hasFormat = !formatName.empty();
    const Format chosen = hasFormat ? parseFormat(formatName) : Format::text;

    os::installStopHandler();
    os::installHangupHandler();

    const Existing existing = options.append ? Existing::append : options.force ? Existing::overwrite : Existing::refuse;
    // Every port checked before a file is made: a command that is refused
    // leaves none behind.
    Run run(options.ports, plan, options.keepGoing, options.expects);
    std::optional<RowLog> file;
    if (!options.csvPath.empty() && options.csvPath != "-")
        file.emplace(formatOf(options.csvPath, hasFormat && chosen != Format::text ? chosen : Format::csv),
                     options.csvPath, existing, linear);
    RowLog screen(options.csvPath == "-" && !hasFormat ? Format::csv : chosen, "-", existing, linear);

    std::map<std::string, Tally> tallies;
    bool failed = false;
    const auto summary = [&] {
        for (const std::string& port : run.ports())
            std::cerr << "opm: " << tallies[port].summary(port, linear) << "\n";
    };
    std::vector<opm::UnitRecord> batch;
    try {
        while (run.next(batch, os::Clock::now() + std::chrono::milliseconds(200))) {
            checkTrace();
            for (const opm::UnitRecord& record : batch) {
                const std::string time = isoTime(record.time, options.utc);
                if (file)
                    file->add(time, record);
                screen.add(time, record);
                tallies[record.port].add(record);
                if (record.status == opm::RecordStatus::failed) {
                    failed = true;
                    std::cerr << "opm: " << run.failureText(record) << std::endl;
                } else if (record.status == opm::RecordStatus::reconnected) {
                    std::cerr << "opm: " << portSays(record) << std::endl;
                }
            }
            if (file)
                file->endBatch();
            screen.endBatch();
            if (file && os::hangupRequested())
                file->reopen();
            if (run.refused())
                run.stop();
        }
        checkTrace();
    } catch (const ReaderGone&) {
        run.stop();
        summary();
        return failed ? kExitFailure : 0;
    } catch (const ToolError&) {
        run.stop();
        throw;
    }
    if (file)
        file->close();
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
    power->add_option("PORT", options->ports,
                      "Serial ports (or rfc2217://HOST:PORT, socket://HOST:PORT), one unit each, or names of the "
                      "units file; all are read at the same time")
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
    power->add_option("-o,--output,--csv", options->csvPath,
                      "Also write the rows to FILE: JSON lines when its name ends in .json, else CSV (or as "
                      "--format says); - is standard output, CSV unless --format json")
        ->type_name("FILE");
    power->add_option("--format", options->format,
                      "text, csv or json: the rows on standard output (text unless -o -), and in a file whose "
                      "name ends in neither .csv nor .json")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "csv", "json"}));
    power->add_option("--unit", options->unit,
                      "Also the power in mW, uW (or \u00b5W) or W beside dBm: in the text, a column of the CSV "
                      "(value_mW, ...), a key of the JSON, and the summary")
        ->type_name("UNIT")
        ->check(CLI::IsMember({"dBm", "mW", "uW", "\u00b5W", "\u03bcW", "W"}));
    power->add_flag("--append", options->append, "Add to an existing CSV file");
    power->add_flag("--force", options->force, "Overwrite an existing CSV file");
    power->add_flag("--json", options->asJson, "Print one JSON object per row (as --format json)");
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
        "message. Each unit is read on its own schedule; a slow or absent unit holds\n"
        "no other up, and the rows of one tick stay together. Time stamps are ISO 8601\n"
        "with milliseconds and the UTC offset: when the reading was taken. The unit is\n"
        "dBm, or dB in relative mode (a ratio to the reference; the mode is asked at\n"
        "most a second before each reading). Status: ok; below-floor (under what the\n"
        "model can read); no-reading (a model without power readings); failed (the\n"
        "message says why; that unit leaves the run unless --keep-going, and the\n"
        "others go on); absent (--keep-going: the port is away); reconnected (the unit\n"
        "answers again after a gap, the message says how long and what changed).\n"
        "With --unit, a column more: the power in that unit (none in relative mode).\n"
        "Rows of several units come in time order. Failures and reconnections also go\n"
        "to stderr, one line each, and at the end a summary per unit: rows, failures\n"
        "by kind (timeout, port-lost, bad-reply, ...), reconnections, absences, and the\n"
        "readings' count, minimum, maximum, mean and standard deviation in dBm (dB).\n"
        "A file that got no row is removed at the end. SIGHUP reopens the -o file\n"
        "(for logrotate). A trace (--trace) or a file that cannot be written ends the\n"
        "run at once.\n"
        "Exit codes: 0 done, 1 a unit or a write failed, 2 bad command line or a port\n"
        "that is no serial port.");
    return {power, [options] { return runPower(*options); }};
}

}  // namespace opm::cli
