// The power levels a simulated unit reads: a constant, a list, a CSV file,
// with noise and drift on top.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace opm::sim {

// Where the power reading comes from: a constant level or a list of levels
// taken one per reading (starting over at the end), with optional Gaussian
// noise and a linear drift on top. All values in dBm.
class PowerSource {
public:
    static PowerSource constant(double dbm);
    // Throws std::invalid_argument when `dbm` is empty.
    static PowerSource sequence(std::vector<double> dbm);
    // Reads a sequence from a CSV file: one reading per line, taken from the
    // line's last comma-separated field. Blank lines and lines starting with
    // '#' are skipped, and so is a first line that holds no number (a
    // header). Throws std::runtime_error naming the file and line otherwise.
    static PowerSource fromCsv(const std::string& path);  // "-": standard input

    // Adds noise with this standard deviation, from a generator with `seed`.
    PowerSource& noise(double sigmaDb, std::uint32_t seed);
    // Adds `dbPerMinute` for every minute since the source was made.
    PowerSource& drift(double dbPerMinute);

    // The next reading.
    double next();

private:
    std::vector<double> values_;
    std::size_t position_ = 0;
    double sigma_ = 0.0;
    double drift_ = 0.0;
    std::mt19937 random_{1};
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace opm::sim
