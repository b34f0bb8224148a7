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
// read and its outcome: the outcome of the call whose line it was ("ok", or
// "failed: " and the message the call recorded, also when the reply was
// whole but held no value), and for a probe its own. The reply shows every
// reply read for the line, the skipped late ones first, each with its
// prompt; after a failed read it ends with the bytes that did arrive before
// it failed (those the link holds for the next read; "" when none came). The file is opened for appending; each line is
// written whole and flushed, so the lines of several threads (or processes
// on one file) do not mix and a crash loses nothing.
//
// Unset, the whole cost is one test of a pointer per exchange.
#pragma once

#include "monitor/TraceBytes.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace opm {
namespace trace {

namespace detail {

// The trace file, or null when tracing is off. Set while the library is
// loaded, cleared when it is unloaded; nothing changes it in between.
extern std::FILE* sink;

}  // namespace detail

inline bool enabled() noexcept
{
    return detail::sink != nullptr;
}

// The line the host sent.
void sent(const std::string& port, const std::string& line);
// What the unit sent for it (every reply read, each with its prompt, and
// after a failure the bytes that did arrive), the time since the line went
// out and the outcome: "ok" or "failed: " and the message.
void received(const std::string& port, const std::string& bytes, std::chrono::steady_clock::duration elapsed,
              const std::string& outcome);

}  // namespace trace
}  // namespace opm
