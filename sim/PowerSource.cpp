/*
 * Yields simulated power readings from a list of levels. constant() and fromCsv() both end in
 * sequence(), which refuses an empty list, so next() has a level to index. noise() and drift()
 * only store what next() adds to the level. next() moves the position and the generator without a
 * lock, so threads sharing a source must take turns.
 */
#include "sim/PowerSource.h"

#include <cmath>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace opm::sim {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

PowerSource PowerSource::constant(double dbm)
{
    return sequence({dbm});
}

PowerSource PowerSource::sequence(std::vector<double> dbm)
{
    if (dbm.empty())
        throw std::invalid_argument("a power sequence needs at least one value");
    PowerSource source;
    source.values_ = std::move(dbm);
    return source;
}

PowerSource PowerSource::fromCsv(const std::string& path)
{
    std::ifstream file;
    if (path != "-") {
        file.open(path);
        if (!file)
            throw std::runtime_error(path + ": cannot open");
    }
    // "-": the levels come on standard input (read to its end first).
    std::istream& in = path == "-" ? std::cin : file;
    std::vector<double> values;
    std::string text;
    bool first = true;
    for (int lineNumber = 1; std::getline(in, text); ++lineNumber) {
        // A CR left by CR LF line ends would make the number check below fail.
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        const bool blank = text.find_first_not_of(" \t") == std::string::npos;
        if (blank || text[text.find_first_not_of(" \t")] == '#')
            continue;
        const std::string field = text.substr(text.rfind(',') == std::string::npos ? 0 : text.rfind(',') + 1);
        char* end = nullptr;
        const double value = std::strtod(field.c_str(), &end);
        // The whole field must be a finite number: "-30.85 " passes, "-30.85 dBm", "nan" and an
        // empty field do not.
        const bool number = end != field.c_str() && std::string(end).find_first_not_of(" \t") == std::string::npos &&
                            std::isfinite(value);
        if (!number) {
            // Only the first line that is neither blank nor a comment may be a header; a second
            // one throws.
            if (first) {  // a header line
                first = false;
                continue;
            }
            throw std::runtime_error(path + ":" + std::to_string(lineNumber) + ": not a number: " + field);
        }
        first = false;
        values.push_back(value);
    }
    if (values.empty())
        throw std::runtime_error(path + ": no readings");
    return sequence(std::move(values));
}

PowerSource& PowerSource::noise(double sigmaDb, std::uint32_t seed)
{
    sigma_ = sigmaDb;
    random_.seed(seed);
    return *this;
}

PowerSource& PowerSource::drift(double dbPerMinute)
{
    drift_ = dbPerMinute;
    return *this;
}

double PowerSource::next()
{
    double value = values_[position_];
    position_ = (position_ + 1) % values_.size();
    if (sigma_ > 0.0)
        value += std::normal_distribution<double>(0.0, sigma_)(random_);
    if (drift_ != 0.0) {
        // Fractional minutes: 90 s at 0.2 dB per minute adds 0.3 dB.
        const std::chrono::duration<double, std::ratio<60>> minutes = Clock::now() - start_;
        value += drift_ * minutes.count();
    }
    return value;
}

}  // namespace opm::sim
