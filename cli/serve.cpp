// opm serve PORT... : the units on the network, for Prometheus and a live
// page (serve/Serve.h does the work); with --csv or --json it also writes the
// rows `opm power` writes, while it serves.
#include "collector.h"
#include "log.h"
#include "os.h"
#include "run.h"
#include "run_plan.h"
#include "tool.h"

#include "serve/Serve.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace opm::cli {

namespace {

// Runs the HTTP server for a set of ports and, when asked, a log file beside it. addServe binds
// the options to one shared ServeArgs; its closure turns the time texts into durations and calls
// runServe, which checks the combinations, hooks callbacks into the server's options and stays in
// the server until that returns. Records arrive through onRecord, pass into LogWriter's collector
// and leave as rows on LogWriter's own thread. A refused port or a failed log raises SIGTERM, so
// the server ends the usual way, and flags set beforehand decide the exit code.
struct ServeArgs {
    opm::serve::ServeOptions options;
    std::string interval = "1s";
    std::string clientTimeout = "5s";
    std::vector<std::string> expects;
    std::string csvPath, jsonPath;
    bool append = false, force = false, utc = false;
};

// Turns an option's text into a duration; `option` is there for the error message. The limit is
// tested on the double, before the cast to an integer count: 0.25 s becomes 250000000 ns, and
// exactly 86400 s still passes.
std::chrono::nanoseconds nanoseconds(const std::string& text, const char* option)
{
    const double seconds = parseSeconds(text, option);
    if (seconds > 86400)
        throw ToolError{kExitUsage, std::string("serve: ") + option + " must be at most a day"};
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// The rows of a log, written on a thread of their own as the units give them
// (the rows of one tick together, as opm power writes them).
class LogWriter {
public:
    LogWriter(Format format, const std::string& path, Existing existing, const std::vector<std::string>& ports,
              std::chrono::nanoseconds interval, bool utc)
        : log_(format, path, existing), collector_(ports, interval), ports_(ports.size()), utc_(utc)
    {
        // Started in the constructor body, when log_, collector_ and the flags that run() uses are
        // initialised. If opening the log throws, the constructor is left before there is a thread
        // to join.
        thread_ = std::thread([this] { run(); });
    }
    // Joins the thread also when runServe is left by an exception; destroying a std::thread that
    // is still joinable would terminate the program.
    ~LogWriter() { finish(); }

    void add(const opm::UnitRecord& record) { collector_.add(record); }
    // Sets a flag and returns; the writer thread does the reopening, so log_ is used by one thread
    // once it is constructed.
    void hangUp() { hangup_ = true; }

    // Writes what is left and closes the file; false when a write failed.
    bool finish()
    {
        // Set before the join, because run() leaves its loop on this flag. A second call, such as
        // the destructor's after an explicit finish(), finds nothing to join and gives the same
        // answer.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return !failed_;
    }

private:
    void run()
    {
        std::vector<opm::UnitRecord> batch;
        try {
            while (!stop_) {
                // The deadline 100 ms ahead lets the loop come back to look at stop_ and hangup_
                // even when the units are silent.
                collector_.take(batch, os::Clock::now() + std::chrono::milliseconds(100),
                                std::vector<bool>(ports_, false));
                write(batch);
                // exchange clears the flag before the reopening starts, so a hangup that arrives
                // meanwhile is kept for the next pass; several before this point make one
                // reopening. It follows write(), so a batch is not split between two files.
                if (hangup_.exchange(false))
                    log_.reopen();
            }
            // One last take after the stop, with every port's flag true and a deadline of now,
            // picks up what was added since the previous take. It has to come before close().
            collector_.take(batch, os::Clock::now(), std::vector<bool>(ports_, true));
            write(batch);
            log_.close();
        } catch (const ToolError& e) {
            std::fprintf(stderr, "opm: serve: %s\n", e.message.c_str());
            // Set before the raise, so that finish() reports the failure once the server has
            // ended.
            failed_ = true;
            // The server ends as on SIGTERM: a log that cannot be written
            // is not kept silently.
            std::raise(SIGTERM);
        } catch (const ReaderGone&) {
            failed_ = true;
            std::raise(SIGTERM);
        }
    }

    void write(const std::vector<opm::UnitRecord>& batch)
    {
        for (const opm::UnitRecord& record : batch)
            log_.add(isoTime(record.time, utc_), record);
        log_.endBatch();
    }

    RowLog log_;
    Collector collector_;
    // The number of ports, used as the length of the flag vectors given to take().
    std::size_t ports_;
    bool utc_;
    // Set from other threads while run() polls them, hence atomic.
    std::atomic<bool> stop_{false}, hangup_{false};
    // A plain bool is enough: the writer thread sets it, and finish() reads it after the join.
    bool failed_ = false;
    std::thread thread_;
};

// What stderr says of each unit: a line when its state changes (a first
// failure, another kind of failure, a reconnection) and, when readings come
// again after failures, one line that counts them; never a line per failed
// reading of a unit that stays silent.
class StateLines {
public:
    explicit StateLines(const std::vector<std::string>& ports)
    {
        for (const std::string& port : ports)
            units_[port];
    }

    // From the unit's supervisor: each unit's entry is touched by one of its
    // records at a time, and the table never changes after the start.
    void add(const opm::UnitRecord& record)
    {
        const auto found = units_.find(record.port);
        if (found == units_.end())
            return;
        Unit& unit = found->second;
        switch (record.status) {
        case opm::RecordStatus::failed:
            // A failure of another kind is news; the same again is counted.
            if (!unit.failing || record.kind != unit.kind)
                say(record.port, causeOf(record));
            ++unit.failures;
            unit.failing = true;
            unit.kind = record.kind;
            break;
        case opm::RecordStatus::reconnected:
            say(record.port, causeOf(record));
            unit = Unit{};
            break;
        case opm::RecordStatus::absent:
            break;  // the failure that took it away was said; its reconnection will be
        default:
            if (unit.failing)
                say(record.port, "readings again, after " + std::to_string(unit.failures) + " failed reading" +
                                     (unit.failures == 1 ? "" : "s") + " in a row");
            unit = Unit{};
            break;
        }
    }

private:
    struct Unit {
        bool failing = false;
        opm::FailureKind kind = opm::FailureKind::none;
        unsigned long long failures = 0;
    };

    // The cause a record gives, without the port when its message names it.
    static std::string causeOf(const opm::UnitRecord& record)
    {
        const std::string named = record.port + ": ";
        return record.message.rfind(named, 0) == 0 ? record.message.substr(named.size()) : record.message;
    }

    static void say(const std::string& port, const std::string& text)
    {
        // One call per line: lines of units on other threads never mix.
        std::fprintf(stderr, "opm: %s: %s\n", port.c_str(), text.c_str());
    }

    std::map<std::string, Unit> units_;
};

int runServe(ServeArgs& args)
{
    opm::serve::ServeOptions& options = args.options;
    // Named units stand for their ports (with their serial numbers
    // expected, unless --expect says otherwise); one port under two names is
    // refused before anything opens.
    const std::vector<GivenPort> targets = resolvePorts(options.ports);
    const std::map<std::string, std::string> given = parseExpects(options.ports, args.expects);
    options.expects.clear();
    options.ports.clear();
    for (const GivenPort& target : targets) {
        options.ports.push_back(target.port);
        const auto expected = given.find(target.given);
        if (expected != given.end())
            options.expects[target.port] = expected->second;
        else if (!target.serial.empty())
            options.expects[target.port] = target.serial;
    }
    if (!args.csvPath.empty() && !args.jsonPath.empty())
        throw ToolError{kExitUsage, "serve: --csv and --json: choose one"};
    if (args.append && args.force)
        throw ToolError{kExitUsage, "serve: --append and --force: choose one"};
    std::optional<LogWriter> log;
    const Existing existing = args.append ? Existing::append : args.force ? Existing::overwrite : Existing::refuse;
    if (!args.csvPath.empty())
        log.emplace(formatOf(args.csvPath, Format::csv), args.csvPath, existing, options.ports, options.interval,
                    args.utc);
    else if (!args.jsonPath.empty())
        log.emplace(Format::json, args.jsonPath, existing, options.ports, options.interval, args.utc);

    std::atomic<bool> refused{false};
    StateLines lines(options.ports);
    options.onRecord = [&log, &refused, &lines](const opm::UnitRecord& record) {
        lines.add(record);
        // A port that the system says is no serial port never will be: the
        // server ends as on SIGTERM, with exit 2.
        if (record.status == opm::RecordStatus::failed && record.kind == opm::FailureKind::notASerialPort &&
            !refused.exchange(true))
            std::raise(SIGTERM);
        if (log)
            log->add(record);
    };
    if (log)
        options.onHangup = [&log] { log->hangUp(); };
    const int code = opm::serve::runServe(options);
    if (log && !log->finish())
        return kExitFailure;
    return refused ? kExitUsage : code;
}

}  // namespace

Command addServe(CLI::App& app)
{
    auto args = std::make_shared<ServeArgs>();
    auto* serve = app.add_subcommand(
        "serve", "Serve the units' readings over HTTP: /metrics for Prometheus, a live page, JSON under /api");
    serve->add_option("PORT", args->options.ports, "Serial ports (or rfc2217://HOST:PORT, socket://HOST:PORT), one reader each")->required();
    serve->add_option("--listen", args->options.listen, "Address and port to listen on (only this machine by default)")
        ->type_name("ADDR:PORT")
        ->capture_default_str();
    serve->add_option("--interval", args->interval, "Time between readings of each unit (250ms, 1s, 1m); 0 reads back to back")
        ->capture_default_str();
    serve
        ->add_option("--client-timeout", args->clientTimeout,
                     "Time a client has to send a request; a silent one is dropped after it")
        ->capture_default_str();
    serve
        ->add_option("--max-connections", args->options.maxConnections,
                     "Open connections at most; more wait a moment in a short queue")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    serve
        ->add_option("--max-per-client", args->options.maxPerClient,
                     "Connections from one address still sending a request; a newer one ends the oldest")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    auto* webConfig = serve->add_option("--web-config", args->options.webConfig,
                                        "TLS and basic auth, in the exporter toolkit's web config format");
    webConfig->type_name("FILE");
    serve->add_option("--expect", args->expects,
                      "PORT=SERIAL: read PORT only while the unit on it has this serial number")
        ->type_name("PORT=SERIAL");
    serve->add_option("-o,--csv", args->csvPath, "Also write the rows of opm power to FILE while serving: JSON lines when its name ends in "
                      ".json, else CSV")
        ->type_name("FILE");
    serve->add_option("--json", args->jsonPath, "Also write the rows as JSON lines to this file while serving")
        ->type_name("FILE");
    serve->add_flag("--append", args->append, "Add to an existing log file");
    serve->add_flag("--force", args->force, "Overwrite an existing log file");
    serve->add_flag("--utc", args->utc, "Time stamps of the log in UTC rather than local time");
    serve->footer("Read-only: nothing can be changed over HTTP. SIGINT or SIGTERM ends it and\n"
                  "releases the ports; SIGHUP reopens the --csv or --json file (for logrotate).\n"
                  "A unit's failures and reconnections go to stderr, a line when its state changes\n"
                  "(and a count of failed readings when readings come again). Exit codes: 0 done,\n"
                  "1 the address cannot be bound or the log not written, 2 bad command line or a\n"
                  "port that is no serial port.");

    return {serve, [args, webConfig] {
                args->options.webConfigGiven = webConfig->count() > 0;
                args->options.interval = nanoseconds(args->interval, "--interval");
                args->options.clientTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                    nanoseconds(args->clientTimeout, "--client-timeout"));
                if (args->options.clientTimeout.count() <= 0)
                    throw ToolError{kExitUsage, "serve: --client-timeout must be more than 0"};
                args->options.version = OPM_VERSION;
                args->options.processUsage = []() -> std::optional<opm::serve::ProcessUsage> {
                    os::ProcessUsage usage{};
                    if (!os::processUsage(usage))
                        return std::nullopt;
                    return opm::serve::ProcessUsage{usage.cpuSeconds, usage.residentBytes, usage.openFds,
                                                    usage.maxFds, usage.startTimeSeconds};
                };
                return runServe(*args);
            }};
}

}  // namespace opm::cli
