// `opm console`: command lines typed by hand, each sent through the
// library's exchange (exchangeLine()), the unit's answer shown; for
// troubleshooting a unit.
#include "log.h"
#include "os.h"
#include "reading.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace opm::cli {

namespace {

// An answer as it reads: its lines, bytes outside printable ASCII as \xNN.
std::string shown(const std::string& answer)
{
    std::string out;
    for (std::size_t i = 0; i < answer.size(); ++i) {
        // Unsigned, because where char is signed a byte such as 0xE9 would be negative: it would
        // reach "%02x" sign-extended and no longer fit as two digits.
        const unsigned char c = static_cast<unsigned char>(answer[i]);
        // Only the pair CR LF becomes a line break. A CR or LF on its own falls through to the hex
        // form, so "A\r\nB\r" shows as A, a new line, then B\x0d.
        if (c == '\r' && i + 1 < answer.size() && answer[i + 1] == '\n') {
            out += '\n';
            ++i;
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            // Backslash, x, two digits and the terminating null: exactly five bytes, since c is at
            // most 0xff.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

int runConsole(const std::string& port)
{
    Unit unit(port);
    opm::PowerMonitor& monitor = unit.monitor();
    // With piped input neither banner nor "> " is printed, so standard output holds the results
    // alone.
    const bool prompt = os::stdinIsTerminal();
    if (prompt)
        std::cout << unit.port() << ": type a command line (rdinfo, rdpwr, ...); Ctrl-D ends\n";
    bool failed = false;
    std::string line;
    for (;;) {
        if (prompt)
            std::cout << "> " << std::flush;
        if (!std::getline(std::cin, line))
            break;
        // Input with CR LF line ends leaves a CR behind getline; a line of just that CR then
        // counts as empty.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        const bool setting = opm::PowerMonitor::changesSetting(line.c_str());
        const std::string answer = monitor.exchangeLine(line.c_str());
        // Both queries are static and name no monitor, so they are read straight after the
        // exchange they describe, before any other library call.
        const opm::CallStatus status = opm::PowerMonitor::callStatus();
        const opm::FailureKind kind = opm::PowerMonitor::failureKind();
        std::string out;
        // A refused line leaves `failed` alone: the exit code can still be 0.
        if (status == opm::CallStatus::refused) {
            out = "not sent: a command line is printable ASCII, at most 64 characters\n";
        } else if (status == opm::CallStatus::failed) {
            // Never reset: one failed exchange makes the exit code kExitFailure even if later
            // lines succeed, and the loop goes on.
            failed = true;
            out = "failed (" + std::string(opm::UnitSupervisor::kindWord(kind)) + "): " + unit.lastError() +
                  "\n";
        } else {
            if (setting)
                out = "(a setting: this line changed the unit's settings)\n";
            out += answer.empty() ? "(no answer text)\n" : shown(answer) + "\n";
        }
        writeOut(stdout, out, "standard output");
    }
    return failed ? kExitFailure : 0;
}

}  // namespace

Command addConsole(CLI::App& app)
{
    // Shared, because the option is filled in during parsing, after this function has returned;
    // the lambda's copy keeps the string alive until the command runs.
    auto port = std::make_shared<std::string>();
    auto* console = app.add_subcommand("console", "Type command lines to a unit and see its answers (troubleshooting)");
    console->add_option("PORT", *port, "Serial port, or a name of the units file")->required();
    console->footer(
        "Each line read from standard input goes to the unit as it is typed, through the\n"
        "library's exchange: the unit's echo is checked and its prompt awaited (2 s at\n"
        "most), and what it answered between them is shown. A line that changes a\n"
        "setting (stlambda, strate, stmmode, stpol) is marked as such: it changes it on\n"
        "the unit. A failed exchange shows its kind and why. Empty lines are skipped;\n"
        "the end of input (Ctrl-D) ends the console.\n"
        "Exit codes: 0 done, 1 the port or an exchange failed, 2 bad command line or a\n"
        "port that is no serial port.");
    return {console, [port] { return runConsole(*port); }};
}

}  // namespace opm::cli
