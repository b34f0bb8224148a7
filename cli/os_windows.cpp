// The tool's OS layer on Windows.
#include "os.h"

#include <windows.h>

#include <io.h>

#include <cstdio>

namespace opm::cli::os {

namespace {

volatile LONG stopFlag = 0;
// Set with stopFlag, so that a sleep ends at once.
HANDLE stopEvent = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        // A second Ctrl-C goes on to the default handler, which ends the
        // process without waiting.
        if (InterlockedExchange(&stopFlag, 1) != 0)
            return FALSE;
        if (stopEvent)
            SetEvent(stopEvent);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

void installStopHandler()
{
    if (!stopEvent)
        stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool stopRequested() { return stopFlag != 0; }

void sleepUntil(Clock::time_point until)
{
    while (!stopRequested()) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero())
            return;
        // Rounded up: waking early would only loop once more.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        const DWORD wait = ms > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(ms);
        if (stopEvent)
            WaitForSingleObject(stopEvent, wait);
        else
            Sleep(wait);
    }
}

bool stdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

LocalTime localTime(std::time_t seconds)
{
    LocalTime local{};
    localtime_s(&local.fields, &seconds);
    // The local fields read as if they were UTC, less the instant itself.
    std::tm fields = local.fields;
    local.utcOffsetSeconds = static_cast<long>(_mkgmtime(&fields) - seconds);
    return local;
}

PortListing listPorts()
{
    // The serial ports the system knows, as its drivers registered them:
    // value name the device ("\Device\Serial0"), data the port ("COM3").
    // Nothing is opened.
    PortListing listing;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return listing;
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
        listing.devices.emplace_back(reinterpret_cast<const char*>(data));
    }
    RegCloseKey(key);
    return listing;
}

}  // namespace opm::cli::os
