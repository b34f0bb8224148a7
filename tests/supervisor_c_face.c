/*
 * Drives a supervisor run from plain C, pulling rows one by one into the caller's array.
 */
#include "supervisor_c_face.h"

int pullRows(const char* port, const OpmRunOptions* options, OpmRow* rows, int capacity, OpmKeepPulling keepOn,
             void* context)
{
    OpmSupervisor* run = startSupervisor(port, options);
    int n = 0;
    if (!run)
        return -1;
    while (n < capacity) {
        const int got = nextSupervisorRow(run, &rows[n], 100);
        if (got < 0)
            break;
        /* No row yet: n stays, so the same slot is tried again without asking keepOn. */
        if (got == 0)
            continue;
        ++n;
        if (!keepOn(rows, n, context))
            break;
    }
    stopSupervisor(run);
    freeSupervisor(run);
    return n;
}
