// The library's version: the project version of CMakeLists.txt, given to
// this file alone as OPM_LIBRARY_VERSION.
#include <opm/PowerMonitor.h>
#include <opm/opm.h>

#ifndef OPM_LIBRARY_VERSION
#error "OPM_LIBRARY_VERSION is set by the build"
#endif

namespace opm {

const char* libraryVersion()
{
    return OPM_LIBRARY_VERSION;
}

}  // namespace opm

extern "C" const char* getLibraryVersion(void)
{
    return opm::libraryVersion();
}
