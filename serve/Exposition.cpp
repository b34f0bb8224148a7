/*
 * Renders snapshots of the units as Prometheus text and as JSON, and converts times to and from
 * ISO 8601 text. For the metrics, one string is passed by reference through a series of
 * short-lived Family objects: each writes its header when built, then appends a line per unit that
 * has something to say, with the port label looked up in a shared PortLabels. The JSON functions
 * build a tree of values and turn it into text through one common dump. What is unknown is left
 * out of the metrics but given as null in the JSON, so that its keys stay the same. Nothing is
 * kept between calls, but the vector of units must stay unchanged while metricsText runs.
 */
#include "serve/Exposition.h"

#include <opm/UnitSupervisor.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace opm::serve {

namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

// A label value from the unit's answers: CR LF between lines becomes one
// blank; other control characters and bytes outside ASCII (the unit speaks
// ASCII; anything else would not be valid UTF-8) become '?'. Backslash and
// double quote are escaped as the format requires.
std::string labelValue(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Only the pair is a line end here: "A\r\nB" gives "A B", while a CR or LF on its own
        // falls through to the control characters, so "A\nB" gives "A?B". No raw line feed may get
        // through, as it would end the sample's line.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += ' ';
            // Steps over the LF, which would otherwise add a '?' after the blank.
            ++i;
        } else if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            out += '?';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A number as printf's "%.9g" (or "%.2f" and the like with `fixed` and a
// precision) writes it, without the C library's slower way there.
std::string number(double value, std::chars_format format = std::chars_format::general, int precision = 9)
{
    char text[64];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value, format, precision);
    // to_chars writes no terminating zero, so the string is cut at the end pointer. When the text
    // does not fit the buffer the range is empty, and so is the result.
    return std::string(text, end.ec == std::errc() ? end.ptr : text);
}

constexpr std::chars_format kFixed = std::chars_format::fixed;

double dbmToWatts(double dbm)
{
    // dBm counts from one milliwatt, hence the division by 1000: 0 dBm gives 0.001 W, and -30 dBm
    // gives 0.001 mW, which is 1e-06 W.
    return std::pow(10.0, dbm / 10.0) / 1000.0;
}

// The port label of each unit, escaped once per scrape rather than once
// per sample; a sample finds its unit's by the unit's place in `units`.
class PortLabels {
public:
    explicit PortLabels(const std::vector<UnitSnapshot>& units) : units_(units)
    {
        labels_.reserve(units.size());
        for (const UnitSnapshot& unit : units)
            labels_.push_back(labelValue(unit.port));
    }
    const std::string& of(const UnitSnapshot& unit) const
    {
        // The index comes from the address, so `unit` must be an element of the very vector given
        // to the constructor. A copy, such as a loop variable taken by value, would give a
        // meaningless index; the loops below therefore take references.
        return labels_[static_cast<std::size_t>(&unit - units_.data())];
    }

private:
    // Not a copy: the vector must outlive this object and must not be resized, or the labels no
    // longer match the places in it.
    const std::vector<UnitSnapshot>& units_;
    std::vector<std::string> labels_;
};

// One metric with its header and samples. The format wants all lines of a metric together, so each
// Family in metricsText has a block of its own and is finished before the next one writes to the
// same string. The header is written even when no unit has a sample to give.
class Family {
public:
    Family(std::string& out, const PortLabels& ports, const char* name, const char* type, const char* help)
        : out_(out), ports_(ports), name_(name)
    {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // `value` and `moreLabels` go out as they are: the caller has formatted the number and escaped
    // the label values. `moreLabels` must begin with a comma, since it follows the port label
    // inside the same braces.
    void sample(const UnitSnapshot& unit, const std::string& value, const std::string& moreLabels = {})
    {
        out_ += name_;
        out_ += "{port=\"";
        out_ += ports_.of(unit);
        out_ += '"';
        out_ += moreLabels;
        out_ += "} ";
        out_ += value;
        out_ += '\n';
    }

private:
    std::string& out_;
    const PortLabels& ports_;
    // Only the pointer is kept, which is enough for the string literals used here.
    const char* name_;
};

// The latest reading, when it is a successful one taken while up.
const Reading* liveReading(const UnitSnapshot& unit)
{
    if (!unit.up || !unit.last || unit.last->kind == Kind::failed)
        return nullptr;
    // Points at the reading the snapshot holds, so it must not be used after the snapshot is gone.
    return &*unit.last;
}

const char* statusText(Kind kind)
{
    switch (kind) {
    case Kind::value:
        return "ok";
    case Kind::belowFloor:
        return "below-floor";
    case Kind::noReading:
        return "no-reading";
    case Kind::failed:
        break;
    }
    // Reached by Kind::failed, and by a value outside the enumeration. The switch has no default,
    // so that a compiler can warn when a new kind is not handled.
    return "failed";
}

json modeJson(Mode mode)
{
    switch (mode) {
    case Mode::absolute:
        return "abs";
    case Mode::relative:
        return "rel";
    case Mode::unknown:
        break;
    }
    // A null pointer converts to JSON null, so an unknown mode reads as null and not as a text.
    return nullptr;
}

json readingJson(const Reading& reading)
{
    // All keys are set here, the three values to null; at most one of the branches below fills
    // them in. `absent` takes precedence over the kind in the status, and a failed reading has no
    // mode to report.
    json out = {{"time", isoTime(reading.time)},
                {"status", reading.absent ? "absent" : statusText(reading.kind)},
                {"mode", reading.kind == Kind::failed ? json() : modeJson(reading.mode)},
                {"dbm", nullptr},
                {"watts", nullptr},
                {"db", nullptr}};
    // An absolute reading of -10 gives dbm -10 and watts 0.0001 and leaves db null. A relative one
    // fills only db, because a ratio has no value in watts.
    if (reading.kind == Kind::value && reading.mode == Mode::absolute) {
        out["dbm"] = reading.value;
        out["watts"] = dbmToWatts(reading.value);
    } else if (reading.kind == Kind::value && reading.mode == Mode::relative) {
        out["db"] = reading.value;
    }
    // A bucket: how many readings, and their least, greatest and mean
    // value (the mean of the powers, given in the reading's own dB unit).
    out["count"] = reading.count;
    // With a single reading the value itself says everything, so the three stay null; they are
    // also null for a bucket whose kind is not a value.
    const bool spread = reading.kind == Kind::value && reading.count > 1;
    out["min"] = spread ? json(reading.min) : json();
    out["max"] = spread ? json(reading.max) : json();
    out["mean"] = spread ? json(reading.mean()) : json();
    // The failure's kind, as the rows of opm power and opm serve --csv say it.
    const char* kind = opm::UnitSupervisor::kindWord(reading.failure);
    // An empty word stands for no failure to name and becomes null. The pointer itself must not be
    // null, as it is read here.
    out["kind"] = *kind ? json(kind) : json();
    return out;
}

std::string dump(const json& value)
{
    // Texts come from the unit; replace what is not UTF-8 rather than fail.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Both times are from the steady clock, so setting the system's clock does not change an age.
double secondsSince(Steady::time_point then, Steady::time_point now)
{
    return std::chrono::duration<double>(now - then).count();
}

}  // namespace

std::string metricsText(const std::vector<UnitSnapshot>& units, const ServerFacts* server)
{
    std::string out;
    // A guess at the final size that saves reallocations. A longer text still fits, since the
    // string grows, and Family refers to the string and not to its buffer.
    out.reserve(2048 + units.size() * 1400);
    const PortLabels ports(units);
    {
        Family f(out, ports, "opm_up", "gauge", "Whether the unit gives readings (1) or is down (0): retried every second, or its readings fail.");
        for (const UnitSnapshot& unit : units)
            f.sample(unit, unit.up ? "1" : "0");
    }
    {
        Family f(out, ports, "opm_unit_info", "gauge", "Identity of the unit as read when it was last opened; always 1.");
        // Depends on `identified` and not on `up`, so a unit that is down keeps the identity it
        // was last known by.
        for (const UnitSnapshot& unit : units)
            if (unit.identified)
                f.sample(unit, "1",
                         ",model=\"" + labelValue(unit.model) + "\",serial=\"" + labelValue(unit.serial) +
                             "\",revision=\"" + labelValue(unit.revision) + "\"");
    }
    {
        Family f(out, ports, "opm_optical_power_watts", "gauge",
                 "Optical power of the latest reading, in absolute mode. Average or sum this one, never the dBm.");
        // A unit without such a reading gets no sample at all: a zero would pass for a measured
        // power. Watts keep nine significant digits because they are tiny: -70 dBm is 1e-10 W,
        // which two decimals would turn into 0.00.
        for (const UnitSnapshot& unit : units)
            if (const Reading* r = liveReading(unit); r && r->kind == Kind::value && r->mode == Mode::absolute)
                f.sample(unit, number(dbmToWatts(r->value)));
    }
    {
        Family f(out, ports, "opm_optical_power_dbm", "gauge",
                 "Optical power of the latest reading in dBm, in absolute mode. A logarithm: do not average it "
                 "(avg_over_time of dBm is no power); average opm_optical_power_watts and convert.");
        for (const UnitSnapshot& unit : units)
            if (const Reading* r = liveReading(unit); r && r->kind == Kind::value && r->mode == Mode::absolute)
                f.sample(unit, number(r->value, kFixed, 2));
    }
    {
        Family f(out, ports, "opm_relative_power_db", "gauge",
                 "The latest reading in relative mode: dB against the unit's reference (not a power). A logarithm: "
                 "do not average it.");
        // The same test as for dBm but for the mode, so one reading never appears both as a power
        // and as a ratio.
        for (const UnitSnapshot& unit : units)
            if (const Reading* r = liveReading(unit); r && r->kind == Kind::value && r->mode == Mode::relative)
                f.sample(unit, number(r->value, kFixed, 2));
    }
    {
        Family f(
            out, ports, "opm_below_floor", "gauge",
            "1 when the latest reading lies below the lowest power the model measures (no power is exported then).");
        // Any live reading gives a sample here, so a reading of kind noReading shows 0 while the
        // power metrics have none.
        for (const UnitSnapshot& unit : units)
            if (const Reading* r = liveReading(unit))
                f.sample(unit, r->kind == Kind::belowFloor ? "1" : "0");
    }
    {
        Family f(out, ports, "opm_power_floor_watts", "gauge",
                 "The lowest power the model measures: a reading below it is opm_below_floor, and no power.");
        // The floor belongs to the identified model, so it is exported while the unit is down too.
        for (const UnitSnapshot& unit : units)
            if (unit.identified && unit.floorDbm)
                f.sample(unit, number(dbmToWatts(*unit.floorDbm)));
    }
    {
        Family f(out, ports, "opm_power_floor_dbm", "gauge", "The lowest power the model measures, in dBm.");
        for (const UnitSnapshot& unit : units)
            if (unit.identified && unit.floorDbm)
                f.sample(unit, number(*unit.floorDbm, kFixed, 2));
    }
    {
        Family f(out, ports, "opm_wavelength_meters", "gauge", "The wavelength the unit measures at.");
        // Nanometres become metres, the base unit: 1550 gives 1.55e-06. Like the battery below, it
        // is left out while the unit is down, when the last known setting may no longer hold.
        for (const UnitSnapshot& unit : units)
            if (unit.up && unit.wavelengthNm)
                f.sample(unit, number(*unit.wavelengthNm * 1e-9));
    }
    {
        Family f(out, ports, "opm_battery_level", "gauge", "The battery level as the unit reports it.");
        for (const UnitSnapshot& unit : units)
            if (unit.up && unit.battery)
                f.sample(unit, std::to_string(*unit.battery));
    }
    {
        Family f(out, ports, "opm_last_reading_timestamp_seconds", "gauge",
                 "When the latest successful power reading was taken, in seconds since the epoch.");
        // Given while the unit is down as well, so that the age of its last good reading can still
        // be worked out. Six fixed decimals are needed: with nine significant digits
        // 1700000000.123456 would come out as 1.7e+09.
        for (const UnitSnapshot& unit : units)
            if (unit.lastReadingTime)
                f.sample(unit, number(std::chrono::duration<double>(unit.lastReadingTime->time_since_epoch()).count(),
                                      kFixed, 6));
    }
    {
        Family f(out, ports, "opm_readings_total", "counter", "Successful power readings.");
        // The counters have a sample for each unit whatever its state, so a series does not break
        // off when a unit goes down.
        for (const UnitSnapshot& unit : units)
            f.sample(unit, std::to_string(unit.readingsTotal));
    }
    {
        Family f(out, ports, "opm_failed_readings_total", "counter",
                 "Reads from an open unit that failed (power, mode, wavelength, battery); each one closes the unit.");
        for (const UnitSnapshot& unit : units)
            f.sample(unit, std::to_string(unit.failedReadingsTotal));
    }
    {
        Family f(out, ports, "opm_connect_failures_total", "counter", "Attempts to open and identify the unit that failed.");
        for (const UnitSnapshot& unit : units)
            f.sample(unit, std::to_string(unit.connectFailuresTotal));
    }
    if (!server)
        return out;

    // Writes a metric of the server itself: one header, one sample and no port. Unlike the extra
    // labels of Family::sample, `labels` brings its own braces, or is empty.
    const auto single = [&out](const char* name, const char* type, const char* help, const std::string& value,
                               const std::string& labels = {}) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
        out += name;
        out += labels;
        out += ' ';
        out += value;
        out += '\n';
    };
    single("opm_build_info", "gauge", "The version of opm serve; always 1.", "1",
           "{version=\"" + labelValue(server->version) + "\"}");
    if (const auto& p = server->process) {
        single("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
               number(p->cpuSeconds, kFixed, 2));
        // Fixed with no decimals prints whole counts in full; nine significant digits would round
        // a large byte count such as 1234567891.
        single("process_open_fds", "gauge", "Number of open file descriptors.", number(p->openFds, kFixed, 0));
        single("process_max_fds", "gauge", "Maximum number of open file descriptors.", number(p->maxFds, kFixed, 0));
        single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               number(p->residentBytes, kFixed, 0));
        single("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
               number(p->startTimeSeconds, kFixed, 2));
    }
    return out;
}

// `now` serves only for the ages and must come from the steady clock, like lastReadingAt; the
// "time" field is read from the wall clock here.
std::string unitsJson(const std::vector<UnitSnapshot>& units, Steady::time_point now)
{
    json list = json::array();
    for (const UnitSnapshot& unit : units) {
        // Three rules decide what is null: identity and floor need an identified unit, mode,
        // wavelength and battery need one that is up, and the last reading is given whenever there
        // is one. That includes a failed one or one from a unit now down, which the metrics leave
        // out.
        json entry = {
            {"id", unit.id},
            {"port", unit.port},
            {"up", unit.up},
            {"model", unit.identified ? json(unit.model) : json()},
            {"serial", unit.identified ? json(unit.serial) : json()},
            {"revision", unit.identified ? json(unit.revision) : json()},
            {"mode", unit.up ? modeJson(unit.mode) : json()},
            {"wavelength_nm", unit.up && unit.wavelengthNm ? json(*unit.wavelengthNm) : json()},
            {"battery", unit.up && unit.battery ? json(*unit.battery) : json()},
            {"last", unit.last ? readingJson(*unit.last) : json()},
            {"last_reading_time", unit.lastReadingTime ? json(isoTime(*unit.lastReadingTime)) : json()},
            {"last_reading_age_seconds", unit.lastReadingAt ? json(secondsSince(*unit.lastReadingAt, now)) : json()},
            {"floor_dbm", unit.identified && unit.floorDbm ? json(*unit.floorDbm) : json()},
            {"readings_total", unit.readingsTotal},
            {"failed_readings_total", unit.failedReadingsTotal},
            {"connect_failures_total", unit.connectFailuresTotal},
            {"last_error", unit.lastError.empty() ? json() : json(unit.lastError)},
        };
        list.push_back(std::move(entry));
    }
    return dump(json{{"time", isoTime(WallClock::now())}, {"units", std::move(list)}});
}

std::string readingsJson(const UnitSnapshot& unit, const std::vector<Reading>& readings,
                         WallClock::duration resolution, const std::string& next)
{
    json list = json::array();
    for (const Reading& reading : readings)
        list.push_back(readingJson(reading));
    // The readings keep the order they came in. The resolution is converted to fractional seconds,
    // so buckets of 500 ms give 0.5.
    return dump(json{{"id", unit.id},
                     {"port", unit.port},
                     {"time", isoTime(WallClock::now())},
                     {"resolution_seconds",
                      resolution.count() > 0 ? json(std::chrono::duration<double>(resolution).count()) : json()},
                     {"readings", std::move(list)},
                     {"next", next.empty() ? json() : json(next)}});
}

std::string isoTime(WallClock::time_point time)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    // The remainder is brought into 0 to 999999 also for times before 1970, where % gives a
    // negative one. For -1 microsecond the rest is 999999 and the seconds are -1, which prints as
    // 1969-12-31T23:59:59.999999Z.
    const long long rest = ((micros % 1000000) + 1000000) % 1000000;
    const std::time_t seconds = static_cast<std::time_t>((micros - rest) / 1000000);
    std::tm utc{};
    // gmtime_r fills the caller's own struct, where gmtime would share a static one between
    // threads.
    gmtime_r(&seconds, &utc);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, rest);
    return text;
}

std::optional<WallClock::time_point> parseIsoTime(std::string_view text)
{
    // The place of the next unread character. Both helpers below check it against the length and
    // move it on, so the order of their calls is the grammar.
    std::size_t at = 0;
    // Takes exactly `count` digits, so "7" fails where "07" is wanted. A failure may leave `at`
    // part of the way on, which is harmless because the callers then give up.
    const auto digits = [&](int count, int& value) {
        value = 0;
        for (int i = 0; i < count; ++i, ++at) {
            if (at >= text.size() || text[at] < '0' || text[at] > '9')
                return false;
            value = value * 10 + (text[at] - '0');
        }
        return true;
    };
    // Moves on only when the character matches, so alternatives can be tried one after another
    // with ||.
    const auto literal = [&](char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    };

    int year, month, day, hour, minute, second;
    if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') || !digits(2, day))
        return std::nullopt;
    if (!(literal('T') || literal('t') || literal(' ')))
        return std::nullopt;
    if (!digits(2, hour) || !literal(':') || !digits(2, minute) || !literal(':') || !digits(2, second))
        return std::nullopt;
    long long nanos = 0;
    if (literal('.') || literal(',')) {
        int places = 0;
        // Digits after the ninth are read but dropped, so a longer fraction is cut and not
        // refused, and `nanos` stays below one billion.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (places < 9) {
                nanos = nanos * 10 + (text[at] - '0');
                ++places;
            }
            ++at;
        }
        if (places == 0)
            return std::nullopt;
        // Scales the fraction to nanoseconds: ".5" leaves nanos 5 with one place, and eight more
        // multiplications make it 500000000.
        for (; places < 9; ++places)
            nanos *= 10;
    }
    int offsetMinutes = 0;
    // Nothing to do for Z: the offset is already 0.
    if (literal('Z') || literal('z')) {
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at++] == '-' ? -1 : 1;
        int hours, minutes;
        if (!digits(2, hours))
            return std::nullopt;
        // The result is ignored on purpose: the colon is optional, so "+01:00" and "+0100" both
        // pass.
        literal(':');
        if (!digits(2, minutes) || hours > 23 || minutes > 59)
            return std::nullopt;
        // The sign covers the minutes as well: "-05:30" gives -330, not -270.
        offsetMinutes = sign * (hours * 60 + minutes);
    } else {
        return std::nullopt;
    }
    // Anything left over, even a blank, makes the whole text invalid.
    if (at != text.size())
        return std::nullopt;

    // 60 for a leap second is accepted and lands on the next second. The
    // years are those the wall clock holds (in nanoseconds, to 2262): a
    // later time would wrap round to one long past.
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes kDays, and || stops at the first test that holds, so
    // the order matters. An offset may still move the last day of 2261 into 2262, which the clock
    // can hold.
    if (year < 1970 || year > 2261 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 ||
        minute > 59 || second > 60)
        return std::nullopt;
    // The table allows 29 days in any February, so the leap rule decides here: 2000 and 2024 have
    // the day, 2100 does not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap)
        return std::nullopt;

    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    // timegm reads the fields as UTC whatever the local time zone, where mktime would apply that
    // zone. It also carries a second of 60 over: 23:59:60 becomes midnight of the next day.
    const std::time_t seconds = timegm(&utc);
    // The offset is how far local time is ahead of UTC, so it is subtracted: 18:28:42+01:00
    // becomes 17:28:42 UTC.
    const auto since = std::chrono::seconds(seconds) - std::chrono::minutes(offsetMinutes);
    return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(since) +
                                 std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(nanos)));
}

}  // namespace opm::serve
