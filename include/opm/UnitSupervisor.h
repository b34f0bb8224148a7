/*
 * opm: the life of one unit in a long run, written once for every program
 * that reads units for hours (opm power, opm watch, opm serve).
 *
 * A UnitSupervisor owns one port, read on its own schedule: between its
 * readings it waits in a pool of the library's threads shared by every
 * supervisor of the process (one read at interval 0 keeps a thread of its
 * own), and a slow or silent unit holds up no other. It opens the port,
 * reads the unit's serial number (with readSettings also its model and
 * revision) and mode, and then takes one reading per tick of its schedule, handing each
 * to the caller as a UnitRecord. The policy, the same for every caller:
 *
 * - Ticks: the first at the start time given to start(), then one every
 *   interval. A tick missed behind a slow answer is skipped, not caught up
 *   in a burst, so ticks of units started together stay on the same
 *   instants (and carry the same tick number). At interval 0 the unit is
 *   read back to back.
 * - Mode: asked again before a reading when the last answer is older than
 *   a second less half an interval: at an interval of a second or more
 *   every reading follows a fresh mode, below it the mode is at most about
 *   a second old. A change is said in the message of the next reading.
 * - A failure is a `failed` record with its FailureKind and its cause (the
 *   library's last-error text without its time stamp; a record has its own
 *   time). A reading is decided from the call's status and what the value
 *   is, never from the value: 100.00 dBm is a reading. A lost port (FailureKind::portLost) closes the monitor;
 *   the port is then opened again, by the name it was given, once a second,
 *   and each tick meanwhile is one `absent` record (at interval 0, one a
 *   second), on time even while an attempt waits on a silent unit, with
 *   the kind and cause of the loss and then of the latest attempt (never of
 *   an earlier gap). When the unit answers again, a `reconnected` record tells the
 *   length of the gap and what changed (serial number, mode).
 * - A time-out or a bad reply keeps the port open: the next tick reads again.
 * - A port that is no serial port (FailureKind::notASerialPort) ends the
 *   run of the unit at once, with or without keepGoing; so does any failure
 *   without keepGoing. A port missing at the start is waited for under
 *   keepGoing, as a lost one is.
 * - expectSerial: a unit that names another serial number is not read. It
 *   is one `failed` record (FailureKind::other, the message names both
 *   numbers, the serial column the one read), the port is closed and tried again once a second, and the
 *   ticks meanwhile are `absent`.
 *
 * Threads: the sink is called on a thread of the pool (or the unit's own),
 * one record of the unit at a time;
 * it must not call requestStop()/join() of its own supervisor. Everything
 * else may be called from any thread. No lock of a supervisor is held
 * during an exchange, so state() answers at once.
 */
#ifndef OPM_UNITSUPERVISOR_H
#define OPM_UNITSUPERVISOR_H

#include <opm/PowerMonitor.h>
#include <opm/opm_export.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

/* The supervisor is C++ only, and so are the structs below (UnitRecord,
 * UnitState, SupervisorOptions): they hold standard-library types, and
 * their layout is no promise: it may change in any release, and a program
 * is built against the header of the library it runs with. libopm.so
 * exports the class; opm.dll does not, and the Windows zip ships no
 * header of it (opm.exe has the supervisor compiled in). */
#if defined(_WIN32)
#define OPM_SUPERVISOR_API
#else
#define OPM_SUPERVISOR_API OPM_API
#endif

namespace opm {

/* What a record is. */
enum class RecordStatus : int {
    ok = 0,          /* a value, in dBm (dB in relative mode) */
    belowFloor = 1,  /* under the power floor of the model */
    noReading = 2,   /* a model that gives no power reading */
    failed = 3,      /* the reading (or the open) failed: kind and message say why */
    reconnected = 4, /* the unit answers again after a gap: no value */
    absent = 5       /* the port is away (lost, missing, another unit): no value */
};

/* One row of a run. */
struct UnitRecord {
    std::chrono::system_clock::time_point time; /* when the reading was taken */
    std::int64_t tick = 0;                      /* which tick of the schedule */
    std::string port;
    std::string serial;    /* the serial number as read at the last open; a failed record of another
                              unit on the port (expectSerial): the one that unit named */
    RecordStatus status = RecordStatus::failed;
    double value = 0.0;    /* only with ok */
    bool relative = false; /* the unit's mode: true is dB (a ratio), false dBm */
    bool modeKnown = false; /* false: the unit's mode answer was neither (the value is in dBm) */
    double floorDbm = kNoReading; /* the model's power floor (kNoReading: none) */
    FailureKind kind = FailureKind::none; /* with failed (and absent: the cause of the gap) */
    std::string message;   /* the cause alone, without port or time: failed and absent: why (the
                              last-error text without its stamp); reconnected: the gap; ok: a mode change */
    bool opening = false;  /* failed while opening and identifying the unit */
};

/* What the supervisor knows of its unit now. */
struct UnitState {
    bool connected = false;  /* open and identified */
    bool finished = false;   /* the run of this unit is over */
    std::string model, serial, revision;
    bool modeKnown = false;
    bool relative = false;
    double floorDbm = kNoReading;        /* the model's power floor, kNoReading for none */
    std::optional<int> wavelengthNm;     /* with readSettings */
    std::optional<int> battery;          /* with readSettings */
    std::uint64_t openFailures = 0;      /* failed attempts to open and identify */
    std::string lastError;               /* the cause of the latest failure (also of the latest
                                            attempt to open a port that is away) */
    FailureKind lastKind = FailureKind::none; /* and its kind */
};

struct SupervisorOptions {
    std::chrono::nanoseconds interval = std::chrono::seconds(1); /* 0: back to back */
    int average = 1;              /* readings per record, their mean taken in mW */
    std::int64_t count = 0;       /* ticks, then the run ends; 0: until stopped */
    std::optional<std::chrono::steady_clock::time_point> until; /* no tick at or after it */
    bool keepGoing = true;        /* false: the first failure ends the run */
    std::string expectSerial;     /* empty: any unit */
    /* How the port's monitor is had (each open and each attempt after a
     * loss): empty, a PowerMonitor of the supervisor's own. `failed` is set
     * when the open or the model query failed (the calling thread's status
     * and kind say why); nothing when a stop came first. The C face gives
     * one that shares the port-keyed functions' monitor of that name. */
    std::function<std::optional<PowerMonitor>(const std::string& port, bool& failed)> openMonitor;
    bool readSettings = false;    /* also model and revision at each open, and wavelength and
                                     battery at most once a second (what a live view shows) */
};

class OPM_SUPERVISOR_API UnitSupervisor {
public:
    /* Receives each record of the unit, one at a time (see Threads above). */
    using Sink = std::function<void(const UnitRecord&)>;

    /* Nothing is opened until start(). */
    UnitSupervisor(const std::string& port, const SupervisorOptions& options, Sink sink);
    /* Stops the run and waits for its end; the port is closed by then. */
    ~UnitSupervisor();
    UnitSupervisor(const UnitSupervisor&) = delete;
    UnitSupervisor& operator=(const UnitSupervisor&) = delete;

    /* Starts the run; the first tick is due at `first` (give units of one
     * run the same instant, so their ticks meet). Once only. */
    void start(std::chrono::steady_clock::time_point first);
    /* Asks the run to end: at once when it waits, else after the exchange
     * under way (one exchange's limit on a silent unit, also while the unit
     * is being opened and identified). No record follows. */
    void requestStop();
    void join();

    /* A copy, consistent in itself. */
    UnitState state() const;
    const std::string& port() const;

    /* Whether `port` names a thing that can never be a serial port: a
     * directory, a regular file, a pipe or a socket, or a name in the form
     * of a URL that is neither rfc2217://HOST:PORT nor socket://HOST:PORT
     * (a URL is looked at as text, never as a path). A missing path is not
     * one (it may appear), nor is a network address. */
    static bool neverASerialPort(const std::string& port);

    /* The word of a failure kind in a record: "timeout", "port-lost",
     * "bad-reply", "port-busy", "no-permission", "no-such-port",
     * "not-a-serial-port", "model-unknown", "other"; "" for none. */
    static const char* kindWord(FailureKind kind);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace opm

#endif /* OPM_UNITSUPERVISOR_H */
