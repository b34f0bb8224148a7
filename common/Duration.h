// Times as the command line and opm serve's URLs take them: one syntax for
// every time the tools read (--interval, --duration, --hold, serve's
// --interval and --client-timeout, and every= of its readings).
#pragma once

#include <optional>
#include <string>

namespace opm::text {

// `text` in seconds: "250ms", "1s", "1.5s", "10m", "1min", "1h30m", "2d",
// "250us", "1ns", or a plain number of seconds ("0.1"). Units go from the
// largest down, each at most once: d, h, m (or min), s (or sec), ms, us,
// ns. Digits and at most one point per number: nothing for a sign, an
// exponent, "0x10", spaces, the empty text or any other unit. The range is
// the caller's.
std::optional<double> timeInSeconds(const std::string& text);

}  // namespace opm::text
