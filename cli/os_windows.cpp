// The tool's OS layer on Windows.
#include "os.h"

#include <windows.h>

#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace opm::cli::os {

namespace {

// Read by the reader threads, set by the console handler's own thread.
std::atomic<bool> stopFlag{false};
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
        if (stopFlag.exchange(true))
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

bool stopRequested() { return stopFlag.load(); }

// No hang-up signal on Windows: a log file is reopened only by a new run.
void installHangupHandler() {}
bool hangupRequested() { return false; }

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

// opm watch prints plain lines here: no full-screen view to put back.
void holdTerminal() {}
void leaveTerminalWith(const std::string&) {}
void releaseTerminal() {}

bool stdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }
bool stdinIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

LocalTime localTime(std::time_t seconds)
{
    LocalTime local{};
    localtime_s(&local.fields, &seconds);
    // The local fields read as if they were UTC, less the instant itself.
    std::tm fields = local.fields;
    local.utcOffsetSeconds = static_cast<long>(_mkgmtime(&fields) - seconds);
    return local;
}

std::tm utcTime(std::time_t seconds)
{
    std::tm fields{};
    gmtime_s(&fields, &seconds);
    return fields;
}

// The run that waits for the new one lets Ctrl-C through to it alone.
BOOL WINAPI ignoreConsoleEvent(DWORD) { return TRUE; }

void restartWith(const char* name, const std::string& value, char**)
{
    // Windows has no exec: the program runs again as a child with the
    // same command line, this one waits for it and ends with its status.
    if (!SetEnvironmentVariableA(name, value.c_str())) {
        errno = EINVAL;
        return;
    }
    wchar_t program[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    if (length == 0 || length == MAX_PATH) {
        errno = ENAMETOOLONG;
        return;
    }
    std::wstring commandLine = GetCommandLineW();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(program, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &child)) {
        errno = GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? ENOMEM : ENOEXEC;
        return;
    }
    CloseHandle(child.hThread);
    SetConsoleCtrlHandler(ignoreConsoleEvent, TRUE);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(child.hProcess, &status);
    std::fflush(nullptr);
    ExitProcess(status);
}

bool processUsage(ProcessUsage&)
{
    return false;  // opm serve, the only caller, is not built here
}

std::vector<std::string> holdersOf(const std::string&) { return {}; }

std::string unitsFile()
{
    if (const char* file = std::getenv("OPM_UNITS"); file && *file)
        return file;
    if (const char* appData = std::getenv("APPDATA"); appData && *appData)
        return std::string(appData) + "\\opm\\units";
    return std::string();
}

}  // namespace opm::cli::os
