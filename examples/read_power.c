/* Reads the power of one unit ten times through the C functions; says why
 * when the port does not open or a reading fails.
 *
 *   read_power /dev/ttyUSB0
 */
#include <opm/opm.h>

#include <stdio.h>

int main(int argc, char** argv)
{
    const char* port = argc > 1 ? argv[1] : "/dev/ttyUSB0";
    char text[256];
    int i;

    openMonitor(port);
    if (!isOpen(port)) {
        getLastError(port, text, sizeof text);
        fprintf(stderr, "%s: %s\n", port, text);
        closeMonitor(port);
        return 1;
    }
    getModel(port, text, sizeof text);
    printf("model %s\n", text);
    for (i = 0; i < 10; ++i) {
        const double dbm = getPower(port);
        /* The status, not the value, tells a failure from a reading. */
        if (getCallStatus() != OPM_STATUS_OK) {
            /* The kind, asked first, decides; the text is for the user. A
             * unit that did not answer in time may answer the next time. */
            const int kind = getFailureKind();
            getLastError(port, text, sizeof text);
            fprintf(stderr, "%s: %s\n", port, text);
            if (kind == OPM_FAILURE_TIMEOUT)
                continue;
            closeMonitor(port);
            return 1;
        }
        if (dbm == OPM_BELOW_FLOOR)
            printf("below the power floor\n");
        else if (dbm == OPM_NO_READING)
            printf("no reading\n");
        else
            printf("%.2f dBm\n", dbm);
    }
    closeMonitor(port);
    return 0;
}
