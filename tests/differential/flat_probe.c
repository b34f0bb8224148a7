/* The same exchanges through the port-keyed C functions on every system.
 *
 *     flat_probe PORT [PAUSE]
 *
 * Prints one line per call: the call, its result, the kind of its failure
 * (OPM_FAILURE_, in brackets) and the last-error text without its time stamp, so that the outputs of a Linux and a Windows build
 * run against the same simulated unit can be compared line by line. A call
 * that waits out the 2-second limit says so; with PAUSE, the probe then
 * waits PAUSE seconds before its next call, so that a late answer lands
 * while the line is quiet rather than racing the next exchange. */
#include <opm/opm.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifdef _WIN32
#include <windows.h>
static double now(void)
{
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return (double)count.QuadPart / (double)frequency.QuadPart;
}
#else
static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}
#endif

static const char* port;
static double pause;

static void sleepFor(double seconds)
{
#ifdef _WIN32
    Sleep((DWORD)(seconds * 1000));
#else
    struct timespec t;
    t.tv_sec = (time_t)seconds;
    t.tv_nsec = (long)((seconds - (double)t.tv_sec) * 1e9);
    nanosleep(&t, NULL);
#endif
}

/* The kind of the call's failure (asked first: getLastError is a call too),
 * then the last-error text behind its 20-character stamp and blank. */
static void lastError(void)
{
    char text[256];
    const int kind = getFailureKind();
    memset(text, 0, sizeof text);
    getLastError(port, text, (int)sizeof text - 1);
    printf(" [%d] | %s\n", kind, strlen(text) > 21 ? text + 21 : text);
}

static void text(const char* name, int (*call)(const char*, char*, int))
{
    char buffer[256];
    int length;
    memset(buffer, 0, sizeof buffer);
    length = call(port, buffer, (int)sizeof buffer - 1);
    printf("%s %d \"%s\"", name, length, buffer);
    lastError();
}

static void number(const char* name, int result)
{
    printf("%s %d", name, result);
    lastError();
}

static void power(void)
{
    const double start = now();
    const double value = getPower(port);
    const double seconds = now() - start;
    printf("getPower %.2f", value);
    /* The 2-second limit, give or take a loaded scheduler (Wine beside other
       work is slow to wake); two limits in a row would pass 4 s. Anything
       else as is. */
    if (seconds >= 1.95 && seconds < 3.5)
        printf(" after 2 s");
    else if (seconds > 1.0)
        printf(" after %.2f s", seconds);
    lastError();
    if (seconds > 1.0 && pause > 0)
        sleepFor(pause);
}

int main(int argc, char** argv)
{
    int i;
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: flat_probe PORT [PAUSE]\n");
        return 2;
    }
    port = argv[1];
    pause = argc == 3 ? atof(argv[2]) : 0.0;
    /* Unbuffered: a probe that hangs or is ended still shows every line it
     * printed (msvcrt refuses line buffering with no buffer size). */
    setvbuf(stdout, NULL, _IONBF, 0);

    number("openMonitor", openMonitor(port));
    number("isOpen", isOpen(port));
    text("getModel", getModel);
    text("getSerial", getSerial);
    text("getRevInfo", getRevInfo);
    number("getChannel", getChannel(port));
    number("getBatteryPower", getBatteryPower(port));
    number("getWavelength", getWavelength(port));
    for (i = 0; i < 3; ++i)
        power();
    number("setWavelength 1310", setWavelength(port, 1310));
    number("setWavelength 1234", setWavelength(port, 1234));
    number("getWavelength", getWavelength(port));
    number("setSampleRate s", setSampleRate(port, 's'));
    printf("getSampleRate %c", getSampleRate(port));
    lastError();
    number("setMode r", setMode(port, 'r'));
    printf("getMode %c", getMode(port));
    lastError();
    number("setPolarization 2", setPolarization(port, 2));
    number("getPolarization", getPolarization(port));
    for (i = 0; i < 3; ++i)
        power();
    number("flush", flush(port));
    number("closeMonitor", closeMonitor(port));
    number("isOpen", isOpen(port));
    number("flush", flush(port));
    return 0;
}
