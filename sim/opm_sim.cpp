// opm-sim: a simulated unit on a pseudo-terminal.
//
// Prints the port path on the first line of stdout, then serves until SIGINT,
// SIGTERM or SIGHUP. The signals are blocked in every thread and taken with
// sigwait() by the main thread, so shutting down runs as ordinary code: the
// link is removed, the server and the line are taken down in order.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "cli/help_format.h"
#include "sim/ModelServer.h"
#include "sim/SimUnit.h"

namespace {

namespace fs = std::filesystem;
using namespace opm::sim;
using std::chrono::milliseconds;

// "word:number", as the fault options take it.
std::pair<std::string, long> commandAndNumber(const std::string& text, const char* option)
{
    // The last colon divides the two, so "a:b:5" gives the word "a:b" and the number 5.
    const std::size_t colon = text.rfind(':');
    std::size_t used = 0;
    long number = -1;
    if (colon != std::string::npos && colon > 0) {
        try {
            // `used` becomes the count of characters read, which the check below compares with all
            // that follows the colon: "rdpwr:50x" reads 2 of 3 and is refused.
            number = std::stol(text.substr(colon + 1), &used);
        } catch (const std::exception&) {
            // stol throws when there is no number or it does not fit a long; 0 sends both cases to
            // the one error below.
            used = 0;
        }
    }
    if (colon == std::string::npos || colon == 0 || used == 0 || used != text.size() - colon - 1 || number < 0)
        throw CLI::ValidationError(option, "expected COMMAND:NUMBER, got '" + text + "'");
    return {text.substr(0, colon), number};
}

// A fault on a word the unit does not know would never fire: a test
// written with a typo would pass without the fault it is about.
const std::string& knownWord(const std::string& word, const char* option)
{
    // Returns its argument, so a caller can check a word and use it as a map key in one
    // expression.
    if (!opm::sim::isCommandWord(word))
        throw CLI::ValidationError(option, "'" + word + "' is not one of the unit's command words (" +
                                               opm::sim::commandWordList() + ")");
    return word;
}

// The symlink of --link, removed when the tool ends or when the line is
// hung up (as an unplugged adapter's by-id link goes with it), whichever
// comes first.
class Link {
public:
    Link(const std::string& target, std::string path) : path_(std::move(path))
    {
        std::error_code error;
        // symlink_status() looks at the link itself and does not follow it, so a link whose target
        // is gone still counts as existing here, while fs::exists(path_) below follows it and says
        // no.
        const fs::file_status status = fs::symlink_status(path_, error);
        if (fs::exists(status)) {
            if (!fs::is_symlink(status))
                throw std::runtime_error(path_ + ": exists and is not a symbolic link");
            // A link whose pseudo-terminal is there belongs to a simulator
            // that still runs; one whose terminal went was left by a run
            // that ended without removing it.
            if (fs::exists(path_, error))
                throw std::runtime_error(path_ + ": a running simulator serves it (" +
                                         fs::read_symlink(path_, error).string() +
                                         "); remove the link to take it over");
            // Removes the link, not what it points to; create_symlink() would fail on a name that
            // is still taken.
            fs::remove(path_);
        }
        fs::create_symlink(target, path_);
    }
    ~Link() { remove(); }

    // Once only, from whichever thread comes first.
    void remove()
    {
        // The hang-up may call this on the line's thread while the destructor runs on the main
        // one. The flag also keeps a later call from deleting something put at the same path since
        // the first.
        std::call_once(removed_, [this] {
            // The destructor comes through here and must not throw, and the path may already be
            // gone; hence the overload that reports errors in a variable.
            std::error_code ignored;
            fs::remove(path_, ignored);
        });
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

private:
    std::string path_;
    std::once_flag removed_;
};

}  // namespace

// Runs in phases whose order matters: the options are declared and parsed, the faults are filled
// in, the stop signals are blocked, and only then are the line and its server made. Returns 0
// after a stop signal, or for help and version; 1 when setting up the unit fails; 2 when the
// command line is wrong.
int main(int argc, char** argv)
{
    CLI::App app{"A simulated optical power monitor on a pseudo-terminal.\n"
                 "Prints the port path on the first line of stdout and serves until SIGINT, SIGTERM or SIGHUP\n"
                 "(each ends it the same way: the link removed, the line taken down).",
                 "opm-sim"};
    app.formatter(std::make_shared<opm::cli::WrappingFormatter>());
    app.get_formatter()->column_width(34);
    // The pieces are joined by the compiler, so OPM_VERSION must be a string literal.
    app.set_version_flag("-V,--version", "opm-sim " OPM_VERSION " (libopm " OPM_VERSION ")",
                         "Print the version, then exit");

    // capture_default_str() takes the default shown in the help from the variable as it stands at
    // that call, so the variables below must hold their defaults before the options are added.
    UnitState state;
    std::string linkPath, tracePath, powerCsv;
    // The default level is a whole number on the unit's scale of dBm x 40: -30.85 x 40 = -1234.
    double power = -30.85, noise = 0.0, drift = 0.0;
    std::uint32_t seed = 1;
    LineTiming timing;
    long latencyMs = 0;
    Faults faults;
    long splitPauseMs = 20;
    std::vector<std::string> silent, late, garbage, split, stream, ignore;
    // The option works on text, as "fast" must fit before it is shortened; state.rate gets the
    // single character back after parsing.
    std::string rate(1, state.rate);

    app.add_option("--link", linkPath, "Also make a symbolic link to the port at PATH, removed at the end or at a hang-up")
        ->type_name("PATH");

    auto* unitGroup = app.add_option_group("Unit", "What the unit is and how it is set at the start");
    unitGroup->add_option("--model", state.model, "Model designation")->capture_default_str();
    unitGroup->add_option("--serial", state.serial, "Serial number")->capture_default_str();
    unitGroup->add_option("--revision", state.revision, "Revision text")->capture_default_str();
    unitGroup->add_option("--wavelength", state.wavelength, "Wavelength in nm (1550 or 1550nm)")
        ->transform([](std::string text) {
            // "1550nm" becomes "1550"; a bare "nm" is left as it is, so the text never becomes
            // empty here.
            if (text.size() > 2 && text.compare(text.size() - 2, 2, "nm") == 0)
                text.resize(text.size() - 2);
            return text;
        })
        ->capture_default_str();
    // The transformer runs before the check and passes on what it does not list: "slow" becomes
    // "s", while "x" arrives unchanged and is refused by IsMember.
    unitGroup->add_option("--rate", rate, "Sample rate code: f or s (fast, slow)")
        ->transform(CLI::Transformer(std::map<std::string, std::string>{{"fast", "f"}, {"slow", "s"}}))
        ->check(CLI::IsMember({"f", "s"}))
        ->capture_default_str();
    unitGroup->add_option("--mode", state.mode, "Measurement mode: abs or rel (absolute, relative)")
        ->transform(CLI::Transformer(std::map<std::string, std::string>{{"absolute", "abs"}, {"relative", "rel"}}))
        ->check(CLI::IsMember({"abs", "rel"}))
        ->capture_default_str();
    unitGroup->add_option("--polarization", state.polarization, "Polarization setting")
        ->check(CLI::IsMember({"p1", "p2"}))
        ->capture_default_str();
    unitGroup->add_option("--battery", state.battery, "Battery level")->capture_default_str();

    auto* powerGroup = app.add_option_group("Power", "The optical power the unit reads (reported as dBm x 40)");
    auto* powerOption = powerGroup->add_option("--power", power, "Constant level in dBm")->capture_default_str();
    // An empty string from the check means accepted. "-" needs its own case, since ExistingFile
    // would look for a file of that name.
    powerGroup->add_option("--power-csv", powerCsv, "Take the levels from a CSV file (- standard input), one per reading, last field of each line")
        ->check([](const std::string& path) {
            return path == "-" ? std::string() : CLI::ExistingFile(path);
        })
        ->excludes(powerOption);
    powerGroup->add_option("--noise", noise, "Gaussian noise, standard deviation in dB")->check(CLI::NonNegativeNumber);
    powerGroup->add_option("--drift", drift, "Drift in dB per minute");
    powerGroup->add_option("--seed", seed, "Seed for the noise and the garbage bytes")->capture_default_str();

    auto* lineGroup = app.add_option_group("Line timing");
    // Only a given value is checked, so without the option the baud rate keeps its default of 0,
    // which means no wire time.
    lineGroup->add_option("--baud", timing.baud, "Delay each reply by its time on a wire at this baud rate")
        ->check(CLI::PositiveNumber);
    lineGroup->add_option("--latency", latencyMs, "The unit's processing time per reply, in ms")->check(CLI::NonNegativeNumber);

    auto* faultGroup = app.add_option_group("Faults", "Misbehaviour on demand; CMD is a command word such as rdpwr");
    faultGroup->add_option("--silent", silent, "Never answer CMD")->type_name("CMD");
    faultGroup->add_option("--silent-every", faults.silentEvery, "Leave every N-th command line unanswered")
        ->check(CLI::PositiveNumber);
    faultGroup->add_option("--late", late, "Answer CMD MS milliseconds later")->type_name("CMD:MS");
    faultGroup->add_option("--garbage", garbage, "Answer CMD with junk bytes between echo and prompt")->type_name("CMD");
    faultGroup->add_option("--split", split, "Send the reply to CMD in N pieces")->type_name("CMD:N");
    faultGroup->add_option("--split-pause", splitPauseMs, "Pause between the pieces of a split reply, in ms")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    faultGroup->add_option("--hang-up-at", faults.hangUpAt, "Close the line when command line N arrives (1 = first)")
        ->check(CLI::PositiveNumber);
    faultGroup->add_option("--mode-switch-at", faults.modeSwitchAt,
                           "Swap abs and rel (as the unit's own key does) when command line N arrives")
        ->check(CLI::PositiveNumber);
    faultGroup->add_option("--ignore", ignore, "Acknowledge CMD (a setting) and leave the setting as it was")
        ->type_name("CMD");
    faultGroup->add_option("--stream", stream, "Answer CMD with an endless stream and no prompt, until the next line")
        ->type_name("CMD");

    app.add_option("--trace", tracePath, "Write every exchange to FILE, time-stamped, bytes escaped")->type_name("FILE");

    try {
        // Help and version requests leave parse() as exceptions too, so nothing after it runs for
        // them.
        app.parse(argc, argv);
        for (const std::string& item : late) {
            const auto [word, ms] = commandAndNumber(item, "--late");
            // Given twice for one word, the last wins: rdpwr:50 and then rdpwr:80 leaves 80 ms.
            faults.late[knownWord(word, "--late")] = milliseconds{ms};
        }
        for (const std::string& item : split) {
            const auto [word, n] = commandAndNumber(item, "--split");
            // commandAndNumber() lets 0 through, which is a fine delay but no number of pieces.
            if (n < 1)
                throw CLI::ValidationError("--split", "needs at least 1 piece");
            faults.split[knownWord(word, "--split")] = static_cast<int>(n);
        }
        // These lists hold bare words, checked inside the try so that a wrong one ends like any
        // other usage error.
        const std::pair<const std::vector<std::string>*, const char*> words[] = {
            {&silent, "--silent"}, {&garbage, "--garbage"}, {&stream, "--stream"}, {&ignore, "--ignore"}};
        for (const auto& [list, option] : words)
            for (const std::string& word : *list)
                knownWord(word, option);
    } catch (const CLI::ParseError& e) {
        // exit() prints the message or the help and gives 0 for help and version. Its various
        // error codes all become 2, apart from the 1 of a failed start.
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    // There is a first character: the text is either the one-character default or has passed
    // IsMember.
    state.rate = rate[0];
    timing.latency = milliseconds{latencyMs};
    faults.splitPause = milliseconds{splitPauseMs};
    faults.silent.insert(silent.begin(), silent.end());
    faults.garbage.insert(garbage.begin(), garbage.end());
    faults.stream.insert(stream.begin(), stream.end());
    faults.ignore.insert(ignore.begin(), ignore.end());
    // The same --seed starts both the power noise and the garbage bytes, so one number repeats a
    // run's random choices.
    faults.seed = seed;
    // After the hang-up the link goes too, as the name of an unplugged
    // adapter does.
    if (!linkPath.empty())
        faults.onHangUp = [linkPath] {
            std::error_code ignored;
            fs::remove(linkPath, ignored);
        };

    // Block the stop signals before any thread starts, so that every thread
    // inherits the mask and only sigwait() below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        // Made before the line, so an unreadable CSV file ends the run before any port exists.
        // With "-" the port path is printed only once standard input has ended.
        PowerSource source = powerCsv.empty() ? PowerSource::constant(power) : PowerSource::fromCsv(powerCsv);
        source.noise(noise, seed).drift(drift);

        // Declared before the line and the server, and so destroyed after them: the server is
        // given only a bare pointer to it.
        std::unique_ptr<Trace> trace;
        if (!tracePath.empty())
            trace = std::make_unique<Trace>(tracePath);

        // Must outlive the server, which is constructed on it; locals go in reverse order, so the
        // server goes first.
        SimUnit line;
        ModelServer server(line, ModelUnit(state, std::move(source)), faults, timing, trace.get());
        std::shared_ptr<Link> link;  // shared with the hang-up, which may come on the line's thread
        if (!linkPath.empty()) {
            // Needs line.path() as its target. It throws when the path is taken, and unwinding
            // then takes down the server and the line.
            link = std::make_shared<Link>(line.path(), linkPath);
            server.onHangUp([link] { link->remove(); });
        }

        // Printed once the link is in place, so a program that waits for this line can open either
        // name. endl flushes, which matters when stdout is a pipe; the message for people goes to
        // stderr to keep stdout to the path.
        std::cout << line.path() << std::endl;
        std::cerr << "opm-sim: model \"" << state.model << "\" serving on " << line.path()
                  << (linkPath.empty() ? "" : " (link " + linkPath + ")") << "; stop with Ctrl-C\n";

        int received = 0;
        // The main thread sleeps here while other threads serve. A stop signal that came during
        // the start is still pending, as it was blocked, and is taken at once.
        sigwait(&stopSignals, &received);
        std::cerr << "opm-sim: stopped by signal " << received << "\n";
    } catch (const std::exception& e) {
        // By now the try block's locals are destroyed, so the line and the link are already down
        // when the cause is printed.
        std::cerr << "opm-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
