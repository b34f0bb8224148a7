/* The C face of the supervisor driven from C: supervisor_c_face.c is
 * compiled as C and pulls the rows of a run the way a C or LabVIEW caller
 * does; the test beside it sets up the simulated units. */
#ifndef OPM_TESTS_SUPERVISOR_C_FACE_H
#define OPM_TESTS_SUPERVISOR_C_FACE_H

#include <opm/opm.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether to go on pulling, after each row (rows[0..n-1] so far). */
typedef int (*OpmKeepPulling)(const OpmRow* rows, int n, void* context);

/* Runs `port` with `options` and copies its rows into `rows` (at most
 * `capacity`) until `keepOn` says stop, the run ends or `capacity` is
 * reached; then stops and frees the run. The number of rows; -1 when the
 * run could not start. */
int pullRows(const char* port, const OpmRunOptions* options, OpmRow* rows, int capacity, OpmKeepPulling keepOn,
             void* context);

#ifdef __cplusplus
}
#endif

#endif
