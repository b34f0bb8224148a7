// Drives the unit on the port given as argument through the class, and uses
// the C header from C++ as well; exit status 0 when the readings are what the
// simulated unit reports.
#include <opm/PowerMonitor.h>
#include <opm/opm.h>

#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " PORT\n";
        return 2;
    }
    // No monitor is registered under the name: the flat value for that.
    const bool flatOk = ::getPower(argv[1]) == 100.0;

    opm::PowerMonitor monitor(argv[1]);
    if (!monitor.isOpen()) {
        std::cerr << "cannot open " << argv[1] << ": " << monitor.getLastError() << '\n';
        return 1;
    }
    const std::string model = monitor.getModel();
    const double power = monitor.getPower();
    std::cout << "model " << model << ", power " << power << '\n';
    return flatOk && model == "AB14 10XY" && power == -30.85 ? 0 : 1;
}
