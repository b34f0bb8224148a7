// One unit's readings as opm serve keeps them: what each reading was, and a
// ring of the latest ones.
#ifndef OPM_SERVE_READINGS_H
#define OPM_SERVE_READINGS_H

#include <opm/PowerMonitor.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

namespace opm::serve {

using WallClock = std::chrono::system_clock;

// What the unit was measuring in: its mode decides whether a value is an
// absolute power (dBm) or relative to a reference (dB). Unknown when the
// mode could not be read; such a value is kept but never exported as either.
enum class Mode : std::uint8_t { unknown, absolute, relative };

// A reading's outcome. Only `value` carries a number: the library's markers
// (below the floor, no reading) and failures are kinds, never values.
enum class Kind : std::uint8_t { value, belowFloor, noReading, failed };

// One reading, or a bucket of consecutive readings of the same kind and
// mode thinned into one (count above 1): the time and value of the first,
// the least and greatest value and the mean. The mean is taken of the
// linear quantity (watts, or the ratio behind relative dB) and given back
// in dB: an average of dBm figures is no power at all.
struct Reading {
    WallClock::time_point time;
    double value = 0.0;  // dBm (absolute) or dB (relative); only for Kind::value
    Kind kind = Kind::failed;
    Mode mode = Mode::unknown;
    bool absent = false;                            // a failed one: due while the port was away
    opm::FailureKind failure = opm::FailureKind::none;  // a failed one: its kind
    std::uint32_t count = 1;
    double min = 0.0, max = 0.0;
    double linearSum = 0.0;  // of 10^(value / 10), for the mean

    static double linear(double db) { return std::pow(10.0, db / 10.0); }
    double mean() const { return count <= 1 ? value : 10.0 * std::log10(linearSum / count); }

    // Starts a bucket of this one reading.
    void startBucket()
    {
        count = 1;
        min = max = value;
        linearSum = kind == Kind::value ? linear(value) : 0.0;
    }
    // Whether `next` may join this bucket: the same kind and mode, not a
    // failure (each one stays on its own), inside the same span of time.
    bool joins(const Reading& next, WallClock::duration span) const
    {
        return span.count() > 0 && next.kind == kind && next.mode == mode && kind != Kind::failed &&
               time.time_since_epoch().count() / span.count() == next.time.time_since_epoch().count() / span.count();
    }
    void add(const Reading& next)
    {
        count += next.count;
        if (kind == Kind::value) {
            min = std::min(min, next.count > 1 ? next.min : next.value);
            max = std::max(max, next.count > 1 ? next.max : next.value);
            linearSum += next.count > 1 ? next.linearSum : linear(next.value);
        }
    }
};

// The latest readings, oldest first, bounded by time (`span`, ten minutes)
// and by memory (`capacity` entries): an entry older than the span by the
// newest one's time goes, and a full ring drops its oldest. With a
// `resolution`, readings that come faster are thinned into buckets of that
// length (spans counted from the epoch), so that the ring always holds the
// whole span however fast the unit is read.
class ReadingRing {
public:
    struct Shape {
        std::size_t capacity = 60000;
        WallClock::duration span = std::chrono::minutes(10);
        WallClock::duration resolution = WallClock::duration::zero();  // zero: every reading on its own
    };

    explicit ReadingRing(std::size_t capacity) : ReadingRing(Shape{capacity ? capacity : 1}) {}
    explicit ReadingRing(Shape shape) : shape_(shape)
    {
        if (shape_.capacity == 0)
            shape_.capacity = 1;
    }

    void push(Reading reading)
    {
        reading.startBucket();
        if (!entries_.empty() && entries_.back().joins(reading, shape_.resolution)) {
            entries_.back().add(reading);
        } else {
            if (entries_.size() == shape_.capacity)
                entries_.pop_front();
            entries_.push_back(reading);
        }
        while (entries_.front().time < reading.time - shape_.span)
            entries_.pop_front();
    }

    std::size_t size() const { return entries_.size(); }
    std::size_t capacity() const { return shape_.capacity; }
    WallClock::duration resolution() const { return shape_.resolution; }
    const Reading& at(std::size_t i) const { return entries_[i]; }

    // At most `limit` entries taken strictly after `since`, oldest first
    // (more when the last ones share a time, so that a next page from the
    // last one's time misses none), and whether more follow. With `every`
    // above zero, the entries of each span of that length are thinned into
    // one bucket, and every failure stays: a page that polls a unit read
    // back to back gets a few entries a second, not thousands. Entries are
    // pushed in time order, so the first one after `since` is found by
    // bisection.
    std::vector<Reading> after(WallClock::time_point since, WallClock::duration every = WallClock::duration::zero(),
                               std::size_t limit = static_cast<std::size_t>(-1), bool* more = nullptr) const
    {
        std::size_t low = 0, high = entries_.size();
        while (low < high) {
            const std::size_t mid = low + (high - low) / 2;
            if (entries_[mid].time <= since)
                low = mid + 1;
            else
                high = mid;
        }
        std::vector<Reading> out;
        out.reserve(std::min(limit, every.count() > 0 ? std::size_t(64) : entries_.size() - low));
        std::size_t open = static_cast<std::size_t>(-1);  // the bucket of `every` being filled
        if (more)
            *more = false;
        for (std::size_t i = low; i < entries_.size(); ++i) {
            const Reading& entry = entries_[i];
            if (open != static_cast<std::size_t>(-1) && out[open].joins(entry, every)) {
                out[open].add(entry);
                continue;
            }
            if (out.size() >= limit && out.back().time != entry.time) {
                if (more)
                    *more = true;
                break;
            }
            out.push_back(entry);
            // A failure inside a span leaves that span's bucket open: the
            // readings around it are still one bucket.
            if (entry.kind != Kind::failed || every.count() <= 0)
                open = every.count() > 0 ? out.size() - 1 : static_cast<std::size_t>(-1);
        }
        return out;
    }

private:
    Shape shape_;
    std::deque<Reading> entries_;
};

}  // namespace opm::serve

#endif
