// TEMPORARY until the library publishes its call status and markers.
#ifndef OPM_SERVE_LIBRARYCOMPAT_H
#define OPM_SERVE_LIBRARYCOMPAT_H
#include <opm/PowerMonitor.h>
#include <string>
namespace opm {
constexpr double kNoReading = 100.0;
constexpr double kBelowFloor = 101.0;
enum class CallStatus : int { ok = 0, failed = 1, refused = 2, noMonitor = 3 };
}
namespace opm::serve::compat {
inline thread_local PowerMonitor* current = nullptr;
inline thread_local std::string seen;
}
#endif
