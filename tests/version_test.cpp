// The version a program can ask, in both forms, is the project's version
// (and the soname's major number, for the shared library on Linux).
#include <opm/PowerMonitor.h>
#include <opm/opm.h>

#include <gtest/gtest.h>

#include <string>

TEST(Version, BothFormsGiveTheProjectVersion)
{
    EXPECT_STREQ(getLibraryVersion(), OPM_TEST_VERSION);
    EXPECT_EQ(getLibraryVersion(), opm::libraryVersion());
}

TEST(Version, AskingSetsNoCallStatus)
{
    EXPECT_EQ(getCallStatus(), OPM_STATUS_OK);
    getPower("/dev/opm-version-no-monitor");
    ASSERT_EQ(getCallStatus(), OPM_STATUS_NO_MONITOR);
    getLibraryVersion();
    EXPECT_EQ(getCallStatus(), OPM_STATUS_NO_MONITOR);
}
