// The Windows listing: the serial ports that the system's drivers have
// registered under HARDWARE\DEVICEMAP\SERIALCOMM (value name the device,
// such as \Device\Serial0 or \Device\VCP0; data the port, such as COM3).
// Nothing is opened. USB details are left empty; the registry key does not
// hold them. From COM10 on the device is given in the form that opens
// (\\.\COM10): Windows opens only COM1 to COM9 by their plain names.
#include "ports/Ports.h"

#include "link/Platform.h"

#include <windows.h>

#include <algorithm>

namespace opm {
namespace ports {

std::vector<PortInfo> listPorts(const Roots&)
{
    std::vector<PortInfo> found;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return found;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD nameSize = sizeof name;
        BYTE data[256];
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        const LONG result = RegEnumValueA(key, index, name, &nameSize, nullptr, &type, data, &dataSize);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        if (result != ERROR_SUCCESS || type != REG_SZ)
            continue;
        data[dataSize] = 0;
        PortInfo port;
        port.device = platform::comPortDeviceName(reinterpret_cast<const char*>(data));
        found.push_back(port);
    }
    RegCloseKey(key);
    std::sort(found.begin(), found.end(),
              [](const PortInfo& a, const PortInfo& b) { return naturalLess(a.device, b.device); });
    return found;
}

int latencyTimerMs(const std::string&, const Roots&)
{
    return -1;
}

}  // namespace ports
}  // namespace opm
