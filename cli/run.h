// A run of readings: a supervisor per port, their rows through a Collector.
#pragma once

#include "collector.h"
#include "os.h"
#include "reading.h"
#include "run_plan.h"

#include <opm/UnitSupervisor.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace opm::cli {

// A run of readings, as `opm power` and `opm watch` take them: one
// opm::UnitSupervisor per port, each on its own schedule, their ticks on the
// same instants, their rows through a Collector.
class Run {
public:
    // `expects`: PORT=SERIAL texts of --expect. A port given twice, an
    // --expect for a port not in the run, and a path that can never be a
    // serial port (a directory, a file) are refused (ToolError, exit 2).
    Run(const std::vector<std::string>& ports, const RunPlan& plan, bool keepGoing,
        const std::vector<std::string>& expects);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // The ports as given (names of the units file included): what rows and
    // messages name.
    const std::vector<std::string>& ports() const { return ports_; }

    // What the tool says of a failed record on stderr: the record's message,
    // or for a port that is no serial port or is held by another program,
    // what openFailure() says.
    std::string failureText(const opm::UnitRecord& record) const;

    // The next batch, waiting at most until `until`: true with a batch
    // (possibly empty, when `until` came first), false when the run is over
    // (every unit done, --duration passed, a stop requested) and every
    // record has been handed out.
    bool next(std::vector<opm::UnitRecord>& batch, os::Clock::time_point until);

    // Ends the run: no record comes after the ones already taken.
    void stop();

    // A port that turned out never to be a serial port (the system said so
    // at the open): the run ends with exit 2.
    bool refused() const { return refused_; }

private:
    std::vector<std::string> ports_;
    std::vector<GivenPort> targets_;
    std::map<std::string, std::string> givenOf_;  // port opened -> as given
    std::unique_ptr<Collector> collector_;
    std::vector<std::unique_ptr<opm::UnitSupervisor>> units_;
    std::optional<os::Clock::time_point> deadline_;
    bool stopped_ = false;
    bool refused_ = false;
};

// The serial numbers of --expect PORT=SERIAL, by port; refuses (exit 2) a
// malformed one, one for a port not in `ports`, a port given twice.
std::map<std::string, std::string> parseExpects(const std::vector<std::string>& ports,
                                                const std::vector<std::string>& expects);

}  // namespace opm::cli
