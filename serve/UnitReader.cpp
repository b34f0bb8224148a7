#include "serve/UnitReader.h"

namespace opm::serve {

namespace {

// The wall-clock time to the microsecond, the precision the API shows.
WallClock::time_point toMicroseconds(WallClock::time_point time)
{
    return std::chrono::time_point_cast<std::chrono::microseconds>(time);
}

Mode modeOf(bool known, bool relative)
{
    return !known ? Mode::unknown : relative ? Mode::relative : Mode::absolute;
}

}  // namespace

UnitReader::UnitReader(int id, std::string port, std::chrono::nanoseconds interval, ReadingRing::Shape ring,
                       ReaderOptions options)
    : id_(id), port_(std::move(port)), options_(std::move(options)), ring_(ring)
{
    state_.id = id_;
    state_.port = port_;
    opm::SupervisorOptions supervision;
    supervision.interval = interval;
    supervision.keepGoing = true;
    supervision.readSettings = true;
    supervision.expectSerial = options_.expectSerial;
    supervisor_ = std::make_unique<opm::UnitSupervisor>(port_, supervision,
                                                        [this](const opm::UnitRecord& record) { store(record); });
}

UnitReader::~UnitReader()
{
    requestStop();
    join();
}

void UnitReader::start(std::optional<std::chrono::steady_clock::time_point> first)
{
    supervisor_->start(first ? *first : std::chrono::steady_clock::now());
}

void UnitReader::requestStop() { supervisor_->requestStop(); }

void UnitReader::join() { supervisor_->join(); }

UnitSnapshot UnitReader::snapshot() const
{
    const opm::UnitState unit = supervisor_->state();
    std::lock_guard<std::mutex> hold(mutex_);
    UnitSnapshot snapshot = state_;
    // The identity as read when the unit was last opened; the settings only
    // while it is.
    snapshot.identified = unit.connected || !unit.serial.empty() || !unit.model.empty();
    snapshot.model = unit.model;
    snapshot.serial = unit.serial;
    snapshot.revision = unit.revision;
    snapshot.mode = modeOf(unit.modeKnown, unit.relative);
    if (unit.connected) {
        snapshot.wavelengthNm = unit.wavelengthNm;
        snapshot.battery = unit.battery;
    }
    snapshot.up = snapshot.up && unit.connected;
    snapshot.connectFailuresTotal = unit.openFailures;
    snapshot.floorDbm = unit.floorDbm == opm::kNoReading ? std::nullopt : std::optional<double>(unit.floorDbm);
    return snapshot;
}

std::vector<Reading> UnitReader::readings(std::optional<WallClock::time_point> since, WallClock::duration every,
                                          std::size_t limit, bool& more) const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return ring_.after(since ? *since : WallClock::time_point::min(), every, limit, &more);
}

void UnitReader::store(const opm::UnitRecord& record)
{
    if (record.status == opm::RecordStatus::reconnected) {
        // Not a reading: up again only once a reading comes.
        if (options_.onRecord)
            options_.onRecord(record);
        return;
    }
    // Outside the lock of the snapshot: the supervisor's own. While a unit is
    // away, each absent record carries why the latest attempt to open failed
    // ("open: No such file or directory"), which refreshes the last error.
    const bool failure = record.status == opm::RecordStatus::failed || record.status == opm::RecordStatus::absent;
    const std::string lastError = failure ? record.message : std::string();
    Reading reading;
    reading.time = toMicroseconds(record.time);
    reading.mode = modeOf(record.modeKnown, record.relative);
    switch (record.status) {
    case opm::RecordStatus::ok:
        reading.kind = Kind::value;
        reading.value = record.value;
        break;
    case opm::RecordStatus::belowFloor:
        reading.kind = Kind::belowFloor;
        break;
    case opm::RecordStatus::noReading:
        reading.kind = Kind::noReading;
        break;
    default:
        reading.kind = Kind::failed;
        reading.absent = record.status == opm::RecordStatus::absent;
        reading.failure = record.kind;
        break;
    }
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ring_.push(reading);
        state_.last = reading;
        if (reading.kind == Kind::failed) {
            // Up only while readings come: a unit that gives its identity
            // and then times out on every reading is not up.
            state_.up = false;
            if (record.status == opm::RecordStatus::failed && !record.opening)
                ++state_.failedReadingsTotal;
            // The library's own text (a request shows it as the unit's
            // last error until a reading comes).
            if (failure && !lastError.empty())
                state_.lastError = lastError;
        } else {
            state_.up = true;
            state_.lastReadingAt = std::chrono::steady_clock::now();
            state_.lastReadingTime = reading.time;
            state_.lastError.clear();  // recovered: the failure is history, its count stays
            ++state_.readingsTotal;
        }
    }
    if (options_.onRecord)
        options_.onRecord(record);
}

}  // namespace opm::serve
