// opm: look at a unit, log its readings, read and change its settings.
//
// Built on the public opm::PowerMonitor class only. A failure of a unit is
// shown with the unit's last-error text, so no failure value is ever printed
// as if it were a reading. Each subcommand lives in its own file and joins
// the command line here through its `add...` function (tool.h).
#include "help_format.h"
#include "log.h"
#include "os.h"
#include "tool.h"


#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace opm::cli;

// CLI11 reports a word that is neither a subcommand nor an option only as
// "A subcommand is required"; the first argument is checked here first so
// that the error names it.
void checkFirstArgument(int argc, char** argv, const CLI::App& app)
{
    if (argc < 2)
        return;
    const std::string first = argv[1];
    if (first == "-h" || first == "--help" || first == "-V" || first == "--version" || first == "help")
        return;
    if (first == "--trace" || first.rfind("--trace=", 0) == 0) {
        const int skip = first == "--trace" ? 2 : 1;
        if (argc > skip)
            checkFirstArgument(argc - skip, argv + skip, app);
        return;
    }
    std::string names;
    for (const CLI::App* sub : app.get_subcommands({})) {
        if (sub->check_name(first))
            return;
        names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    if (!first.empty() && first[0] == '-')
        throw ToolError{kExitUsage, "unknown option " + first + " (options go after the subcommand: " + names + ")"};
    throw ToolError{kExitUsage, "unknown subcommand \"" + first + "\" (one of " + names + ")"};
}

}  // namespace

int main(int argc, char** argv)
{
    // UTF-8 from here on, also where the system's argv is not (Windows).
    std::vector<std::string> words = os::commandLine(argc, argv);
    std::vector<char*> utf8Argv;
    for (std::string& word : words)
        utf8Argv.push_back(word.data());
    utf8Argv.push_back(nullptr);
    argc = static_cast<int>(words.size());
    argv = utf8Argv.data();

    os::fewHeaps();
    // Named here, not after argv[0], so that help and man pages say "opm".
    CLI::App app{"Talk to an optical power monitor on a serial port.", "opm"};
    // Before the subcommands: they take the formatter of the app.
    app.formatter(std::make_shared<WrappingFormatter>());
    app.require_subcommand(1);
    app.set_version_flag("-V,--version", "opm " OPM_VERSION " (libopm " OPM_VERSION ")",
                         "Print the version of opm and of the library, then exit");
    app.footer("Exit codes: 0 done, 1 the port or the unit failed, 2 bad command line or value,\n"
               "3 not supported by this model. `opm SUBCOMMAND --help` says more.");

    // Before the subcommands, which take it over: --trace may follow them.
    app.fallthrough();
    std::string tracePath;
    app.add_option("--trace", tracePath, "Write every exchange with the units to FILE (- for standard error)")
        ->type_name("FILE");

    const std::vector<Command> commands = {
        addInfo(app),
        addPower(app),
        addWatch(app),
        addGet(app),
        addSet(app),
        addPorts(app),
        addConsole(app),
#ifdef OPM_WITH_SERVE
        addServe(app),
#endif
    };

    try {
        // Not in --help: the build asks it to make the bash completion.
        if (argc == 2 && std::string(argv[1]) == "--bash-completion-table") {
            std::cout << completionTable(app);
            checkStdout();
            return 0;
        }
        // `opm help [SUBCOMMAND]`, as git and ip know it.
        if (argc >= 2 && std::string(argv[1]) == "help") {
            if (argc > 3)
                throw ToolError{kExitUsage, "help: one subcommand at most"};
            const CLI::App* about = &app;
            if (argc == 3) {
                about = nullptr;
                for (const Command& command : commands)
                    if (command.app->check_name(argv[2]))
                        about = command.app;
                if (!about)
                    throw ToolError{kExitUsage, std::string("help: unknown subcommand \"") + argv[2] + "\""};
            }
            std::cout << (about == &app ? app.help() : about->help("opm"));
            checkStdout();
            return 0;
        }
        checkFirstArgument(argc, argv, app);
        try {
            app.parse(argc, argv);
        } catch (const CLI::CallForHelp& e) {
            app.exit(e);
            checkStdout();
            return 0;
        } catch (const CLI::CallForAllHelp& e) {
            app.exit(e);
            checkStdout();
            return 0;
        } catch (const CLI::CallForVersion& e) {
            app.exit(e);
            checkStdout();
            return 0;
        } catch (const CLI::ParseError& e) {
            // CLI11's own words, in the form of every other error of opm.
            throw ToolError{kExitUsage, e.what()};
        }
        // The library reads OPM_TRACE when it is loaded, which was before main.
        if (!tracePath.empty()) {
            const std::optional<std::string> tracing = os::environmentVariable("OPM_TRACE");
            if (!tracing || tracePath != *tracing) {
                // Tried here, so that a trace that cannot be written ends the
                // command naming the option (the library would only warn).
                if (tracePath != "-") {
                    os::OpenFailure failure;
                    std::FILE* file = os::openForWriting(tracePath, os::WriteMode::append, failure);
                    if (!file)
                        throw ToolError{kExitFailure, "--trace " + tracePath + ": " + failure.text};
                    std::fclose(file);
                }
                os::restartWith("OPM_TRACE", tracePath, argv);
                throw ToolError{kExitFailure,
                                std::string("--trace: cannot run again with OPM_TRACE set: ") + std::strerror(errno)};
            }
        }
        for (const Command& command : commands)
            if (command.app->parsed()) {
                const int code = command.run();
                checkStdout();
                // A trace asked for and cut short is a failed command.
                checkTrace();
                return code;
            }
    } catch (const ToolError& e) {
        std::fflush(stdout);
        std::cerr << "opm: " << e.message << "\n";
        if (e.code == kExitUsage)
            std::cerr << "Run with --help for more information.\n";
        return e.code;
    } catch (const ReaderGone&) {
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "opm: " << e.what() << "\n";
        return kExitFailure;
    }
    return kExitUsage;
}
