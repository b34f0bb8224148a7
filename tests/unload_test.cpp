// Unloading libopm.so closes the monitors still registered, so their ports
// are free again. The library is loaded with dlopen (this program does not
// link it), a monitor is opened through it, and the port's lock is probed
// with flock on a descriptor of our own before and after dlclose.
#include "sim/SimUnit.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#ifndef OPM_LIBRARY_PATH
#error "OPM_LIBRARY_PATH must name the shared library under test"
#endif

namespace {

using PortFunction = int (*)(const char*);

// Whether another descriptor of `path` can take the exclusive lock now.
bool canLockExclusively(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": errno " << errno;
        return false;
    }
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);  // also drops the lock
    return locked;
}

class Loaded {
public:
    Loaded() : handle(::dlopen(OPM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {}
    ~Loaded() { unload(); }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    PortFunction function(const char* name) const
    {
        return handle ? reinterpret_cast<PortFunction>(::dlsym(handle, name)) : nullptr;
    }
    int unload()
    {
        const int result = handle ? ::dlclose(handle) : 0;
        handle = nullptr;
        return result;
    }
    void* handle;
};

TEST(Unload, ClosesTheMonitorsStillRegistered)
{
    opm::sim::SimUnit first;
    opm::sim::SimUnit second;
    first.on("rdinfo", "Model : AB14 10XY\r\nSerialNumber : 1");
    second.on("rdinfo", "Model : AB14 10XY\r\nSerialNumber : 2");
    ASSERT_TRUE(canLockExclusively(first.path()));

    Loaded library;
    ASSERT_NE(library.handle, nullptr) << ::dlerror();
    const PortFunction openMonitor = library.function("openMonitor");
    const PortFunction isOpen = library.function("isOpen");
    ASSERT_NE(openMonitor, nullptr);
    ASSERT_NE(isOpen, nullptr);

    ASSERT_EQ(openMonitor(first.path().c_str()), 1);
    ASSERT_EQ(openMonitor(second.path().c_str()), 1);
    ASSERT_EQ(isOpen(first.path().c_str()), 1);
    ASSERT_EQ(isOpen(second.path().c_str()), 1);
    EXPECT_FALSE(canLockExclusively(first.path()));
    EXPECT_FALSE(canLockExclusively(second.path()));

    ASSERT_EQ(library.unload(), 0) << ::dlerror();
    // Really gone, not merely released: a library that cannot be unloaded
    // (for example through unique symbols) would keep its monitors open.
    EXPECT_EQ(::dlopen(OPM_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_TRUE(canLockExclusively(first.path()));
    EXPECT_TRUE(canLockExclusively(second.path()));
}

TEST(Unload, ALoadedAgainLibraryStartsWithAnEmptyRegistry)
{
    opm::sim::SimUnit unit;
    unit.on("rdinfo", "Model : AB14 10XY\r\nSerialNumber : 1");
    {
        Loaded library;
        ASSERT_NE(library.handle, nullptr) << ::dlerror();
        ASSERT_EQ(library.function("openMonitor")(unit.path().c_str()), 1);
    }
    Loaded again;
    ASSERT_NE(again.handle, nullptr) << ::dlerror();
    EXPECT_EQ(again.function("isOpen")(unit.path().c_str()), 0);
    unit.clearReceived();
    EXPECT_EQ(again.function("openMonitor")(unit.path().c_str()), 1);
    EXPECT_EQ(again.function("isOpen")(unit.path().c_str()), 1);
    EXPECT_EQ(unit.received(), "rdinfo\r\n");
}

}  // namespace
