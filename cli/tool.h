// What every subcommand of `opm` shares: how a command ends with a failure,
// the exit codes, and how a subcommand joins the command line.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace opm::cli {

// Exit codes: 0 done; 1 the port or the unit failed (or the unit's answer held
// no value); 2 the command line is wrong (including a value that is not valid
// for the setting); 3 the setting is not supported by this model.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnsupported = 3;

// Ends the command: `message` goes to stderr, `code` is the exit code.
struct ToolError {
    int code;
    std::string message;
};

// A subcommand: its part of the command line, and what runs when it was
// given. Each file adds one with a function `add...(CLI::App&)`; its
// options are bound to state the `run` closure owns.
struct Command {
    CLI::App* app;
    std::function<int()> run;
};

Command addInfo(CLI::App& app);
Command addPower(CLI::App& app);
Command addWatch(CLI::App& app);
Command addGet(CLI::App& app);
Command addSet(CLI::App& app);
Command addPorts(CLI::App& app);
Command addConsole(CLI::App& app);
#ifdef OPM_WITH_SERVE
Command addServe(CLI::App& app);
#endif

// The options of `app` and of each of its subcommands as lines of bash
// (`local -A options=(...)`, `valued`, `files`, `dirs`, keyed by subcommand,
// "-" for the top): what the build puts into the bash completion, so that
// the completion offers exactly what the parsers take.
std::string completionTable(const CLI::App& app);

}  // namespace opm::cli
