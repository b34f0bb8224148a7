/*
 * opm::FailureKind: the kind of a failed call, for a program to act on.
 * opm/PowerMonitor.h includes it; a file that needs the kinds alone (the
 * library's own link layer) includes just this one.
 */
#ifndef OPM_FAILUREKIND_H
#define OPM_FAILUREKIND_H

namespace opm {

/* The kind of a failed call (status failed), for a program to act on; the
 * last-error text says the same in words. The same values as the
 * OPM_FAILURE_ constants of opm.h. none for every other status. */
enum class FailureKind : int {
    none = 0,            /* the call did not fail */
    timeout = 1,         /* no answer within 2 s; the port is fine */
    portLost = 2,        /* hang-up, read or write error, device gone, port
                            closed: close and open again */
    badReply = 3,        /* no echo, no value, too short, or past 64 KiB
                            without the prompt */
    portBusy = 4,        /* at the open: held by another program or monitor */
    noPermission = 5,    /* at the open: no access to the port */
    noSuchPort = 6,      /* at the open: no port of that name */
    notASerialPort = 7,  /* at the open: a file that is no serial device */
    modelUnknown = 8,    /* the model could not be read when the port opened:
                            what the unit supports is unknown */
    other = 9            /* anything else (out of memory, ...) */
};

}  // namespace opm

#endif /* OPM_FAILUREKIND_H */
