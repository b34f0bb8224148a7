/*
 * Condenses a stream of unit records into one line of text without keeping the readings. Each
 * record raises the row count and, by its status, a counter or one of two running spreads, dBm and
 * dB apart. The summary works out mean, deviation and mean power from those sums, so it can be
 * asked for at any time.
 */
#include "tally.h"

#include <algorithm>
#include <cmath>

namespace opm::cli {

void Tally::Spread::add(double value)
{
    // The first reading replaces the initial 0, which would otherwise stand as the maximum of
    // all-negative dBm values; count must therefore rise last.
    min = count ? std::min(min, value) : value;
    max = count ? std::max(max, value) : value;
    sum += value;
    squares += value * value;
    linearSum += std::pow(10.0, value / 10.0);
    ++count;
}

void Tally::add(const opm::UnitRecord& record)
{
    ++rows_;
    switch (record.status) {
    case opm::RecordStatus::failed:
        ++failed_;
        ++failedBy_[opm::UnitSupervisor::kindWord(record.kind)];
        break;
    case opm::RecordStatus::reconnected:
        ++reconnected_;
        break;
    case opm::RecordStatus::absent:
        ++absent_;
        break;
    case opm::RecordStatus::ok:
        (record.relative ? relative_ : absolute_).add(record.value);
        break;
    // Any other status counts as a row only, so the rows can exceed the other figures added up.
    default:
        break;
    }
}

std::string Tally::summary(const std::string& port, Linear linear) const
{
    std::string text = port + ": " + std::to_string(rows_) + " row" + (rows_ == 1 ? "" : "s") + ", " +
                       std::to_string(failed_) + " failed";
    if (!failedBy_.empty()) {
        std::string kinds;
        for (const auto& [kind, n] : failedBy_)
            kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(n);
        text += " (" + kinds + ")";
    }
    text += ", " + std::to_string(reconnected_) + " reconnected";
    if (absent_)
        text += ", " + std::to_string(absent_) + " absent";
    for (const bool relative : {false, true}) {
        const Spread& s = relative ? relative_ : absolute_;
        if (!s.count)
            continue;
        const double n = static_cast<double>(s.count);
        // Readings 1 and 3 give sum 4, squares 10, mean 2 and variance (10 - 4 * 2) / 1 = 2.
        // Rounding can push near-equal readings slightly below zero, hence the clamp before the
        // root.
        const double mean = s.sum / n;
        // The sample's standard deviation: none for a single reading.
        const double variance = s.count > 1 ? std::max(0.0, (s.squares - s.sum * mean) / (n - 1)) : 0.0;
        text += "; " + std::to_string(s.count) + " reading" + (s.count == 1 ? "" : "s") + ": min " + fixed2(s.min) +
                ", max " + fixed2(s.max) + ", mean " + fixed2(mean) + ", stddev " +
                (s.count > 1 ? fixed2(std::sqrt(variance)) : std::string("-")) + (relative ? " dB" : " dBm");
        if (!relative && linear != Linear::none)
            text += " (mean of the power " + linearValue(10.0 * std::log10(s.linearSum / n), linear) + " " +
                    linearName(linear) + ")";
    }
    return text;
}

}  // namespace opm::cli
