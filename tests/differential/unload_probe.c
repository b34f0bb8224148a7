/* Unloading opm.dll with monitors still open.
 *
 *     unload_probe DLL PORT...
 *
 * Loads the DLL (this program does not link it), opens a monitor on each
 * port, runs a supervisor on the first for a few rows and frees it, and
 * frees the DLL without closing the monitors. The monitors are destroyed
 * inside the DLL's detach, under the loader lock: anything there that waits
 * for a thread (a timer thread of the I/O library, say) never returns. The
 * probe prints the process's thread count before the load, with the
 * monitors open and after the unload; the test wants it to return at all,
 * and with no thread more than before (a thread left behind would run code
 * of an unloaded DLL).
 *
 * What Wine cannot show: that the ports are free again. Wine does not hold
 * a COM port for one handle the way Windows does, so a second open succeeds
 * whether or not the DLL closed the port. */
#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <string.h>

/* The types only: the functions come from GetProcAddress. */
#include <opm/opm.h>

typedef int (*PortFunction)(const char*);
typedef OpmSupervisor* (*StartFunction)(const char*, const OpmRunOptions*);
typedef int (*NextFunction)(OpmSupervisor*, OpmRow*, int);
typedef void (*FreeFunction)(OpmSupervisor*);

static int threads(void)
{
    const DWORD self = GetCurrentProcessId();
    THREADENTRY32 entry;
    int count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    entry.dwSize = sizeof entry;
    if (Thread32First(snapshot, &entry)) {
        do {
            if (entry.th32OwnerProcessID == self)
                ++count;
        } while (Thread32Next(snapshot, &entry));
    }
    CloseHandle(snapshot);
    return count;
}

int main(int argc, char** argv)
{
    HMODULE library;
    PortFunction openMonitor, isOpen;
    StartFunction start;
    NextFunction next;
    FreeFunction release;
    OpmRunOptions options;
    OpmSupervisor* run;
    OpmRow row;
    int i, before, rows = 0, tries = 0;
    if (argc < 3) {
        fprintf(stderr, "usage: unload_probe DLL PORT...\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    before = threads();
    printf("threads before load %d\n", before);

    library = LoadLibraryA(argv[1]);
    if (!library) {
        printf("LoadLibrary failed: %lu\n", GetLastError());
        return 1;
    }
    openMonitor = (PortFunction)(void (*)(void))GetProcAddress(library, "openMonitor");
    isOpen = (PortFunction)(void (*)(void))GetProcAddress(library, "isOpen");
    start = (StartFunction)(void (*)(void))GetProcAddress(library, "startSupervisor");
    next = (NextFunction)(void (*)(void))GetProcAddress(library, "nextSupervisorRow");
    release = (FreeFunction)(void (*)(void))GetProcAddress(library, "freeSupervisor");
    if (!openMonitor || !isOpen || !start || !next || !release) {
        printf("GetProcAddress failed\n");
        return 1;
    }
    for (i = 2; i < argc; ++i) {
        const int opened = openMonitor(argv[i]);
        printf("openMonitor %s %d isOpen %d\n", argv[i], opened, isOpen(argv[i]));
    }
    printf("threads with monitors open %d\n", threads());

    /* A run freed leaves none of its threads (nor the library's pool's). */
    memset(&options, 0, sizeof options);
    options.interval = 0.05;
    options.average = 1;
    options.keepGoing = 1;
    run = start(argv[2], &options);
    while (run && rows < 3 && tries++ < 100)
        if (next(run, &row, 100) == 1 && row.status == OPM_ROW_OK)
            ++rows;
    if (run)
        release(run);
    printf("supervisor rows %d\n", rows);
    printf("threads with the supervisor freed %d\n", threads());

    printf("FreeLibrary %d\n", FreeLibrary(library) ? 1 : 0);
    printf("still loaded %d\n", GetModuleHandleA(argv[1]) != NULL ? 1 : 0);
    printf("threads after unload %d\n", threads());
    return 0;
}
