// One unit's readings as opm serve keeps them: what each reading was, and a
// ring of the latest ones.
#ifndef OPM_SERVE_READINGS_H
#define OPM_SERVE_READINGS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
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

struct Reading {
    WallClock::time_point time;
    double value = 0.0;  // dBm (absolute) or dB (relative); only for Kind::value
    Kind kind = Kind::failed;
    Mode mode = Mode::unknown;
};

// The latest `capacity` readings, oldest first; a full ring drops its oldest.
class ReadingRing {
public:
    explicit ReadingRing(std::size_t capacity) : slots_(capacity ? capacity : 1) {}

    void push(const Reading& reading)
    {
        slots_[(first_ + size_) % slots_.size()] = reading;
        if (size_ < slots_.size())
            ++size_;
        else
            first_ = (first_ + 1) % slots_.size();
    }

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return slots_.size(); }
    const Reading& at(std::size_t i) const { return slots_[(first_ + i) % slots_.size()]; }

    // The readings taken strictly after `since`, oldest first. With `every`
    // above zero, only the first reading of each span of that length (spans
    // counted from the epoch) and every failure: a page that polls a unit
    // read back to back gets a few readings a second, not thousands.
    // Readings are pushed in time order, so the first one after `since` is
    // found by bisection.
    std::vector<Reading> after(WallClock::time_point since,
                               WallClock::duration every = WallClock::duration::zero()) const
    {
        std::size_t low = 0, high = size_;
        while (low < high) {
            const std::size_t mid = low + (high - low) / 2;
            if (at(mid).time <= since)
                low = mid + 1;
            else
                high = mid;
        }
        std::vector<Reading> out;
        out.reserve(every.count() > 0 ? 64 : size_ - low);
        bool any = false;
        WallClock::duration::rep span = 0;
        for (std::size_t i = low; i < size_; ++i) {
            const Reading& reading = at(i);
            if (every.count() > 0) {
                const auto its = reading.time.time_since_epoch().count() / every.count();
                if (reading.kind != Kind::failed && any && its == span)
                    continue;
                span = its;
                any = true;
            }
            out.push_back(reading);
        }
        return out;
    }

private:
    std::vector<Reading> slots_;
    std::size_t first_ = 0;
    std::size_t size_ = 0;
};

}  // namespace opm::serve

#endif
