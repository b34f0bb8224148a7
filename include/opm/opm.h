/*
 * opm: the port-keyed C interface.
 *
 * These functions drive optical power monitors by port name. The library
 * keeps one monitor per name in a library-wide registry: openMonitor()
 * creates it (opening the port and reading the unit's model designation),
 * closeMonitor() closes and destroys it, and every other function forwards
 * to that monitor. Each of them is the C form of the PowerMonitor member of
 * the same name (opm/PowerMonitor.h), where what is sent to the unit and
 * what each failure records is described in full.
 *
 * Port names are zero-terminated texts such as "/dev/ttyUSB0", taken and
 * compared byte by byte: "/dev/ttyUSB0" and "/dev/ttyusb0" are two ports
 * with two monitors. A null port name counts as a name without a monitor.
 * On Windows, where only COM1 to COM9 open by their plain names, a name
 * "COM10" and up is opened as "\\.\COM10" (the monitor keeps the name as
 * given).
 * A unit on the network is named "rfc2217://HOST:PORT" (RFC 2217, as serial
 * device servers and ser2net speak it) or "socket://HOST:PORT" (raw TCP),
 * also taken as the text is; neither has authentication or encryption
 * (PowerMonitor's constructor tells the rest).
 *
 * A name without a monitor is not an error: every function then returns at
 * once the value given as "Unregistered" below, sends nothing and records
 * nothing. Failures of a registered monitor show in the failure value of
 * the call and in its last-error text (getLastError), a 20-character local
 * time stamp such as "2016-Mar-07 09:05:03", one blank and the message.
 * Successful calls leave the last-error text as it was. No function raises
 * or lets an exception through.
 *
 * Texts are copied into a buffer that the caller supplies (buffer, size in
 * bytes), as strncpy does: at most size bytes are written; a shorter text
 * is followed by zeros up to size; a text of size bytes or more fills the
 * buffer without a terminating zero. The result is always the text's full
 * length, so a result of size or more means the copy was cut. A null
 * buffer or a size of 0 or less receives nothing; the length is returned
 * all the same. Texts are at most 254 bytes long.
 *
 * Every function sets the calling thread's call status (getCallStatus()),
 * which tells a value from a failure, a refusal and a port without monitor,
 * and the kind of a failure (getFailureKind()): a time-out, a lost port, a
 * bad reply, a busy or missing port, ... Programs decide from these codes;
 * the last-error text is for people. The last call on each port keeps the
 * same two codes for any thread to ask (getPortStatus(),
 * getPortFailureKind()).
 *
 * Threads: every function may be called from several threads at once.
 * - Calls on one port are serialised by the lock of its monitor (shared with
 *   the PowerMonitor members).
 * - The registry is guarded, and its lock covers only its table: opening
 *   and closing a monitor run outside it, so openMonitor() and
 *   closeMonitor() never wait for another port. Two openMonitor() of one
 *   name at once give one monitor (the second waits for the first to
 *   finish); closeMonitor() waits for a call on its port that is under way,
 *   and an openMonitor() of that name waits for the close to end.
 * - Calls that send nothing (isOpen, getLastError, the status calls,
 *   getSupportedWavelengths, and a setter refused on the host) answer at
 *   once, also while another thread's exchange on that unit runs. Calls
 *   that talk to the unit wait for it in the order they came.
 * - The library's text buffer, through which texts reach the caller's
 *   buffer, is one per thread (thread_local), as is the call status.
 * - The channel table of assignChannel() is guarded.
 * - Calls on different ports run in parallel: no lock spans the I/O of all
 *   units.
 *
 * When the library is unloaded, every monitor still registered is closed
 * and destroyed, which releases its port.
 */
#ifndef OPM_OPM_H
#define OPM_OPM_H

#include <opm/opm_export.h>

/* The calling convention of every function here, named so that a caller
 * whose compiler defaults to another one (MSVC's /Gz, a foreign function
 * interface set to stdcall) still calls them right: the C convention
 * (cdecl) on 32-bit Windows, the system's only one elsewhere (64-bit
 * Windows included). LabVIEW's Call Library Function node: "C". */
#if defined(_WIN32) && !defined(_WIN64)
#define OPM_CALL __cdecl
#else
#define OPM_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Outcome of a call ---------------------------------------------------- */

/* What getCallStatus() reports about the calling thread's last call. */
#define OPM_STATUS_OK 0         /* the result is the unit's value */
#define OPM_STATUS_FAILED 1     /* the result is the failure value; a failure
                                   of the port or the exchange is recorded in
                                   the last-error text */
#define OPM_STATUS_REFUSED 2    /* refused on the host, nothing sent: an
                                   invalid value, or a capability the model
                                   lacks */
#define OPM_STATUS_NO_MONITOR 3 /* no monitor registered for that port name */

/* What getFailureKind() and getPortFailureKind() report about a call whose
 * status is OPM_STATUS_FAILED: the kind of the failure, for a program to act
 * on (retry, reopen, give up, tell the user what to fix). The last-error
 * text says the same in words, for people. OPM_FAILURE_NONE for every other
 * status: a value, a refusal on the host, a port without monitor. */
#define OPM_FAILURE_NONE 0              /* the call did not fail */
#define OPM_FAILURE_TIMEOUT 1           /* the unit did not answer within 2 s
                                           (the port is fine: the next call
                                           may work) */
#define OPM_FAILURE_PORT_LOST 2         /* hang-up, a read or write error, the
                                           device gone or the port closed:
                                           close and open again */
#define OPM_FAILURE_BAD_REPLY 3         /* an answer without the echo of its
                                           command or without its value, too
                                           short, or past 64 KiB without the
                                           prompt */
#define OPM_FAILURE_PORT_BUSY 4         /* at the open: the port is held by
                                           another program (or monitor) */
#define OPM_FAILURE_NO_PERMISSION 5     /* at the open: no access to the port */
#define OPM_FAILURE_NO_SUCH_PORT 6      /* at the open: no port of that name */
#define OPM_FAILURE_NOT_A_SERIAL_PORT 7 /* at the open: the name is no serial
                                           device (a file, /dev/null) */
#define OPM_FAILURE_MODEL_UNKNOWN 8     /* the unit's model could not be read
                                           when the monitor opened, so what
                                           it supports is unknown (close and
                                           open the monitor again) */
#define OPM_FAILURE_OTHER 9             /* anything else (out of memory, a
                                           system error of no kind above) */

/* getPower()'s markers: no reading (a model without a power floor, or a
 * failure: getCallStatus() tells them apart), and below the model's floor. */
#define OPM_NO_READING 100.0
#define OPM_BELOW_FLOOR 101.0

/* The outcome of the calling thread's last call of any function of this
 * header (or PowerMonitor member), as one of the OPM_STATUS_ values; a
 * reading of OPM_NO_READING from a model without a power floor is
 * OPM_STATUS_OK. Per thread, like errno: calls of other threads never
 * change it. This call itself changes nothing. OPM_STATUS_OK before the
 * thread's first call. */
OPM_API int OPM_CALL getCallStatus(void);

/* ---- Version ------------------------------------------------------------ */

/* The library's version, such as "0.1.0" (major.minor.patch; the major
 * number is that of the soname, libopm.so.0). A constant text, valid for as
 * long as the library is loaded. No traffic; sets no call status. */
OPM_API const char* OPM_CALL getLibraryVersion(void);
/* The kind of the calling thread's last call's failure, as one of the
 * OPM_FAILURE_ values: OPM_FAILURE_NONE unless getCallStatus() is
 * OPM_STATUS_FAILED. Per thread, like getCallStatus(); this call itself
 * changes nothing. On Windows the system's error codes give the same kinds
 * (a port that another program holds reports "access denied" there, and is
 * OPM_FAILURE_PORT_BUSY). */
OPM_API int OPM_CALL getFailureKind(void);

/* The status (OPM_STATUS_) and the failure kind (OPM_FAILURE_) of the last
 * call on the monitor of `port`, whichever thread made it. For callers
 * whose consecutive calls may run on different threads (LabVIEW nodes set
 * to run in any thread, thread pools), where getCallStatus() and
 * getFailureKind() could report another call of that thread. The calls that
 * only read the monitor's state (isOpen, getLastError, getPortStatus,
 * getPortFailureKind) leave them as they are, so they may be asked in any
 * order after the call; every other call on the port, a refusal included,
 * sets them. OPM_STATUS_OK and OPM_FAILURE_NONE on a monitor just opened
 * whose open and model query went well (else their outcome). Unregistered
 * (also a name whose monitor is still being opened): OPM_STATUS_NO_MONITOR
 * and OPM_FAILURE_NONE. These two calls change nothing, not even the
 * calling thread's status, and never wait for the unit.
 *
 * Which to use: a program that makes each call and asks for its outcome on
 * one thread (C, C++, Python) uses getCallStatus() and getFailureKind(),
 * which no other thread's call can change. A program whose calls on a port
 * hop between threads uses getPortStatus() and getPortFailureKind(), and
 * makes no two calls on that port at once (else "the last call" is
 * whichever ended last). */
OPM_API int OPM_CALL getPortStatus(const char* port);
OPM_API int OPM_CALL getPortFailureKind(const char* port);

/* ---- Registry ----------------------------------------------------------- */

/* Creates the monitor for `port` and registers it: opens the port (57600
 * baud, 8N1, no flow control, held for this process alone), discards
 * pending input and output and reads the model designation with "rdinfo".
 * Result: 1 once a monitor is registered, whether or not its port opened
 * (ask isOpen() and getLastError(), which then says why the open failed;
 * the model query is not sent; the status is OPM_STATUS_FAILED). When a monitor is registered under
 * `port` already, nothing happens (no traffic, the port is not reopened)
 * and the result is 1. 0 when no monitor could be created for lack of
 * memory, and for a null `port`; nothing is registered then. */
OPM_API int OPM_CALL openMonitor(const char* port);

/* Closes the port of the monitor of `port`, destroys the monitor and
 * unregisters the name, also when the close fails. Result: 1 when the port
 * closed cleanly (or was not open), 0 when the close failed (its last-error
 * text goes with the monitor). Unregistered: 0. To retry a port that did
 * not open, call closeMonitor() and then openMonitor(). */
OPM_API int OPM_CALL closeMonitor(const char* port);

/* ---- Time limit ----------------------------------------------------------- */

/* The time limit of an exchange, in milliseconds: 2000 unless
 * setTimeLimit() sets another in the range below. */
#define OPM_TIME_LIMIT_DEFAULT_MS 2000
#define OPM_TIME_LIMIT_MIN_MS 100
#define OPM_TIME_LIMIT_MAX_MS 60000

/* Sets the time limit of the monitor's later exchanges to `milliseconds`, in
 * place of the 2 seconds this header speaks of (the wait for the answer,
 * for a line's write, for a cancelled read's end). Sends nothing, records
 * nothing; waits for a call under way on the port. Result: 1 once set; 0
 * with nothing changed for a limit outside OPM_TIME_LIMIT_MIN_MS to
 * OPM_TIME_LIMIT_MAX_MS (OPM_STATUS_REFUSED, at once). The model query of
 * openMonitor() always has the 2000 ms; a monitor opened anew starts with
 * them again. Unregistered: 0. */
OPM_API int OPM_CALL setTimeLimit(const char* port, int milliseconds);

/* ---- State of the port ---------------------------------------------------- */

/* 1 while the monitor's port is open (as the last call on it left it), else
 * 0. No traffic; never waits for a call under way. Unregistered: 0. */
OPM_API int OPM_CALL isOpen(const char* port);

/* Discards what waits in the port's input and output queues. 1 when the
 * system reports success, 0 when it refuses (for example on a closed
 * port), recorded as "flush: the queues were not discarded (port closed or
 * gone)". Unregistered: 0. */
OPM_API int OPM_CALL flush(const char* port);

/* ---- Identity ------------------------------------------------------------- */

/* Sends "rdinfo" and copies the model designation (two tokens of capitals
 * and digits joined by one blank, such as "AB1C 2D3E") into the buffer.
 * Result: its length. When the read fails the text "error" is copied and
 * the result is 5. Unregistered: 0, buffer untouched. */
OPM_API int OPM_CALL getModel(const char* port, char* buffer, int size);

/* Sends "rdinfo" and copies the serial number into the buffer. Result: its
 * length; 0 with an empty text copied when the answer holds none. When the
 * read fails: 0 and the buffer is left untouched. Unregistered: 0, buffer
 * untouched. */
OPM_API int OPM_CALL getSerial(const char* port, char* buffer, int size);

/* Sends "rdrev" and copies the revision text (from its first capital H to
 * the end; it may span lines) into the buffer. Result: its length; 0 with
 * an empty text copied when there is no H. When the read fails the text
 * "error" is copied and the result is 5. Unregistered: 0, buffer
 * untouched. */
OPM_API int OPM_CALL getRevInfo(const char* port, char* buffer, int size);

/* The channel number that assignChannel() gave the unit's serial number,
 * read with one "rdinfo". 0 when the serial number has no channel or
 * cannot be read. Unregistered: 0. */
OPM_API int OPM_CALL getChannel(const char* port);

/* Gives the unit with serial number `serial` the channel `channel` (1 or
 * more) for the whole library; 0 removes the assignment. Serial numbers
 * are exact, case-sensitive texts. Result: 1 when done; 0 for a channel
 * below 0 or a null `serial`, nothing changed. No port, no traffic. */
OPM_API int OPM_CALL assignChannel(const char* serial, int channel);

/* ---- Optical power and battery -------------------------------------------- */

/* Sends "rdpwr"; the reading in dBm, to two decimals. OPM_BELOW_FLOOR
 * (101.0) when the reading lies below what the unit's model can measure;
 * OPM_NO_READING (100.0) when the model gives no power reading (status
 * OPM_STATUS_OK) and when the read fails, the answer holds no number or the
 * model could not be read when the port opened (OPM_STATUS_FAILED,
 * recorded). Unregistered: 100.0. */
OPM_API double OPM_CALL getPower(const char* port);

/* getPower() with what its result is in `*what` (when not null): OPM_ROW_OK
 * for a reading (also one of 100.00 or 101.00 dBm, which equal the
 * markers' values), OPM_ROW_BELOW_FLOOR, or OPM_ROW_NO_READING (a model
 * without a power reading, a failure: the status tells, and a port without
 * a monitor). The same exchange, result and status as getPower(). */
OPM_API double OPM_CALL getPowerReading(const char* port, int* what);

/* Sends "rdbatt"; the battery level as the unit reports it. 0 on failure,
 * also when the answer holds no number (recorded as "Reply holds no
 * number"). Unregistered: 0. */
OPM_API int OPM_CALL getBatteryPower(const char* port);

/* The lowest power getPower() reports for the unit's model, in dBm: -50.0
 * or -40.0; OPM_NO_READING (100.0) for a model that gives no power
 * reading. From the model designation read at the open: no traffic, never
 * waits for a call under way. On a monitor whose model could not be read:
 * 100.0 with OPM_STATUS_FAILED and OPM_FAILURE_MODEL_UNKNOWN (nothing
 * recorded). Unregistered: 100.0. */
OPM_API double OPM_CALL getPowerFloor(const char* port);

/* ---- Wavelength ----------------------------------------------------------- */

/* Sends "rdlambda"; the wavelength in nanometres as the unit reports it.
 * 0 on failure, also when the answer holds no number (recorded as "Reply
 * holds no number"). Unregistered: 0. */
OPM_API int OPM_CALL getWavelength(const char* port);

/* Sends "stlambda <wavelength>" when the unit's model supports the
 * wavelength (one or more of 1550, 1310, 1480, 850 and 980, decided on the
 * host from the model designation). Result: 1 once the unit answered (the
 * answer is not examined); 0 with nothing sent for a wavelength the model
 * does not support (OPM_STATUS_REFUSED, at once), and 0 on failure. On a
 * monitor whose model could not be read when it opened: 0, nothing sent,
 * OPM_STATUS_FAILED with OPM_FAILURE_MODEL_UNKNOWN, recorded as "Model
 * unknown (...)" (a wavelength that no model supports is still refused).
 * Unregistered: 0. */
OPM_API int OPM_CALL setWavelength(const char* port, int wavelength);

/* Writes up to `size` of the wavelengths (nm) that the unit's model
 * supports into `buffer`, in the order of getKnownWavelengths(); no
 * traffic, never waits for a call under way. Result: how many the model
 * supports (so a result above size means the list was cut). A null buffer
 * or a size of 0 or less receives nothing. On a monitor whose model could
 * not be read when it opened: 0, OPM_STATUS_FAILED with
 * OPM_FAILURE_MODEL_UNKNOWN, recorded. Unregistered: 0. */
OPM_API int OPM_CALL getSupportedWavelengths(const char* port, int* buffer, int size);

/* Writes up to `size` of the wavelengths (nm) the library knows, 1550,
 * 1310, 1480, 850 and 980, into `buffer`. Result: how many there are (5).
 * A null buffer or a size of 0 or less receives nothing. */
OPM_API int OPM_CALL getKnownWavelengths(int* buffer, int size);

/* ---- Sample rate ---------------------------------------------------------- */

/* Sends "rdrate"; the sample-rate code 'f' or 's'. 'e' on failure and when
 * the unit answers neither (recorded as "Reply holds no sample-rate code").
 * Unregistered: 'e'. */
OPM_API char OPM_CALL getSampleRate(const char* port);

/* Sends "strate f" or "strate s". Result: 1 once the unit answered; 0 with
 * nothing sent for any other character, and 0 on failure.
 * Unregistered: 0. */
OPM_API int OPM_CALL setSampleRate(const char* port, char rate);

/* ---- Measurement mode and polarization ------------------------------------ */

/* Sends "rdmmode"; 'a' for absolute ("abs"), 'r' for relative ("rel"). 'e'
 * on failure and when the unit answers neither (recorded as "Reply holds
 * no mode"). Unregistered: 'e'. */
OPM_API char OPM_CALL getMode(const char* port);

/* Sends "stmmode abs" for 'a' and "stmmode rel" for 'r'. Result: 1 once the
 * unit answered; 0 with nothing sent for any other character ('A' and 'R'
 * included), and 0 on failure. Unregistered: 0. */
OPM_API int OPM_CALL setMode(const char* port, char mode);

/* Sends "rdpol" on a model with polarization; 1 or 2 (the unit's "p1" or
 * "p2"). 0 with nothing sent for a model without polarization
 * (OPM_STATUS_REFUSED), 0 when the unit answers neither (recorded as "Reply
 * holds no polarization"), and 0 on failure; on a monitor whose model could
 * not be read, 0 with nothing sent (OPM_FAILURE_MODEL_UNKNOWN, recorded).
 * Unregistered: 0. */
OPM_API int OPM_CALL getPolarization(const char* port);

/* Sends "stpol p1" for 1 and "stpol p2" for 2 on a model with
 * polarization. Result: 1 once the unit answered; 0 with nothing sent for
 * any other number or a model without polarization (OPM_STATUS_REFUSED),
 * and 0 on failure; on a monitor whose model could not be read, 0 with
 * nothing sent (OPM_FAILURE_MODEL_UNKNOWN, recorded). Unregistered: 0. */
OPM_API int OPM_CALL setPolarization(const char* port, int polarization);

/* ---- Failures ------------------------------------------------------------- */

/* Copies the monitor's last-error text into the buffer. Result: its length;
 * 0, with the buffer filled with zeros up to size, when the monitor has
 * recorded no failure yet. Never waits for a call under way (a failure it
 * records shows once it has ended). Unregistered: 0, buffer untouched. */
OPM_API int OPM_CALL getLastError(const char* port, char* buffer, int size);

/* ---- Finding ports -------------------------------------------------------- */

/* These two need no monitor and open nothing: a port that a monitor or
 * another program holds is listed too, and nothing is sent. */

/* The serial ports a unit may be on, as one JSON text (UTF-8) copied into
 * the buffer as the texts above are, except that it may be longer than 254
 * bytes. The text is an array with one object per port, in natural order
 * of the device name (ttyUSB2 before ttyUSB10, COM3 before COM10):
 *   "device"            the name to open: "/dev/ttyUSB0", "COM3",
 *                       "\\.\COM10"
 *   "by_id"             its /dev/serial/by-id/ name, which stays the same
 *                       when the adapter comes back under another number
 *   "vid", "pid"        the USB vendor and product IDs, four lower-case hex
 *                       digits such as "0403"
 *   "manufacturer", "product", "serial_number"
 *                       the USB device's strings (the adapter's serial
 *                       number, not the unit's)
 *   "driver"            the kernel driver: "ftdi_sio", "cdc_acm", ...
 *   "latency_timer_ms"  the adapter's latency timer, a number
 * Each field but "device" is null where it does not apply or the system
 * does not say. A byte of a system's text that is not UTF-8 is given as
 * U+FFFD.
 * On Linux the ports are the ttys that sysfs ties to a device (USB serial
 * adapters, CDC-ACM devices, UARTs), less the UART nodes where no hardware
 * answered; read from sysfs under `sysRoot` and /dev/serial/by-id under
 * `devRoot`, which are "/sys" and "/dev" when null or empty (other roots:
 * a system that mounts them elsewhere, a test's own tree). On Windows the
 * ports are the COM ports that the drivers list in the registry
 * (HARDWARE\DEVICEMAP\SERIALCOMM), with "device" only, from COM10 on in
 * the device form "\\.\COM10" that opens there; the roots are not used.
 * Result: the text's length, 2 for "[]" (no ports; also when the roots
 * cannot be read). A result of `size` or more means the text was cut:
 * call again with a buffer of more than that many bytes (the list may have
 * grown meanwhile, so the result is checked again). Status OPM_STATUS_OK;
 * OPM_STATUS_FAILED with a result of 0 and the buffer untouched only when
 * memory runs out. */
OPM_API int OPM_CALL listPorts(const char* sysRoot, const char* devRoot, char* buffer, int size);

/* The latency timer in ms of the USB serial adapter behind `port` (its
 * device path, a /dev/serial/by-id/ name or another link to the device),
 * read from sysfs under `sysRoot` ("/sys" when null or empty), as
 * listPorts() gives it. -1 when it has none: no such port, not a USB
 * serial adapter, an adapter without a timer (only some drivers, such as
 * ftdi_sio, have one), a null `port`, and on Windows. Status
 * OPM_STATUS_OK; OPM_STATUS_FAILED with -1 only when memory runs out. */
OPM_API int OPM_CALL getLatencyTimer(const char* port, const char* sysRoot);

/* ---- A unit in a long run -------------------------------------------------
 *
 * The library's supervisor of one unit, the policy that opm power, opm
 * watch and opm serve follow (opm/UnitSupervisor.h tells it whole): it opens
 * the port and identifies the unit, takes one row per tick of its schedule
 * on the library's threads, rides out a lost port (an attempt to open it
 * again once a second, one absent row per tick meanwhile, a reconnected row
 * when the unit answers again) and checks an expected serial number. Once
 * every handle is freed, no thread of the library runs: a host may unload
 * it then.
 *
 * The caller pulls the rows: nextSupervisorRow() copies the next one into
 * the caller's struct, waiting at most the time it is given. A pull rather
 * than a callback, so that the caller's own thread takes every row (ctypes
 * and LabVIEW call no code of theirs from the library's threads), a Ctrl-C
 * or the caller's own stop lands between two waits, and a caller that reads
 * slowly holds up no unit: rows wait in the handle, in order, until taken.
 *
 * The supervisor reads the port through the monitor that the port-keyed
 * functions use for that name: one that is registered and open is used as
 * it is, so the caller's other calls on the port (getLastError, a setting)
 * take turns with the supervisor's; otherwise it registers one (as
 * openMonitor() does), and after a lost port it registers a new one. A
 * monitor that the supervisor registered while none was there at its
 * start is closed by freeSupervisor().
 *
 * Threads: a handle may be used from several threads; stopSupervisor() in
 * particular may come from any thread while another waits in
 * nextSupervisorRow(), which then returns -1 within one exchange's limit.
 * The structs are plain C with no padding between their fields on any
 * system (the fields ordered by size), for ctypes and LabVIEW's cluster
 * alike. */

/* What a row is (OpmRow.status); the words of a log in brackets. */
#define OPM_ROW_OK 0           /* "ok": a value, in dBm (dB in relative mode) */
#define OPM_ROW_BELOW_FLOOR 1  /* "below-floor": under the model's power floor */
#define OPM_ROW_NO_READING 2   /* "no-reading": a model that gives no power reading */
#define OPM_ROW_FAILED 3       /* "failed": kind and message say why */
#define OPM_ROW_RECONNECTED 4  /* "reconnected": the unit answers again; message: the gap */
#define OPM_ROW_ABSENT 5       /* "absent": due while the port was away; kind and message: why */

typedef struct OpmSupervisor OpmSupervisor;

typedef struct OpmRunOptions {
    double interval;           /* seconds from one tick to the next; 0: back to back */
    double duration;           /* seconds; no tick at or after it; 0: no end */
    long long count;           /* rows, then the run ends; 0: until stopped */
    int average;               /* readings per row, their mean taken in mW; 1 or more */
    int keepGoing;             /* 0: the first failure ends the run */
    int readSettings;          /* 1: also model, revision, wavelength and battery */
    int reserved;              /* 0 */
    const char* expectSerial;  /* null or "": any unit; else another one is refused */
} OpmRunOptions;

typedef struct OpmRow {
    long long timeMs;    /* when it was taken: ms since 1970-01-01 UTC */
    long long tick;      /* which tick of the schedule */
    double value;        /* with OPM_ROW_OK only; 100.00 dBm is a value like any other */
    double floorDbm;     /* the model's power floor, OPM_NO_READING for none */
    int status;          /* OPM_ROW_ */
    int kind;            /* OPM_FAILURE_ of a failed or absent row, else OPM_FAILURE_NONE */
    int relative;        /* the unit's mode: 1 relative (dB), 0 absolute (dBm) */
    int modeKnown;       /* 0: the unit's mode answer was neither */
    int opening;         /* 1: failed while opening and identifying the unit */
    int reserved;
    char serial[64];     /* the unit's serial number, zero-terminated (cut at 63 bytes) */
    char message[256];   /* the cause alone, without port or time, zero-terminated (cut at 255) */
} OpmRow;

/* Starts the supervisor of `port` with `options` (null: a reading a second
 * until stopped, keep going). The first tick is due at once. Null, with
 * status OPM_STATUS_REFUSED and nothing started, for a null port, options
 * out of range (interval or duration negative or not finite, average below
 * 1, count below 0) or a path that can never be a serial port (a directory,
 * a file, a pipe, a socket); OPM_STATUS_FAILED when memory runs out. */
OPM_API OpmSupervisor* OPM_CALL startSupervisor(const char* port, const OpmRunOptions* options);

/* The next row into `row`, waiting at most `waitMs` ms (0: only a row that
 * is there). 1: a row; 0: none came within the wait; -1: the run is over
 * (its count, its duration, a failure without keepGoing, a port that is no
 * serial port, a stop) and every row has been taken; -1 too for a null
 * handle or row. */
OPM_API int OPM_CALL nextSupervisorRow(OpmSupervisor* supervisor, OpmRow* row, int waitMs);

/* Asks the run to end: no row comes after it (the rows already there can
 * still be pulled), and a nextSupervisorRow() waiting on another thread
 * returns at once. An open of the port under way ends first (one
 * exchange's limit at most): once this returns the run registers no
 * monitor, so the caller may closeMonitor() the port and it stays closed.
 * The exchange under way ends within one exchange's limit
 * (freeSupervisor() waits for it). Null: nothing. */
OPM_API void OPM_CALL stopSupervisor(OpmSupervisor* supervisor);

/* Stops the run, waits for its thread (one exchange's limit at most) and
 * frees the handle; the port is released by then. Null: nothing. No other
 * thread may use the handle once this is called. */
OPM_API void OPM_CALL freeSupervisor(OpmSupervisor* supervisor);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* OPM_OPM_H */
