/*
 * opm: driver for an optical power monitor on a serial port.
 *
 * A PowerMonitor stands for one unit on one serial port. Each member that
 * talks to the unit is one synchronous exchange: the command line goes out
 * (the command word, for a setting one blank and the value, then CR LF), and
 * the unit's echo, answer and prompt "\r\nOK>" come back within 2 seconds.
 * Input the unit sent unasked is discarded before each command line is
 * written, and a reply that does not begin with the echo of the line just
 * sent is a failure ("Reply does not echo the command"): its bytes are
 * never taken for the answer.
 *
 * A time-out and the next call: a reply that did not come within its 2
 * seconds may still come later, and two replies to the same command (two
 * "rdpwr") cannot be told apart. So after a call that got no reply of its
 * own, the next call on that unit discards nothing and skips the replies
 * that echo a line still unanswered (any other reply without its echo fails
 * it, as above); when it asks the same as a line still unanswered, it first
 * sends a read-only query ("rdrev", or another whose line is not
 * unanswered) and skips up to that query's reply before it sends its own
 * line. A reply is only ever taken as a line's own when it begins with the
 * whole echo of that line: a bare prompt or an echo cut short is none (the
 * call fails on it when nothing whole follows within the limit, and its
 * line counts as unanswered). A unit that answered once too late, cut a
 * reply off, or dropped the line, gives the next call its own reading (the
 * query costs one short exchange); a unit whose every reply comes after the
 * limit makes its calls fail with "Timeout expired", never return an
 * earlier call's value, and once every query is unanswered (eight calls)
 * the next call closes the port and fails as a lost port, "unit out of
 * step: 8 replies outstanding; port closed": open() starts afresh. The
 * whole call, query included, ends within the one limit of 2 seconds.
 *
 * Waiting for the unit: calls on one unit take turns (below). A call that
 * waited for its turn while an exchange on the unit timed out sends
 * nothing into the silent unit: it fails at once with the time-out kind
 * and "not sent: the unit did not answer the call before it (Timeout
 * expired)". Calls behind a unit that answers, however slowly, keep their
 * turn.
 *
 * No wait without an end: a command line that the port has not taken
 * within 2 seconds (a line held by flow control, a stalled driver) fails
 * the call with "write: Timeout expired (port closed)", and the port is
 * closed, because part of the line may have gone out; later calls fail at
 * once ("write: Bad file descriptor") until open() opens it again.
 *
 * Failures never leave the library as exceptions. Each member returns a
 * fixed failure value and records the failure as the monitor's last-error
 * text: a 20-character local time stamp such as "2016-Mar-07 09:05:03", one
 * blank, and the message ("Timeout expired", "Error while reading: ...",
 * "write: Bad file descriptor", "invalid string position", ...). Successful
 * calls leave the last-error text as it was. Where this header says "the
 * failure path", the member records the failure and then discards the
 * port's pending input and output, as flush() does.
 *
 * Text results point into a 255-byte buffer of the calling thread (one per
 * thread, thread_local), which all of the thread's text results share: a
 * text is valid until that thread's next text result, of any monitor; other
 * threads' calls never change it. Two text results in one expression
 * (std::string(m.getModel()) + m.getSerial(), or two arguments of one
 * printf) point to the same buffer and show the same text: copy the first
 * before asking for the second. A failed
 * text member returns the constant text "error" and leaves the buffer alone.
 * Texts longer than 254 bytes are cut to 254 bytes.
 *
 * Every call also sets the calling thread's call status (callStatus()):
 * whether the result is a value, a failure or a refusal on the host, and
 * for a failure its kind (failureKind()): time-out, lost port, bad reply,
 * busy or missing port, unknown model, ... Decide from these codes; the
 * last-error text is for people.
 *
 * Threads: every member may be called from several threads at once.
 * - Calls that talk to one unit (a monitor and all its copies) are
 *   serialised by a lock of that unit, in the order they came: a call waits
 *   while another on the same unit is under way, so each exchange is whole
 *   and each result is its own.
 * - Calls that send nothing (isOpen, getLastError, callStatus,
 *   failureKind, the questions of what the model supports, a setter refused
 *   on the host, a member failing on an unknown model) never wait for that
 *   lock: they answer at once, also while another thread's exchange on the
 *   unit runs into its time-out.
 * - Calls on different units run in parallel: no lock spans the I/O of all
 *   units.
 * - The channel table of assignChannel() and getChannel() is guarded.
 * - The text buffer and the call status are per thread (above).
 * One object is not assigned to or destroyed while another thread still
 * uses it (as for std::shared_ptr): give each thread a copy of its own.
 */
#ifndef OPM_POWERMONITOR_H
#define OPM_POWERMONITOR_H

#include <opm/FailureKind.h>
#include <opm/opm_export.h>

#include <array>
#include <memory>
#include <vector>

namespace opm {

class MonitorContext;
struct ContextAccess;

/* The outcome of the calling thread's last call into the library (every
 * member and every C function of opm.h sets it; callStatus() and
 * getCallStatus() only read it). The same values as the OPM_STATUS_
 * constants of opm.h. */
enum class CallStatus : int {
    ok = 0,         /* the result is the unit's value (100.0 from a model
                       without a power floor included) */
    failed = 1,     /* the result is the failure value; a failure of the port
                       or of the exchange is recorded in the last-error text */
    refused = 2,    /* refused on the host, nothing sent, nothing recorded: an
                       invalid value, or a capability the model lacks */
    noMonitor = 3   /* the C functions only: no monitor registered for that
                       port name */
};

/* getPower()'s markers: no reading (a model without a power floor, or a
 * failure: callStatus() tells the two apart), and a reading below the
 * model's power floor. */
constexpr double kNoReading = 100.0;
constexpr double kBelowFloor = 101.0;

/* The time limit of an exchange (the unit's answer, a line's write, the end
 * of a cancelled read), in milliseconds: 2 s unless setTimeLimit() sets
 * another between the least and the most. */
constexpr int kDefaultTimeLimitMs = 2000;
constexpr int kMinTimeLimitMs = 100;
constexpr int kMaxTimeLimitMs = 60000;

/* The wavelengths (nm) that a model may support, in the library's order. */
constexpr std::array<int, 5> kKnownWavelengths{1550, 1310, 1480, 850, 980};

/* The library's version, such as "0.1.0": the text getLibraryVersion() of
 * opm.h gives. */
OPM_API const char* libraryVersion();

/* The wire trace that OPM_TRACE names: 0 while every line of it was
 * written, else the system's error code (errno) of the first line that
 * could not be written (ENOSPC on a full disk). The library says so once on
 * standard error and writes no more of that trace; a program that must not
 * go on with a cut trace asks this. Never waits for a unit. */
OPM_API int traceWriteError();

/* The class and the types of this header are C++ only: the class holds
 * one private pointer, and its members take and give standard-library
 * types, so it links only with the compiler's C++ ABI that built the
 * library (g++; on Windows MinGW-w64's g++, not MSVC), and its layout is
 * no promise. The C functions of opm.h, which use C scalars and texts
 * only, are the interface with a layout that stays. */
class OPM_API PowerMonitor {
public:
    /* Opens `port` (a device path such as "/dev/ttyUSB0") with 57600 baud,
     * 8 data bits, no parity, one stop bit, no flow control, takes it for
     * this monitor alone, discards pending input and output, and reads the
     * model text once with "rdinfo" (it stays for the life of the object).
     * Never throws: isOpen(), getLastError() and callStatus() tell whether
     * it worked. When the open fails, the model query is not sent and the
     * last error says why the open failed ("open: No such file or
     * directory", "open: Permission denied", "open: Resource temporarily
     * unavailable" for a port held elsewhere, "open: Inappropriate ioctl for
     * device" for a file that is no serial device); on a silent unit it is
     * "Timeout expired". The model is then "error" for the life of the
     * object. On a port that never opened, later calls that talk to the
     * unit send nothing and fail with the open's kind and "port never
     * opened: " and the open's reason ("port never opened: open: No such
     * file or directory"), until open() succeeds.
     *
     * A port on the network: "rfc2217://HOST:PORT" (a serial device server
     * or ser2net speaking RFC 2217; the line is set as above, the discard
     * of pending input and output is the protocol's PURGE-DATA) and
     * "socket://HOST:PORT" (the line's bytes on a raw TCP connection, set
     * at the server). HOST is a name, an IPv4 address or an IPv6 address in
     * brackets; nothing may follow the port number. Resolving, connecting
     * and the negotiation take at most the time limit (2 s); a refused
     * connection and a name that does not resolve are noSuchPort, no
     * answer in time a timeout, a server that refuses RFC 2217
     * notASerialPort, and a connection that drops later portLost. Neither
     * carries authentication or encryption: use them on a trusted network
     * or through a tunnel. */
    explicit PowerMonitor(const char* port);

    /* Copies share the unit: both objects drive the same port and share the
     * model text and the last-error text. The port closes when the last
     * object that refers to it goes. */
    PowerMonitor(const PowerMonitor& other);
    PowerMonitor& operator=(const PowerMonitor& other);

    /* Closes the port when this is the last object that refers to it. */
    ~PowerMonitor();

    /* Opens the port again (closing it first when open). True when it was
     * opened and configured; false through the failure path ("open: ...",
     * "set_option: ..."). The model text is not read again. */
    bool open();

    /* Closes the port. True when it was not open or closed cleanly; false
     * through the failure path ("close: ..."). Closed afterwards either way. */
    bool close();

    /* True while the port is open, as the last call on the unit left it.
     * No traffic; never waits for a call under way. */
    bool isOpen();

    /* Discards what waits in the port's input and output queues. True when
     * the system reports success; false on a closed port, recorded as
     * "flush: the queues were not discarded (port closed or gone)". */
    bool flush();

    /* The last-error text, in the shared buffer; the empty text when no
     * failure has been recorded. Never waits for a call under way. */
    const char* getLastError();

    /* Sets the time limit of every later exchange on the unit (all copies
     * share it), in place of the 2 seconds this header speaks of: the wait
     * for the answer, for a line's write and for a cancelled read's end
     * each take `milliseconds`. Sends nothing, records nothing; waits for
     * a call under way. True once set; false with nothing changed for a
     * limit below kMinTimeLimitMs or above kMaxTimeLimitMs (status
     * refused, at once). */
    bool setTimeLimit(int milliseconds);

    /* ---- Identity ---------------------------------------------------- */

    /* Sends "rdinfo"; the model text behind the label "Model : ": two tokens
     * of capitals and digits joined by one blank, such as "AB1C 2D3E".
     * "error" when the exchange fails (failure path) or the answer holds no
     * model (pending input and output discarded, recorded as "Reply holds no
     * model"). */
    const char* getModel();

    /* Sends "rdinfo"; the token of capitals and digits behind
     * "SerialNumber : ", or the empty text when there is none (nothing
     * recorded). "error" when the exchange fails (failure path). */
    const char* getSerial();

    /* Sends "rdrev"; the answer from its first capital H to the end (it may
     * span lines), or the empty text when there is no H. "error" when the
     * exchange fails (failure path). */
    const char* getRevInfo();

    /* The channel assigned to this unit's serial number by assignChannel(),
     * read with one getSerial() (which also fills the shared buffer). 0 when
     * the serial number has no channel or cannot be read. */
    int getChannel();

    /* Assigns `channel` (1 or more) to the unit with serial number `serial`
     * for the whole library; 0 removes the assignment. False, with nothing
     * changed, for a channel below 0 or a null serial. Exact, case-sensitive
     * serial numbers. */
    static bool assignChannel(const char* serial, int channel);

    /* ---- Optical power and battery ------------------------------------- */

    /* Sends "rdpwr"; the reading in dBm, to two decimals (the unit's count,
     * the leading number of at most 5 characters behind the echo, divided
     * by 40; "12a34" reads 12, "0" is a valid 0). kBelowFloor (101.0) when
     * the reading is below the model's power floor (-2000 counts for models
     * with '1' at position 2 of the model text, -1600 for '2');
     * kNoReading (100.0) for a model without a floor (the command is still
     * sent, nothing recorded, status ok) and on failure (failure path,
     * status failed: a failed exchange, a reply of fewer than 7 characters
     * or a model text of fewer than 3, "invalid string position"; a window
     * without a leading number, that is no digit after the white space and
     * one optional sign: "Reply holds no number"; a model that could not
     * be read when the port opened, whose floor is unknown: "Model unknown
     * (not read when the port opened): no power floor to read against",
     * the command still sent). */
    double getPower();

    /* Sends "rdbatt"; the battery level as the unit reports it (the leading
     * number read from the second character behind the echo, at most 4
     * characters). 0 on failure (failure path; a reply of fewer than 9
     * characters is "invalid string position", a window without a leading
     * number "Reply holds no number"). */
    int getBatteryPower();

    /* ---- Wavelength ----------------------------------------------------- */

    /* Sends "rdlambda"; the wavelength in nanometres as the unit reports it
     * (the leading number of at most 4 characters behind the echo, not
     * checked). 0 on failure (failure path; a reply of fewer than 10
     * characters is "invalid string position", a window without a leading
     * number "Reply holds no number"). */
    int getWavelength();

    /* Sends "stlambda <nm>" when the model supports the wavelength (decided
     * on the host from the model text: 1550, 1310, 1480, 850, 980 as the
     * model allows). True once the exchange completed (the answer is not
     * examined). False with nothing sent and nothing recorded for an
     * unsupported wavelength (status refused, at once); false through the
     * failure path when the exchange fails or the model text is too short
     * for the decision ("invalid string position"). On a monitor whose model
     * could not be read when it opened: false, nothing sent, status failed
     * with FailureKind::modelUnknown, recorded as "Model unknown (not read
     * when the port opened): ..." (a wavelength outside kKnownWavelengths is
     * still refused). */
    bool setWavelength(int wavelength);

    /* ---- Sample rate ---------------------------------------------------- */

    /* Sends "rdrate"; 'f' or 's'. 'e' when the exchange fails or the reply
     * has fewer than 9 characters (failure path), and 'e' when the answer is
     * neither code (pending input and output discarded, recorded as "Reply
     * holds no sample-rate code"). */
    char getSampleRate();

    /* Sends "strate f" or "strate s". True once the exchange completed.
     * False with nothing sent and nothing recorded for any other character;
     * false through the failure path when the exchange fails. */
    bool setSampleRate(char rate);

    /* ---- Measurement mode and polarization ------------------------------ */

    /* Sends "rdmmode"; "abs" or "rel" in the shared buffer. "error" when the
     * exchange fails or the reply has fewer than 9 characters (failure
     * path), and "error" when the answer is neither (nothing discarded,
     * recorded as "Reply holds no mode"). */
    const char* getMode();

    /* Sends "stmmode abs" or "stmmode rel". True once the exchange
     * completed. False with nothing sent and nothing recorded for any other
     * text (exact, case-sensitive; null included); false through the
     * failure path when the exchange fails. */
    bool setMode(const char* mode);

    /* Sends "rdpol" on a model with polarization ('2', '4' or '6' at
     * position 3 of the model text); "p1" or "p2" in the shared buffer.
     * "error" with nothing sent for a model without polarization (status
     * refused); "error" with nothing sent on a monitor whose model could
     * not be read (failed, FailureKind::modelUnknown, recorded as "Model
     * unknown ..."); "error"
     * when the answer is neither (pending input and output discarded,
     * recorded as "Reply holds no polarization"); "error" through the failure path when the exchange
     * fails, the reply has fewer than 7 characters or the model text fewer
     * than 4. */
    const char* getPolarization();

    /* Sends "stpol p1" or "stpol p2" on a model with polarization. True
     * once the exchange completed. False with nothing sent and nothing
     * recorded for any other text (null included) or a model without
     * polarization (status refused); false with nothing sent on a monitor
     * whose model could not be read (failed, FailureKind::modelUnknown,
     * recorded as "Model unknown ..."); false through the failure path when
     * the exchange fails or the model text is too short for the decision. */
    bool setPolarization(const char* polarization);

    /* ---- What the model supports ---------------------------------------- */

    /* These answer from the model text read at construction, by the same
     * rules that setWavelength(), the polarization members and getPower()
     * apply. They send nothing, never wait for a call under way, and record
     * nothing. A model text too short for the decision supports nothing and
     * has no power floor (status ok). On a monitor whose model could not be
     * read at construction, what it supports is unknown: the same answers,
     * with the status failed and FailureKind::modelUnknown
     * (supportedWavelengths() also records "Model unknown ...", as the C
     * getSupportedWavelengths() does). */

    /* True when setWavelength(wavelength) would send the command. */
    bool supportsWavelength(int wavelength) const;

    /* True when the model has polarization, so that getPolarization() and
     * setPolarization() talk to the unit. */
    bool hasPolarization() const;

    /* The lowest power getPower() reports, in dBm: -50.0 or -40.0; 100.0
     * (the "no reading" marker of getPower()) for a model that gives no
     * power reading. */
    double powerFloorDbm() const;

    /* The wavelengths of kKnownWavelengths that supportsWavelength() accepts,
     * in that order; empty for a model that supports none. */
    std::vector<int> supportedWavelengths() const;

    /* ---- A line as typed (troubleshooting) ------------------------------ */

    /* Sends `line` as it is, then CR LF, through the same exchange as every
     * member (the echo checked, replies still owed skipped), and returns the
     * unit's answer behind the echo up to its prompt (the prompt not
     * included; the empty text for an answer of nothing) in the shared
     * buffer. "error" with nothing sent and nothing recorded for a null or
     * empty line, a line of more than 64 characters or one with a byte
     * outside printable ASCII (CR and LF included: the line end is added
     * here), status refused; "error" through the failure path when the
     * exchange fails. The library knows nothing of what the line does: a
     * line that changes a setting (changesSetting()) changes it on the
     * unit, and the answer is not examined. */
    const char* exchangeLine(const char* line);

    /* True when `line` is one that exchangeLine() would send and its command
     * word changes a setting of the unit ("stlambda", "strate", "stmmode",
     * "stpol"). Sends nothing, records nothing, sets no status. */
    static bool changesSetting(const char* line);

    /* ---- Outcome of the last call --------------------------------------- */

    /* The outcome of the calling thread's last call into the library, of
     * any monitor (or C function). Per thread: calls of other threads never
     * change it. ok before the thread's first call. */
    static CallStatus callStatus();

    /* The kind of the calling thread's last call's failure: none unless
     * callStatus() is failed. Per thread, like callStatus(). For a program
     * whose calls on a unit hop between threads, the C functions
     * getPortStatus() and getPortFailureKind() of opm.h keep the outcome of
     * the last call on each registered port. */
    static FailureKind failureKind();

private:
    friend struct ContextAccess;
    std::shared_ptr<MonitorContext> context;
};

}  // namespace opm

#endif /* OPM_POWERMONITOR_H */
