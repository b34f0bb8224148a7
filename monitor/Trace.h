// The wire trace: every exchange of every monitor, written to the file that
// OPM_TRACE names ("-" for standard error) when the library is loaded.
//
// One line for the command line the host sent, one for the reply:
//
//   2026-03-07 09:05:03.123456 /dev/ttyUSB0 host->unit "rdpwr\r\n"
//   2026-03-07 09:05:03.128012 /dev/ttyUSB0 unit->host "rdpwr\r\n-1234\r\nOK>" 4.556 ms ok
//   2026-03-07 09:05:05.130407 /dev/ttyUSB0 unit->host "rdpwr\r\n-12" 2001.911 ms failed: Timeout expired
//
// Local time with microseconds, the port name as the monitor was given it,
// the direction, the bytes in double quotes (CR, LF, backslash, the quote
// and every byte outside printable ASCII escaped as \r, \n, \\, \", \xNN),
// and for the reply the time from the start of the write to the end of the
// read and its outcome. The reply of a failed read shows the bytes that did
// arrive before it failed (those the link holds for the next read; "" when
// none came). The file is opened for appending; each line is
// written whole and flushed, so the lines of several threads (or processes
// on one file) do not mix and a crash loses nothing.
//
// Unset, the whole cost is one test of a pointer per exchange.
#pragma once

#include "link/SerialLink.h"

#include <cstdio>
#include <string>
#include <type_traits>

namespace opm {
namespace trace {

namespace detail {

// The trace file, or null when tracing is off. Set while the library is
// loaded, cleared when it is unloaded; nothing changes it in between.
extern std::FILE* sink;

using Body = std::string (*)(void*);
std::string traced(const std::string& port, const std::string& line, const SerialLink& link, Body body,
                   void* context);

}  // namespace detail

inline bool enabled() noexcept
{
    return detail::sink != nullptr;
}

// Runs `body` (which writes `line` on `link` and returns the reply read up
// to the prompt) and traces it when tracing is on. Failures of `body` are
// traced, with what `link` holds of the reply, and propagate unchanged.
template <class Body>
std::string exchange(const std::string& port, const std::string& line, const SerialLink& link, Body&& body)
{
    if (!enabled())
        return body();
    using Callable = std::remove_reference_t<Body>;
    return detail::traced(
        port, line, link, [](void* callable) -> std::string { return (*static_cast<Callable*>(callable))(); },
        const_cast<void*>(static_cast<const void*>(&body)));
}

// The bytes as the trace shows them, in double quotes.
std::string escaped(const std::string& bytes);

}  // namespace trace
}  // namespace opm
