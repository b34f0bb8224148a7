// One unit polled on its own schedule, as opm serve shows it.
//
// The unit's life (open, identify, read on a schedule, ride out a lost port)
// is opm::UnitSupervisor's, the one policy of every program that reads
// units for long; it reads the mode, wavelength and battery level at most a
// second before a reading. This class keeps what a request sees: each
// record goes into the ring and the counters under a lock that is held only
// while a record is stored or copied, never during a serial exchange.
// Nothing that answers HTTP ever talks to the unit.
#ifndef OPM_SERVE_UNITREADER_H
#define OPM_SERVE_UNITREADER_H

#include "serve/Readings.h"

#include <opm/UnitSupervisor.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace opm::serve {

// What a request sees of a unit: a copy, consistent in itself.
struct UnitSnapshot {
    int id = 0;
    std::string port;
    bool up = false;
    bool identified = false;  // model, serial, revision read since the last (re)connect
    std::string model, serial, revision;
    Mode mode = Mode::unknown;
    std::optional<int> wavelengthNm;
    std::optional<int> battery;
    std::optional<Reading> last;  // the latest reading of any kind
    std::optional<std::chrono::steady_clock::time_point> lastReadingAt;  // latest successful power reading
    std::optional<WallClock::time_point> lastReadingTime;                // the same, by the wall clock
    std::optional<double> floorDbm;         // the model's power floor, when it has one
    std::uint64_t readingsTotal = 0;        // successful power readings
    std::uint64_t failedReadingsTotal = 0;  // failed calls while the unit was open
    std::uint64_t connectFailuresTotal = 0; // failed attempts to open and identify
    std::string lastError;                  // the library's last-error text of the latest failure, until a reading comes
};

// Beyond what the page shows: the unit that must be on the port, and who
// else gets each record (the rows of --csv and --json).
struct ReaderOptions {
    std::string expectSerial;
    std::function<void(const opm::UnitRecord&)> onRecord;
};

class UnitReader {
public:
    UnitReader(int id, std::string port, std::chrono::nanoseconds interval, ReadingRing::Shape ring,
               ReaderOptions options = {});
    ~UnitReader();
    UnitReader(const UnitReader&) = delete;
    UnitReader& operator=(const UnitReader&) = delete;

    // Starts reading; the first reading is due at `first` (readers started
    // together meet on the same ticks), at once without.
    void start(std::optional<std::chrono::steady_clock::time_point> first = std::nullopt);
    // Asks the thread to end; join() waits for it (at most one exchange,
    // 2 seconds, when the unit is silent).
    void requestStop();
    void join();

    UnitSnapshot snapshot() const;
    // At most `limit` readings taken after `since` (from the oldest
    // without), oldest first, thinned to one bucket per `every` as
    // ReadingRing::after() does; `more` says whether more follow.
    std::vector<Reading> readings(std::optional<WallClock::time_point> since, WallClock::duration every,
                                  std::size_t limit, bool& more) const;
    // The length of the ring's buckets; zero when it keeps every reading.
    WallClock::duration resolution() const { return ring_.resolution(); }

    const std::string& port() const { return port_; }
    int id() const { return id_; }

private:
    void store(const opm::UnitRecord& record);

    const int id_;
    const std::string port_;
    const ReaderOptions options_;

    mutable std::mutex mutex_;  // guards everything below
    UnitSnapshot state_;
    ReadingRing ring_;

    std::unique_ptr<opm::UnitSupervisor> supervisor_;
};

}  // namespace opm::serve

#endif
