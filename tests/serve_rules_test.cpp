// opm serve's pure rules: the readings ring, the times of ?since=, the
// metric text for awkward identity texts.
#include "serve/Exposition.h"
#include "serve/Readings.h"
#include "serve/Serve.h"
#include "serve/WebConfig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

using namespace opm::serve;
using std::chrono::seconds;

// Counts whole seconds from the clock's epoch, so 0 is the epoch itself and 1798046922 is
// 2026-12-23T17:28:42Z.
WallClock::time_point at(long long s) { return WallClock::time_point(seconds(s)); }

// An absolute reading whose value equals its second, enough to be pushed as it stands. Tests that
// need another kind, mode or value overwrite the field afterwards.
Reading readingAt(long long s)
{
    Reading r;
    r.time = at(s);
    r.kind = Kind::value;
    r.mode = Mode::absolute;
    r.value = static_cast<double>(s);
    return r;
}

TEST(ReadingRing, KeepsTheLatestAndFindsThoseAfterATime)
{
    // Six pushes into four places leave the readings of seconds 3, 4, 5 and 6, with the oldest at
    // index 0.
    ReadingRing ring(4);
    for (int s = 1; s <= 6; ++s)
        ring.push(readingAt(s));
    ASSERT_EQ(ring.size(), 4u);
    EXPECT_EQ(ring.at(0).time, at(3));  // 1 and 2 dropped
    struct Case {
        long long since;
        std::size_t count;
        long long first;
    };
    // The bound is strict: since 3 gives 4, 5 and 6, without 3 itself. Since 0 reaches back past
    // the dropped readings and starts at 3, the oldest still held. Where the count is 0, the third
    // number is not looked at.
    for (const Case& c : {Case{0, 4, 3}, Case{3, 3, 4}, Case{5, 1, 6}, Case{6, 0, 0}, Case{99, 0, 0}}) {
        const auto after = ring.after(at(c.since));
        // Must end the test on a mismatch, because front() on an empty result would be undefined.
        ASSERT_EQ(after.size(), c.count) << "since " << c.since;
        if (c.count)
            EXPECT_EQ(after.front().time, at(c.first)) << "since " << c.since;
    }
}

TEST(ReadingRing, ThinsToOneReadingPerSpanButKeepsEveryFailure)
{
    ReadingRing ring(100);
    // Ten readings a second for 3 s, and a failure at 1.55 s.
    for (int tenth = 0; tenth < 30; ++tenth) {
        Reading r = readingAt(0);
        r.time = at(0) + std::chrono::milliseconds(100 * tenth);
        ring.push(r);
        // Tenth 15 is 1.5 s, so the failure at 1.55 s goes in before the reading of 1.6 s and the
        // ring is still filled in order of time.
        if (tenth == 15) {
            r.time += std::chrono::milliseconds(50);
            r.kind = Kind::failed;
            ring.push(r);
        }
    }
    // The earliest possible time as the bound lets everything through, so only the one-second span
    // thins. The failure at 1.55 s does not restart the span: the next reading kept is the one at
    // 2.0 s, not the one at 2.6 s.
    const auto thinned = ring.after(WallClock::time_point::min(), seconds(1));
    ASSERT_EQ(thinned.size(), 4u);
    EXPECT_EQ(thinned[0].time, at(0));
    EXPECT_EQ(thinned[1].time, at(1));
    EXPECT_EQ(thinned[2].kind, Kind::failed);
    EXPECT_EQ(thinned[3].time, at(2));
    // Without a span nothing is thinned: 30 readings and the failure.
    EXPECT_EQ(ring.after(WallClock::time_point::min()).size(), 31u);
}

TEST(ReadingRing, TenMinutesAtAnyIntervalInBucketsOfFirstMinMaxMean)
{
    // Five thousand readings a second for eleven minutes (a unit read back
    // to back), through the ring opm serve builds at interval 0.
    ReadingRing ring(ringShape(std::chrono::nanoseconds(0)));
    const auto start = at(1798046922);
    // 200 microseconds apart makes 5000 readings a second, or 50 in each 10 ms.
    const auto step = std::chrono::microseconds(200);
    // 3,300,000 readings. Eleven minutes is one more than the ring is to hold, so the oldest ones
    // must have been dropped by the end.
    const long long total = 11 * 60 * 5000;
    for (long long i = 0; i < total; ++i) {
        Reading r = readingAt(0);
        r.time = start + i * step;
        // Alternating values put 25 of each into a bucket of 50, so its mean weighs both powers
        // equally.
        r.value = i % 2 ? -18.0 : -20.0;  // -20 and -18 dBm in turn
        ring.push(r);
    }
    ASSERT_LE(ring.size(), ring.capacity());
    const auto newest = ring.at(ring.size() - 1).time;
    const auto oldest = ring.at(0).time;
    // The times of the first and the last bucket lie one bucket less than the full ten minutes
    // apart: 60,000 buckets of 10 ms span 599.99 s. The 20 ms leave room for that.
    EXPECT_GE(newest - oldest, std::chrono::minutes(10) - std::chrono::milliseconds(20));
    EXPECT_LE(newest - oldest, std::chrono::minutes(10));
    // Taken from the middle, away from the oldest bucket and from the newest, which is the one
    // still being filled.
    const Reading& bucket = ring.at(ring.size() / 2);
    EXPECT_EQ(bucket.count, 50u);  // 10 ms of them
    EXPECT_EQ(bucket.min, -20.0);
    EXPECT_EQ(bucket.max, -18.0);
    // The mean of the powers, 10^-2 and 10^-1.8 mW: -18.82 dBm, not the -19
    // dBm an average of the dBm figures would give.
    const double watts = (std::pow(10, -2.0) + std::pow(10, -1.8)) / 2;
    EXPECT_NEAR(bucket.mean(), 10 * std::log10(watts), 1e-9);
    EXPECT_GT(bucket.mean(), -19.0);
}

TEST(ReadingRing, APageEndsAtItsLimitAndSaysMoreFollow)
{
    ReadingRing ring(100);
    for (int s = 1; s <= 10; ++s)
        ring.push(readingAt(s));
    Reading sameTime = readingAt(4);
    sameTime.kind = Kind::failed;
    // This ring holds 1, 2, 3, 4, 4 and 5 s, where the second entry at 4 s is a failure. A page of
    // four would end between the two.
    ReadingRing tied(100);
    for (int s = 1; s <= 4; ++s)
        tied.push(readingAt(s));
    tied.push(sameTime);
    tied.push(readingAt(5));
    struct Case {
        const ReadingRing* ring;
        long long since;
        std::size_t limit, count;
        bool more;
    };
    // Since 4 with limit 4 gives 5 to 8 and leaves 9 and 10, so more follow. Ten entries at limit
    // 10 fill the page exactly with nothing behind it, so none do.
    const Case cases[] = {
        {&ring, 0, 4, 4, true},  {&ring, 4, 4, 4, true},   {&ring, 8, 4, 2, false},
        {&ring, 0, 10, 10, false}, {&ring, 10, 4, 0, false},
        // Two entries at 4 s: both in the page, so that the next one (after
        // 4 s) misses neither.
        {&tied, 0, 4, 5, true},
    };
    for (const Case& c : cases) {
        // Starts as true, so that a false seen below was written by the call.
        bool more = true;
        // The zero duration switches thinning off and leaves the limit alone to shape the page.
        const auto page = c.ring->after(at(c.since), WallClock::duration::zero(), c.limit, &more);
        EXPECT_EQ(page.size(), c.count) << "since " << c.since << " limit " << c.limit;
        EXPECT_EQ(more, c.more) << "since " << c.since << " limit " << c.limit;
    }
}

TEST(IsoTime, ParsesTimesWithTheirZone)
{
    const auto t = [](const char* text) { return parseIsoTime(text); };
    const auto base = at(1798046922);  // 2026-12-23T17:28:42Z
    struct Case {
        const char* text;
        std::optional<WallClock::time_point> expected;
    };
    // A zone is subtracted to reach UTC: 18:28:42 at +01:00 and 12:58:42 at -0430 are both
    // 17:28:42Z. The last second of 2261 is accepted and the next one refused. A signed 64-bit
    // count of nanoseconds from 1970 would run out in April 2262, within the first year refused.
    const Case cases[] = {
        {"2026-12-23T17:28:42Z", base},
        {"2026-12-23t17:28:42z", base},
        {"2026-12-23 17:28:42Z", base},
        {"2026-12-23T18:28:42+01:00", base},
        {"2026-12-23T12:58:42-0430", base},
        {"2026-12-23T17:28:42.250Z", base + std::chrono::milliseconds(250)},
        {"2026-12-23T17:28:42,000001Z", base + std::chrono::microseconds(1)},
        {"2028-02-29T00:00:00Z", at(1835395200)},
        {"2026-12-23T17:28:42", std::nullopt},  // no zone: local or UTC would be a guess
        {"2026-12-23", std::nullopt},
        {"2026-02-29T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-12-23T24:00:00Z", std::nullopt},
        {"2026-12-23T17:28:42.Z", std::nullopt},
        {"2026-12-23T17:28:42Z trailing", std::nullopt},
        {"2026-12-23T17:28:42+25:00", std::nullopt},
        // Beyond what the clock can hold: refused, never wrapped round.
        {"2261-12-31T23:59:59Z", at(9214646399)},
        {"2262-01-01T00:00:00Z", std::nullopt},
        {"9999-12-31T23:59:59Z", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(t(c.text), c.expected) << c.text;
}

TEST(IsoTime, AReadingsTimeReadBackIsTheSameTime)
{
    // The microseconds must survive the round trip. As after() leaves out the time it is given, a
    // reading's printed time can serve as the bound for those that follow it.
    const auto time = at(1798046922) + std::chrono::microseconds(123456);
    EXPECT_EQ(isoTime(time), "2026-12-23T17:28:42.123456Z");
    EXPECT_EQ(parseIsoTime(isoTime(time)), time);
}

TEST(Durations, AsTheCommandLineTakesThem)
{
    using std::chrono::nanoseconds;
    EXPECT_EQ(parseDuration("1s"), nanoseconds(seconds(1)));
    EXPECT_EQ(parseDuration("250ms"), nanoseconds(std::chrono::milliseconds(250)));
    // Zero is taken without a unit.
    EXPECT_EQ(parseDuration("0"), nanoseconds(0));
    EXPECT_EQ(parseDuration("2m"), nanoseconds(seconds(120)));
    EXPECT_EQ(parseDuration("-1s"), std::nullopt);
    // The units of the tool's --interval and --duration.
    EXPECT_EQ(parseDuration("1.5h"), nanoseconds(seconds(5400)));
    EXPECT_EQ(parseDuration("1d"), nanoseconds(seconds(86400)));
    // The limit lies at a day or above it, but below two: 86,400 s passes and 172,800 s does not.
    EXPECT_EQ(parseDuration("2d"), std::nullopt);
    EXPECT_EQ(parseDuration("1w"), std::nullopt);
    EXPECT_EQ(parseDuration("fast"), std::nullopt);
    // Below a millisecond too: one rule from 0 up.
    EXPECT_EQ(parseDuration("1ns"), nanoseconds(1));
    EXPECT_EQ(parseDuration("250us"), nanoseconds(std::chrono::microseconds(250)));
    EXPECT_EQ(parseDuration("-1ns"), std::nullopt);
    // Ten minutes at the interval, at most 60,000 readings.
    EXPECT_EQ(ringCapacity(seconds(1)), 600u);
    EXPECT_EQ(ringCapacity(std::chrono::milliseconds(10)), 60000u);
    // An interval of 0 has no quotient and gets the upper limit.
    EXPECT_EQ(ringCapacity(nanoseconds(0)), 60000u);
    // Faster than 100 a second, buckets of 10 ms; slower, every reading.
    EXPECT_EQ(ringShape(nanoseconds(0)).resolution, std::chrono::milliseconds(10));
    EXPECT_EQ(ringShape(std::chrono::milliseconds(1)).resolution, std::chrono::milliseconds(10));
    // At exactly 10 ms, 60,000 single readings already cover ten minutes, so no buckets are
    // needed; a zero resolution stands for that.
    EXPECT_EQ(ringShape(std::chrono::milliseconds(10)).resolution, WallClock::duration::zero());
    EXPECT_EQ(ringShape(seconds(1)).resolution, WallClock::duration::zero());
}

TEST(WebConfig, OnlyAWholeBcryptHashIsTakenForAUser)
{
    // A hash of "secret" at cost 10, as htpasswd -nbBC 10 writes it.
    const std::string whole = "$2y$10$rc3PUbj4Wa5jfseKFYKTiucns9iLyovUqalD3Px0/n6xKUMFDYkdW";
    // 7 characters of prefix and cost, 22 of salt and 31 of hash. The cases below cut this text by
    // index and depend on that layout.
    ASSERT_EQ(whole.size(), 60u);
    // The wrong costs and the SHA-512 prefix are spliced in so that the text stays 60 characters
    // long: "$2y$9$" has 6 and is followed by the remaining 54. They are therefore refused for
    // their content, not their length. Bcrypt's costs run from 04 to 31.
    const struct {
        const char* what;
        std::string hash;
        bool taken;
    } cases[] = {
        {"whole, $2y$", whole, true},
        {"whole, $2b$", "$2b$" + whole.substr(4), true},
        {"cut after the salt's start", "$2y$10$rD6CjjPAf8", false},
        {"one character short", whole.substr(0, 59), false},
        {"one character more", whole + "a", false},
        {"a character outside bcrypt's base64", whole.substr(0, 59) + "!", false},
        {"cost 03", "$2y$03$" + whole.substr(7), false},
        {"cost 32", "$2y$32$" + whole.substr(7), false},
        {"cost of one digit", "$2y$9$" + whole.substr(6), false},
        {"SHA-512 crypt", "$6$" + whole.substr(3), false},
        {"empty", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isBcryptHash(c.hash), c.taken) << c.what;
}

TEST(Metrics, IdentityTextsFromTheUnitStayOneValidLabel)
{
    UnitSnapshot unit;
    unit.port = "/dev/ttyUSB0";
    unit.up = true;
    unit.identified = true;
    unit.model = "SU12 A0B";
    unit.serial = "X\"1\\";
    // The quote and the backslash must come out escaped, or they would end the label's value
    // early.
    unit.revision = "H1.0\r\nline two\x01\xff";
    // The CR LF of the revision becomes a single space, and the bytes 01 and FF one question mark
    // each. A raw line break would split the sample in two.
    const std::string text = metricsText({unit});
    EXPECT_NE(text.find("opm_unit_info{port=\"/dev/ttyUSB0\",model=\"SU12 A0B\",serial=\"X\\\"1\\\\\","
                        "revision=\"H1.0 line two??\"} 1\n"),
              std::string::npos)
        << text;
}

TEST(Metrics, ARelativeReadingIsNeverWatts)
{
    UnitSnapshot unit;
    unit.port = "p";
    unit.up = true;
    unit.last = readingAt(1);
    unit.last->mode = Mode::relative;
    unit.last->value = -3.25;
    std::string text = metricsText({unit});
    EXPECT_NE(text.find("opm_relative_power_db{port=\"p\"} -3.25\n"), std::string::npos);
    // The brace limits the search to samples; a HELP or TYPE line that only names the metric does
    // not match.
    EXPECT_EQ(text.find("opm_optical_power_watts{"), std::string::npos);
    EXPECT_EQ(text.find("opm_optical_power_dbm{"), std::string::npos);

    // Unknown mode, a marker, or a unit that is down: no power at all.
    for (auto change : {+[](UnitSnapshot& u) { u.last->mode = Mode::unknown; },
                        +[](UnitSnapshot& u) { u.last->kind = Kind::belowFloor; },
                        +[](UnitSnapshot& u) { u.up = false; }}) {
        // A fresh copy for each change, so that no change carries over into the next.
        UnitSnapshot other = unit;
        // Set before the change: the marker and the down unit then have an absolute mode, and only
        // the change itself can suppress the power.
        other.last->mode = Mode::absolute;
        change(other);
        text = metricsText({other});
        EXPECT_EQ(text.find("power_dbm{"), std::string::npos) << text;
        EXPECT_EQ(text.find("power_watts{"), std::string::npos) << text;
        EXPECT_EQ(text.find("power_db{"), std::string::npos) << text;
    }
}

// The whole text for a fixed set of units, against a golden file: a change
// of any name, HELP text, label or format shows in review as a change of
// tests/golden/metrics.txt. OPM_UPDATE_GOLDEN=1 writes the file instead.
TEST(Metrics, GoldenText)
{
    UnitSnapshot up;
    up.id = 0;
    up.port = "/dev/serial/by-id/usb-unit-A";
    up.up = up.identified = true;
    up.model = "SU12 A0B";
    up.serial = "SIM0001";
    up.revision = "H1.0";
    up.mode = Mode::absolute;
    up.wavelengthNm = 1550;
    up.battery = 85;
    up.last = readingAt(1798046922);
    // Replaces the value that readingAt() derived from the time.
    up.last->value = -20.5;
    up.lastReadingTime = at(1798046922) + std::chrono::microseconds(250000);
    up.floorDbm = -50.0;
    up.readingsTotal = 1234;
    up.failedReadingsTotal = 2;
    up.connectFailuresTotal = 1;

    // Copies identity, counters and the value -20.5 from the first unit, so the marker has a
    // plausible value beside it that must not pass for a reading.
    UnitSnapshot below = up;
    below.id = 1;
    below.port = "/dev/ttyUSB1";
    below.last->kind = Kind::belowFloor;
    below.floorDbm = -40.0;

    UnitSnapshot down;
    down.id = 2;
    down.port = "/dev/ttyUSB2";
    down.connectFailuresTotal = 7;
    down.lastError = "open: No such file or directory";

    ServerFacts facts;
    facts.version = "0.1.0";
    // Fixed figures, since those of the running process would make the text differ from run to
    // run.
    facts.process = ProcessUsage{1.25, 7340032, 12, 1024, 1798046900};
    const std::string text = metricsText({up, below, down}, &facts);

    const std::string path = std::string(OPM_TEST_SOURCE_DIR) + "/golden/metrics.txt";
    // The variable's presence decides, whatever its value: set to 0 it still writes the file.
    if (std::getenv("OPM_UPDATE_GOLDEN")) {
        std::ofstream(path) << text;
        // Leaves the test here as skipped, so a run that wrote the file does not count as a
        // comparison that passed.
        GTEST_SKIP() << "wrote " << path;
    }
    std::ifstream file(path);
    // Stops with the path when the file cannot be opened, rather than comparing against an empty
    // text.
    ASSERT_TRUE(file) << path;
    std::ostringstream golden;
    golden << file.rdbuf();
    EXPECT_EQ(text, golden.str());
}

}  // namespace
