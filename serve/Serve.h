// opm serve: units on the network, for Prometheus and for a live page.
//
// One reader per unit (serve/UnitReader.h) and one HTTP thread
// (serve/HttpServer.h). Paths, all GET (HEAD too), nothing else:
//   /                              the live page
//   /metrics                       Prometheus text format
//   /api/units                     JSON: identity, state, latest reading
//   /api/units/<id>/readings       JSON: a page of the ring, ?since=<ISO 8601>
//                                  for newer ones, ?every= to thin, ?limit=
// Nothing can be changed over HTTP.
#ifndef OPM_SERVE_SERVE_H
#define OPM_SERVE_SERVE_H

#include "serve/Exposition.h"
#include "serve/Readings.h"
#include <opm/UnitSupervisor.h>

#include <chrono>
#include <functional>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace opm::serve {

struct ServeOptions {
    std::vector<std::string> ports;
    std::string listen = "127.0.0.1:9464";
    std::chrono::nanoseconds interval = std::chrono::seconds(1);
    std::chrono::milliseconds clientTimeout = std::chrono::seconds(5);
    std::size_t maxConnections = 64;
    // --expect: the serial number that must be on a port.
    std::map<std::string, std::string> expects;
    // Every record of every unit, on that unit's thread (the rows of --csv
    // and --json); SIGHUP calls onHangup on the server's thread.
    std::function<void(const opm::UnitRecord&)> onRecord;
    std::function<void()> onHangup;
    std::size_t maxPerClient = 16;
    std::string webConfig;                                // --web-config FILE (serve/WebConfig.h); empty: none
    bool webConfigGiven = false;                          // --web-config given, even as ""
    std::string version;                                  // for opm_build_info
    std::function<std::optional<ProcessUsage>()> processUsage;  // for process_*; none leaves them out
};

// Serves until SIGINT or SIGTERM (SIGHUP calls onHangup), then stops the readers (which release
// the ports) and returns 0. The first line on stdout is
// "listening on http://HOST:PORT/" (the port the system chose for :0;
// https with TLS from the web config).
// 1 when the address cannot be bound, 2 for options that make no sense
// (the message on stderr).
int runServe(const ServeOptions& options);

// A time as the tool's options take them (common/Duration.h: "1s", "0.5s",
// "250ms", "2m", "1h30m", "1d", "250us", "1ns", or a plain number of
// seconds): any time from 0 to a day (every= of the readings takes them
// all, and thins nothing below a microsecond, as at 0); nullopt for
// anything else, a negative time or one beyond a day.
std::optional<std::chrono::nanoseconds> parseDuration(const std::string& text);

// Readings the ring keeps: ten minutes at the interval, and no more than
// 60,000 (ten minutes at 100 a second) when polling faster than that.
std::size_t ringCapacity(std::chrono::nanoseconds interval);

// The ring's shape: that capacity, ten minutes, and at an interval
// shorter than ten minutes over the capacity (10 ms) buckets of that
// length, so that ten minutes are always there.
ReadingRing::Shape ringShape(std::chrono::nanoseconds interval);

}  // namespace opm::serve

#endif
