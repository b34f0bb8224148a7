// The one syntax of times that the tool's options and opm serve's every=
// share.
#include "common/Duration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using opm::text::timeInSeconds;

TEST(Durations, OneSyntaxForTheToolAndServe)
{
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        // A plain number of seconds, and each unit alone.
        {"0", 0.0}, {"0.5", 0.5}, {".5", 0.5}, {"2.", 2.0}, {"1s", 1.0}, {"1sec", 1.0},
        {"10m", 600.0}, {"1min", 60.0}, {"1.5h", 5400.0}, {"2d", 172800.0},
        {"250ms", 0.25}, {"250us", 250e-6}, {"1ns", 1e-9},
        // Several units, from the largest down.
        {"1h30m", 5400.0}, {"2m30s", 150.0}, {"1s250ms", 1.25}, {"1d1h1m1s1ms1us1ns", 90061.001001001},
        // Anything else.
        {"", std::nullopt}, {"s", std::nullopt}, {".", std::nullopt}, {"1.2.3", std::nullopt},
        {"-1", std::nullopt}, {"+1", std::nullopt}, {"-1ns", std::nullopt}, {"1e3", std::nullopt},
        {"0x10", std::nullopt}, {" 1", std::nullopt}, {"1 s", std::nullopt}, {"1s ", std::nullopt},
        {"nan", std::nullopt}, {"inf", std::nullopt}, {"1w", std::nullopt}, {"2y", std::nullopt},
        {"30m1h", std::nullopt}, {"1s1s", std::nullopt}, {"1m1min", std::nullopt}, {"1h30", std::nullopt},
        {"fast", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<double> got = timeInSeconds(c.text);
        ASSERT_EQ(got.has_value(), c.seconds.has_value()) << '"' << c.text << '"';
        if (got)
            EXPECT_DOUBLE_EQ(*got, *c.seconds) << '"' << c.text << '"';
    }
}

}  // namespace
