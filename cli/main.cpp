// opm: look at a unit, log its readings, read and change its settings.
//
// Built on the public opm::PowerMonitor class only. Every command opens the
// port, talks to the unit and ends; a failure ends the command at once with
// the unit's last-error text on stderr, so no failure value is ever printed
// as if it were a reading. Each subcommand lives in its own file and joins
// the command line here through its `add...` function (tool.h).
#include "os.h"
#include "tool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <iostream>
#include <vector>

int main(int argc, char** argv)
{
    using namespace opm::cli;

    CLI::App app{"Talk to an optical power monitor on a serial port."};
    app.require_subcommand(1);
    app.footer("Exit codes: 0 done, 1 the port or the unit failed, 2 bad command line or value, "
               "3 not supported by this model.");

    // Before the subcommands, which take it over: --trace may follow them.
    app.fallthrough();
    std::string tracePath;
    app.add_option("--trace", tracePath, "Write every exchange with the units to FILE (- for standard error)")
        ->type_name("FILE");

    const std::vector<Command> commands = {
        addInfo(app),
        addPower(app),
        addGet(app),
        addSet(app),
        addPorts(app),
#ifdef OPM_WITH_SERVE
        addServe(app),
#endif
    };

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }

    // The library reads OPM_TRACE when it is loaded, which was before main.
    if (!tracePath.empty()) {
        const char* tracing = std::getenv("OPM_TRACE");
        if (!tracing || tracePath != tracing) {
            os::restartWith("OPM_TRACE", tracePath, argv);
            std::cerr << "opm: --trace: cannot run again with OPM_TRACE set: " << std::strerror(errno) << "\n";
            return kExitFailure;
        }
    }

    try {
        for (const Command& command : commands)
            if (command.app->parsed())
                return command.run();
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
