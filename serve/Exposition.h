// What opm serve says about its units: the Prometheus text format for
// /metrics and the JSON of /api, built from the readers' snapshots.
#ifndef OPM_SERVE_EXPOSITION_H
#define OPM_SERVE_EXPOSITION_H

#include "serve/Readings.h"
#include "serve/UnitReader.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace opm::serve {

// The text format, version 0.0.4, following the Prometheus naming guide:
// base units in the names (watts, meters, seconds), dBm beside watts as
// users read it, relative readings as dB of their own and never as watts,
// counters ending in _total, identity in opm_unit_info. No time stamps: a
// sample is as old as the scrape, and opm_last_reading_timestamp_seconds
// says when the reading behind it was taken. With `server`, opm_build_info
// and the process_* metrics every exporter gives.
struct ProcessUsage {
    double cpuSeconds = 0;       // user and system
    double residentBytes = 0;
    double openFds = 0;
    double maxFds = 0;           // the soft limit
    double startTimeSeconds = 0; // since the epoch
};
struct ServerFacts {
    std::string version;
    std::optional<ProcessUsage> process;  // none where it cannot be read
};
std::string metricsText(const std::vector<UnitSnapshot>& units, const ServerFacts* server = nullptr);

// {"time": ..., "units": [...]}: each unit's identity, state and latest reading.
std::string unitsJson(const std::vector<UnitSnapshot>& units, std::chrono::steady_clock::time_point now);

// {"id": ..., "port": ..., "time": ..., "resolution_seconds": ...,
// "readings": [...], "next": ...}: the resolution is the length of the
// buckets the readings were thinned into (null when each is one reading);
// `next` the path of the following page (null when there is none).
std::string readingsJson(const UnitSnapshot& unit, const std::vector<Reading>& readings,
                         WallClock::duration resolution, const std::string& next);

// UTC with microseconds: "2026-12-23T17:28:42.123456Z". Readings carry
// times of that precision, so a reading's time given back as since= never
// returns that reading again.
std::string isoTime(WallClock::time_point time);

// An ISO 8601 date and time with its zone: "2026-12-23T17:28:42Z",
// "2026-12-23T18:28:42.5+01:00" (or "+0100"). A time without a zone is
// refused (nullopt) rather than guessed to be local or UTC.
std::optional<WallClock::time_point> parseIsoTime(std::string_view text);

}  // namespace opm::serve

#endif
