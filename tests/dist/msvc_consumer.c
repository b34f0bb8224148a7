/* A Windows program linked as MSVC links: compiled by clang in MSVC mode,
 * linked by lld-link against the zip's opm.lib, with no C runtime (so that
 * no MSVC library is needed here): the few KERNEL32 calls it makes are
 * declared below. Reads the version, the model and the power of the unit
 * on the port given as the last argument and prints them; exit status 0
 * when the calls succeed. */
#include <opm/opm.h>

typedef void* Handle;
__declspec(dllimport) Handle __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(Handle file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) char* __stdcall GetCommandLineA(void);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int status);

/* What MSVC's runtime would define for a program that uses floating point. */
int _fltused = 0;

static void out(const char* text)
{
    unsigned long length = 0, written;
    while (text[length])
        ++length;
    WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}

static void out_number(long value)
{
    char digits[24];
    int at = (int)sizeof digits - 1;
    int negative = value < 0;
    unsigned long rest = negative ? (unsigned long)-value : (unsigned long)value;
    digits[at] = 0;
    do {
        digits[--at] = (char)('0' + rest % 10);
        rest /= 10;
    } while (rest);
    if (negative)
        digits[--at] = '-';
    out(digits + at);
}

/* The last blank-separated word of the command line. */
static const char* last_argument(const char* line)
{
    const char* last = line;
    for (; *line; ++line)
        if (*line == ' ' && line[1] && line[1] != ' ')
            last = line + 1;
    return last;
}

void start(void)
{
    const char* port = last_argument(GetCommandLineA());
    char model[64];
    double power;
    int ok;

    out("version ");
    out(getLibraryVersion());
    out("\n");
    ok = openMonitor(port) == 1 && isOpen(port) == 1;
    getModel(port, model, (int)sizeof model - 1);
    model[sizeof model - 1] = 0;
    power = getPower(port);
    out("model ");
    out(model);
    out("\npower x100 ");
    out_number((long)(power * 100.0 + (power < 0 ? -0.5 : 0.5)));
    out("\n");
    ok = ok && getCallStatus() == OPM_STATUS_OK;
    ok = closeMonitor(port) == 1 && ok;
    ExitProcess(ok ? 0 : 1);
}
