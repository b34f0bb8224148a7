// Shows a unit's settings and changes its wavelength through the C++ class.
//
//   settings /dev/ttyUSB0 1310
#include <opm/PowerMonitor.h>

#include <cstdlib>
#include <iostream>

// Returns 1 when the port does not open or the change fails, 3 for an unsupported wavelength,
// otherwise 0, even if reading a setting failed.
int main(int argc, char** argv)
{
    const char* port = argc > 1 ? argv[1] : "/dev/ttyUSB0";
    opm::PowerMonitor unit(port);
    if (!unit.isOpen()) {
        std::cerr << port << ": " << unit.getLastError() << '\n';
        return 1;
    }
    std::cout << "model " << unit.getModel() << '\n'
              << "wavelength " << unit.getWavelength() << " nm\n"
              << "rate " << unit.getSampleRate() << '\n'
              << "mode " << unit.getMode() << '\n';
    if (unit.hasPolarization())
        std::cout << "polarization " << unit.getPolarization() << '\n';

    if (argc > 2) {
        // Text without a leading number gives 0, which no model supports, so it ends in exit code
        // 3.
        const int nm = std::atoi(argv[2]);
        // Also false when the model is unknown; the list printed below is then empty.
        if (!unit.supportsWavelength(nm)) {
            std::cerr << nm << " nm: not supported by this model (it supports";
            for (const int supported : unit.supportedWavelengths())
                std::cerr << ' ' << supported;
            std::cerr << ")\n";
            return 3;
        }
        if (!unit.setWavelength(nm)) {
            std::cerr << port << ": " << unit.getLastError() << '\n';
            return 1;
        }
        // Asks the unit again, because setWavelength returns true without examining the unit's
        // answer.
        std::cout << "wavelength now " << unit.getWavelength() << " nm\n";
    }
    return 0;
}
