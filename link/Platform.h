// The few operating-system calls the link makes on a port's native handle.
// Everything platform-specific lives in Platform.cpp.
#pragma once

#include "opm/FailureKind.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

namespace opm {
namespace platform {

#ifdef _WIN32
using NativeHandle = void*;
using SocketHandle = unsigned long long;
#else
using NativeHandle = int;
using SocketHandle = int;
#endif

// The name by which Windows opens the COM port `name`: COM1 to COM9 open as
// they are, from COM10 on only in the device form \\.\COM10 (the plain
// names of DOS know nine ports). Any other name, the device form included,
// is given back as it is. A pure rule, the same on every system (the link
// uses it on Windows, the port listing too).
std::string comPortDeviceName(const std::string& name);

// What the link gives the system to open the port `name`: on Windows
// comPortDeviceName(name), elsewhere `name` itself.
std::string deviceToOpen(const std::string& name);

// The environment variable `name` in UTF-8, nullopt when it is not set.
// On Windows it is read from the wide environment: the narrow one holds the
// code page's bytes, in which a path outside the code page has become "?".
std::optional<std::string> environmentVariable(const char* name);

// Opens the file `path` (UTF-8) to append to, as std::fopen(path, "a")
// does; on Windows by its wide name. nullptr with errno set on failure.
std::FILE* openToAppend(const std::string& path);

// The handle of no port (a closed one).
NativeHandle invalidHandle();
// A socket's handle as a port handle: what SerialLink::nativeHandle gives
// for a network port.
NativeHandle socketAsHandle(SocketHandle socket);

// Keep-alive probes after a few idle seconds, a few seconds apart, and (on
// Linux) a bound on data left unacknowledged, so that a peer that went
// without closing the connection (a device server switched off, a cable
// pulled) fails the next read as a lost port within about ten seconds
// rather than the system's two hours. A system that refuses keeps its own
// intervals.
void shortenKeepAlive(SocketHandle socket);

// Discards what waits in the port's input and output queues (and, where the
// system has them, aborts transfers in progress). False when the system
// refuses, for example on a closed port.
bool purge(NativeHandle handle);

// Discards only what waits in the port's input queue. False when refused.
bool discardInputQueue(NativeHandle handle);

// Takes the port for this descriptor alone. On refusal `error` holds the
// system's reason and the result is false. A no-op where the system already
// opens serial ports exclusively.
bool lockExclusive(NativeHandle handle, boost::system::error_code& error);

// What requestLowLatency did.
enum class LowLatency {
    enabled,      // the port was in normal mode and is now in low-latency mode
    alreadyOn,    // the port was in low-latency mode already
    unsupported,  // the port has no such mode, or its driver ignores it (a
                  // pseudo-terminal, a CDC-ACM device; Windows, where the
                  // adapter's driver has the setting)
    refused,      // the port has the mode but would not change it
};

// Asks the driver to hand received bytes to the host at once instead of
// holding them up to the adapter's latency timer (16 ms by default on the
// most common USB serial adapters, longer than a whole exchange on the
// wire). A port that cannot is left as it is: the caller goes on either way.
LowLatency requestLowLatency(NativeHandle handle);

// Makes a write on the handle take what the port accepts now and return,
// never wait. False (with the reason in `error`) when refused. A no-op on
// Windows, where writeNow() writes nothing.
bool setNonBlocking(NativeHandle handle, boost::system::error_code& error);

// Writes what the port accepts at once of `size` bytes, without waiting:
// the count written, 0 when it takes nothing now (always 0 on Windows). A
// failure (a closed port included) is left in `error`.
std::size_t writeNow(NativeHandle handle, const char* data, std::size_t size, boost::system::error_code& error);
// Reads what the port holds now, up to `size` bytes, without waiting: the
// count read; 0 when it holds nothing now, at its end or on a failure (the
// read that waits meets the same and tells it). Always 0 on Windows, whose
// reads go through the completion port only.
std::size_t readNow(NativeHandle handle, char* data, std::size_t size);
// The kind of a failure to open a port (or to set its line options), from
// the system's code: no such port, no permission, held by another program,
// or no serial device. For a network port, a refused or unreachable
// address and a name that does not resolve are no such port, and a server
// that refuses the COM-PORT option is no serial port. Any other code is
// FailureKind::other.
FailureKind kindOfOpenFailure(const boost::system::error_code& error);

}  // namespace platform
}  // namespace opm
