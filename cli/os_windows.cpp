// The tool's OS layer on Windows.
#include "os.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::string toUtf8(const wchar_t* text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return std::string();
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size) - 1);
    return out;
}

std::wstring toWide(const std::string& text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 1)
        return std::wstring();
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    out.resize(static_cast<std::size_t>(size) - 1);
    return out;
}

// The errno value of a system error of CreateFileW, for the caller's
// decisions (EEXIST) and the usual words.
int errnoOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EINVAL;
    }
}

}  // namespace

std::vector<std::string> commandLine(int argc, char** argv)
{
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!words)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> line;
    for (int i = 0; i < count; ++i)
        line.push_back(toUtf8(words[i]));
    LocalFree(words);
    return line;
}

std::optional<std::string> environmentVariable(const char* name)
{
    const std::wstring wideName = toWide(name);
    const DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0)
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
    value.resize(length < size ? length : 0);
    return toUtf8(value.c_str());
}

std::FILE* openForWriting(const std::string& path, WriteMode mode, OpenFailure& failure)
{
    // CreateFileW rather than _wfopen: its error tells a file that another
    // program holds without sharing (a spreadsheet) from one without
    // permission, which the C runtime gives both as EACCES.
    const DWORD disposition = mode == WriteMode::append      ? OPEN_ALWAYS
                              : mode == WriteMode::overwrite ? CREATE_ALWAYS
                                                             : CREATE_NEW;
    HANDLE handle = CreateFileW(toWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        failure.code = errnoOf(error);
        failure.text = failure.code == EBUSY ? "in use by another program (close it there, or choose another file)"
                                             : std::strerror(failure.code);
        return nullptr;
    }
    // Text mode, as std::fopen opens: rows end in CR LF.
    const int flags = _O_TEXT | (mode == WriteMode::append ? _O_APPEND : 0);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (fd < 0) {
        CloseHandle(handle);
        failure.code = EMFILE;
        failure.text = std::strerror(EMFILE);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, mode == WriteMode::append ? "a" : "w");
    if (!file) {
        failure.code = errno;
        failure.text = std::strerror(errno);
        _close(fd);
    }
    return file;
}

const PortListing& portListing()
{
    static const PortListing listing{
        false,
        false,
        "For each port: its name as Windows opens it (COM3; from COM10 on \\\\.\\COM10),\n"
        "from the registry's list of COM ports (HARDWARE\\DEVICEMAP\\SERIALCOMM). That\n"
        "list holds no USB details: --vid, --pid and --usb-serial are refused here.",
        "COM3"};
    return listing;
}

void fewHeaps() {}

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
    if (!SetEnvironmentVariableW(toWide(name).c_str(), toWide(value).c_str())) {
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
    // UTF-8, as every path of the tool.
    if (const std::optional<std::string> file = environmentVariable("OPM_UNITS"); file && !file->empty())
        return *file;
    if (const std::optional<std::string> appData = environmentVariable("APPDATA"); appData && !appData->empty())
        return *appData + "\\opm\\units";
    return std::string();
}

}  // namespace opm::cli::os
