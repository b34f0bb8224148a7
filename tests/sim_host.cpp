// sim_host: a simulated unit in a process of its own, for the tests that
// drive the library from outside C++ (the C and CMake consumers, Python).
//
//   sim_host [--model TEXT] [--serial TEXT] [--power COUNT] [--silent WORD]...
//
// Prints the path of the pseudo-terminal to open, one line, and answers on
// it until it receives SIGTERM, SIGINT or SIGHUP (or its parent ends). The
// unit keeps its settings: what "stlambda", "strate", "stmmode" and "stpol"
// set, the matching reads report. A command word given with --silent is
// never answered.
#include "sim/SimUnit.h"

#include <sys/prctl.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <string>

namespace {

struct Settings {
    std::string model = "AB14 10XY";
    std::string serial = "12345678";
    std::string power = "-1234";
    std::string wavelength = "1550";
    std::string rate = "f";
    std::string mode = "abs";
    std::string polarization = "p1";
    std::set<std::string> silent;
};

int usage()
{
    std::cerr << "usage: sim_host [--model TEXT] [--serial TEXT] [--power COUNT] [--silent WORD]...\n";
    return 2;
}

// The argument of a setting line ("stlambda 1310\r\n" gives "1310").
std::string argumentOf(const std::string& line)
{
    const std::string text = opm::sim::Script::text(line);
    const auto blank = text.find(' ');
    return blank == std::string::npos ? std::string() : text.substr(blank + 1);
}

}  // namespace

int main(int argc, char** argv)
{
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (option == "--model")
            settings.model = value;
        else if (option == "--serial")
            settings.serial = value;
        else if (option == "--power")
            settings.power = value;
        else if (option == "--silent")
            settings.silent.insert(value);
        else
            return usage();
    }

    // Blocked before the unit's thread starts, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    using opm::sim::Reply;
    opm::sim::SimUnit unit;
    // Answers run on the unit's one thread; nothing else touches `settings`.
    Settings& s = settings;
    auto read = [&s](std::string Settings::*field) {
        return [&s, field](const std::string& line) { return Reply::standard(line, s.*field); };
    };
    auto set = [&s](std::string Settings::*field) {
        return [&s, field](const std::string& line) {
            s.*field = argumentOf(line);
            return Reply::standard(line, "");
        };
    };
    unit.on("rdinfo", [&s](const std::string& line) {
        return Reply::standard(line, "Model : " + s.model + "\r\nSerialNumber : " + s.serial);
    });
    unit.on("rdrev", "HW 1.2\r\nFW 3.4");
    unit.on("rdpwr", read(&Settings::power));
    unit.on("rdbatt", " 85");
    unit.on("rdlambda", read(&Settings::wavelength));
    unit.on("stlambda", set(&Settings::wavelength));
    unit.on("rdrate", read(&Settings::rate));
    unit.on("strate", set(&Settings::rate));
    unit.on("rdmmode", read(&Settings::mode));
    unit.on("stmmode", set(&Settings::mode));
    unit.on("rdpol", read(&Settings::polarization));
    unit.on("stpol", set(&Settings::polarization));
    for (const std::string& word : settings.silent)
        unit.on(word, Reply::silent());

    std::cout << unit.path() << std::endl;

    int received = 0;
    sigwait(&stop, &received);
    return 0;
}
