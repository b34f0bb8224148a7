// `opm power`: read the optical power of one unit or several, print it and
// log it.
#include "log.h"
#include "os.h"
#include "rounds.h"

#include <iostream>
#include <memory>
#include <optional>

namespace opm::cli {

namespace {

struct PowerOptions {
    std::vector<std::string> ports;
    std::string count, interval = "1", duration, average = "1", csvPath;
    bool asJson = false, utc = false, append = false, force = false, keepGoing = false;
};

int runPower(const PowerOptions& options)
{
    const RunPlan plan = parsePlan(options.count, options.interval, options.duration, options.average);
    if (options.csvPath == "-" && options.asJson)
        throw ToolError{kExitUsage, "--csv - and --json both write to standard output: choose one"};
    if (options.append && options.force)
        throw ToolError{kExitUsage, "--append and --force: choose one"};

    os::installStopHandler();

    const Existing existing = options.append ? Existing::append : options.force ? Existing::overwrite : Existing::refuse;
    std::optional<RowLog> csv;
    if (!options.csvPath.empty() && options.csvPath != "-")
        csv.emplace(Format::csv, options.csvPath, existing);
    RowLog screen(options.csvPath == "-" ? Format::csv : options.asJson ? Format::json : Format::text, "-",
                  existing);

    std::vector<std::unique_ptr<Source>> sources;
    for (const std::string& port : options.ports)
        sources.push_back(std::make_unique<Source>(port, options.keepGoing));

    bool failed = false;
    try {
        runRounds(sources, plan, [&](const Round& round) {
            const std::string time = isoTime(round.time, options.utc);
            for (std::size_t i = 0; i < sources.size(); ++i) {
                const std::optional<Reading>& reading = round.readings[i];
                if (!reading)
                    continue;
                if (csv)
                    csv->add(time, *sources[i], *reading);
                screen.add(time, *sources[i], *reading);
                if (reading->status == Status::failed) {
                    failed = true;
                    std::cerr << "opm: " << reading->message << std::endl;
                }
            }
            if (csv)
                csv->endRound();
            screen.endRound();
            return true;
        });
    } catch (const ReaderGone&) {
        return failed ? kExitFailure : 0;
    }
    if (csv)
        csv->close();
    screen.close();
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
    power->add_option("-n,--count", options->count, "Number of rounds (one reading per unit each)")->type_name("N");
    power->add_option("-i,--interval", options->interval, "Seconds from one round to the next (0: as fast as the units answer)")
        ->type_name("SECONDS")
        ->capture_default_str();
    power->add_option("-d,--duration", options->duration, "End after this long, such as 90s, 10m, 2h")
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
                    "not open at the start (a row reconnected ends the gap, and the unit's serial number and "
                    "mode are read again; meanwhile the other units are read at most once a second)");
    power->footer(
        "One row per unit and round: time, port, serial number, value, unit, status,\n"
        "message. Time stamps are ISO 8601 with milliseconds and the UTC offset, the\n"
        "same for every unit of a round. The unit is dBm, or dB in relative mode (a\n"
        "ratio to the reference). Status: ok; below-floor (under what the model can\n"
        "read); no-reading (a model without power readings); failed (the message says\n"
        "why; that unit leaves the run unless --keep-going, and the others go on);\n"
        "reconnected (--keep-going: the unit answers again after a gap, the message\n"
        "says how long).\n"
        "Exit codes: 0 done, 1 a unit or a write failed, 2 bad command line.");
    return {power, [options] { return runPower(*options); }};
}

}  // namespace opm::cli
