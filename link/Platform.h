// The few operating-system calls the link makes on a port's native handle.
// Everything platform-specific lives in Platform.cpp.
#pragma once

#include <boost/system/error_code.hpp>

namespace opm {
namespace platform {

#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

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

}  // namespace platform
}  // namespace opm
