/* opm/opm.h from plain C: it compiles as C99 with every warning an error,
 * the functions link against libopm.so under their plain names, and a name
 * without a monitor gives the fixed values. Exit status 0 when all hold. */
#include <opm/opm.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition)                                                    \
    do {                                                                    \
        if (!(condition)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                     \
        }                                                                   \
    } while (0)

int main(void)
{
    const char* port = "/dev/opm-c-header-none";
    char buffer[8];
    char untouched[8];
    memset(buffer, '#', sizeof buffer);
    memcpy(untouched, buffer, sizeof buffer);

    int wavelengths[5] = {0, 0, 0, 0, 0};

    CHECK(getPower(port) == 100.0);
    CHECK(getPower(port) == OPM_NO_READING);
    CHECK(getCallStatus() == OPM_STATUS_NO_MONITOR);
    CHECK(getFailureKind() == OPM_FAILURE_NONE);
    CHECK(getPortStatus(port) == OPM_STATUS_NO_MONITOR && getPortFailureKind(port) == OPM_FAILURE_NONE);
    CHECK(getSupportedWavelengths(port, wavelengths, 5) == 0);
    CHECK(getKnownWavelengths(wavelengths, 5) == 5 && wavelengths[0] == 1550 && wavelengths[4] == 980);
    CHECK(getCallStatus() == OPM_STATUS_OK);
    CHECK(OPM_BELOW_FLOOR == 101.0 && OPM_STATUS_FAILED == 1 && OPM_STATUS_REFUSED == 2);
    CHECK(getSampleRate(port) == 'e');
    CHECK(getMode(port) == 'e');
    CHECK(closeMonitor(port) == 0);
    CHECK(isOpen(port) == 0);
    CHECK(flush(port) == 0);
    CHECK(getWavelength(port) == 0);
    CHECK(setWavelength(port, 1550) == 0);
    CHECK(getChannel(port) == 0);
    CHECK(setSampleRate(port, 'f') == 0);
    CHECK(getPolarization(port) == 0);
    CHECK(setPolarization(port, 1) == 0);
    CHECK(setMode(port, 'a') == 0);
    CHECK(getBatteryPower(port) == 0);
    CHECK(getSerial(port, buffer, (int)sizeof buffer) == 0);
    CHECK(getModel(port, buffer, (int)sizeof buffer) == 0);
    CHECK(getRevInfo(port, buffer, (int)sizeof buffer) == 0);
    CHECK(getLastError(port, buffer, (int)sizeof buffer) == 0);
    CHECK(memcmp(buffer, untouched, sizeof buffer) == 0);
    CHECK(assignChannel(NULL, 1) == 0);

    /* Finding ports needs no monitor: a tree without ports lists none. */
    CHECK(listPorts("/nonexistent-sysfs", "/nonexistent-dev", buffer, (int)sizeof buffer) == 2);
    CHECK(memcmp(buffer, "[]\0\0", 4) == 0);
    CHECK(getCallStatus() == OPM_STATUS_OK);
    CHECK(getLatencyTimer(NULL, NULL) == -1);

    /* A port without a device still gets a monitor, closed, with the
     * failure recorded. */
    CHECK(openMonitor(port) == 1);
    CHECK(getCallStatus() == OPM_STATUS_FAILED);
    CHECK(getFailureKind() == OPM_FAILURE_NO_SUCH_PORT);
    CHECK(getPortStatus(port) == OPM_STATUS_FAILED && getPortFailureKind(port) == OPM_FAILURE_NO_SUCH_PORT);
    CHECK(isOpen(port) == 0);
    CHECK(getLastError(port, NULL, 0) > 20);
    CHECK(getModel(port, buffer, (int)sizeof buffer) == 5);
    CHECK(strcmp(buffer, "error") == 0);
    CHECK(closeMonitor(port) == 1);
    CHECK(closeMonitor(port) == 0);

    if (failures)
        fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
