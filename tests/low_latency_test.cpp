// Low-latency mode on open: a port without it (here a pseudo-terminal, as a
// CDC-ACM device or a UART without the flag would be) opens and works as
// before, and the request says what it did.
#include "link/Platform.h"
#include "link/SerialLink.h"
#include "opm/PowerMonitor.h"
#include "sim/SimUnit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using opm::platform::LowLatency;

TEST(LowLatency, APseudoTerminalHasNoSuchModeAndIsLeftAsItWas)
{
    opm::sim::SimUnit unit;
    opm::SerialLink link;
    link.open(unit.path());

    termios before{};
    ASSERT_EQ(::tcgetattr(link.nativeHandle(), &before), 0);
    EXPECT_EQ(opm::platform::requestLowLatency(link.nativeHandle()), LowLatency::unsupported);
    termios after{};
    ASSERT_EQ(::tcgetattr(link.nativeHandle(), &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(::cfgetospeed(&after), B57600);

    // The open that made the same request goes on to a working exchange.
    unit.onAny(opm::sim::Reply::raw("ping\r\nOK>"));
    link.write("ping\r\n");
    EXPECT_EQ(link.readUntil("\r\nOK>"), "ping");
}

TEST(LowLatency, NotATerminalIsUnsupportedToo)
{
    const int descriptor = ::open("/dev/null", O_RDWR);
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(opm::platform::requestLowLatency(descriptor), LowLatency::unsupported);
    ::close(descriptor);
    EXPECT_EQ(opm::platform::requestLowLatency(-1), LowLatency::unsupported);
}

TEST(LowLatency, AMonitorOnAPortWithoutTheModeRecordsNothing)
{
    opm::sim::SimUnit unit;
    unit.on("rdinfo", "Model : AB1C 10XY\r\nSerialNumber : 12345XY");
    unit.on("rdpwr", "-1234");
    opm::PowerMonitor monitor(unit.path().c_str());
    ASSERT_TRUE(monitor.isOpen());
    EXPECT_TRUE(monitor.open());
    EXPECT_DOUBLE_EQ(monitor.getPower(), -30.85);
    EXPECT_STREQ(monitor.getLastError(), "");
}

}  // namespace
