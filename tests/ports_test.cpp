// Port listing against a small sysfs and /dev tree built here, shaped as the
// kernel lays it out: class/tty links into devices/, usb-serial ports below
// their USB interface, a CDC-ACM interface, a UART on pnp, a legacy UART
// node without hardware, and ttys with no device at all.
#include "ports/Ports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using opm::ports::PortFilter;
using opm::ports::PortInfo;
using opm::ports::Roots;

class PortTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "opm-ports-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        roots.sys = (root / "sys").string();
        roots.dev = (root / "dev").string();
        build();
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path sys(const std::string& rest) const { return root / "sys" / rest; }

    static void write(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text << "\n";
    }
    // A relative link, as sysfs and udev make them.
    static void link(const fs::path& at, const fs::path& target)
    {
        fs::create_directories(at.parent_path());
        fs::create_directories(target);
        fs::create_symlink(target.lexically_relative(at.parent_path()), at);
    }

    struct Usb {
        std::string usbDevice, interface;  // below devices/
        std::string vid, pid, manufacturer, product, serial;
    };

    void usbDevice(const Usb& usb)
    {
        const fs::path device = sys("devices") / usb.usbDevice;
        write(device / "idVendor", usb.vid);
        write(device / "idProduct", usb.pid);
        if (!usb.manufacturer.empty())
            write(device / "manufacturer", usb.manufacturer);
        write(device / "product", usb.product);
        write(device / "serial", usb.serial);
    }

    // A tty of a usb-serial driver: devices/.../IFACE/NAME/tty/NAME.
    void usbSerial(const std::string& name, const Usb& usb, const std::string& driver, int latency)
    {
        usbDevice(usb);
        const fs::path port = sys("devices") / usb.usbDevice / usb.interface / name;
        link(sys("class/tty") / name, port / "tty" / name);
        link(port / "tty" / name / "device", port);
        link(port / "subsystem", sys("bus/usb-serial"));
        link(port / "driver", sys("bus/usb-serial/drivers") / driver);
        link(sys("bus/usb-serial/devices") / name, port);
        if (latency >= 0)
            write(port / "latency_timer", std::to_string(latency));
    }

    void byId(const std::string& name, const std::string& tty)
    {
        fs::create_directories(root / "dev/serial/by-id");
        fs::create_symlink("../../" + tty, root / "dev/serial/by-id" / name);
    }

    void build()
    {
        const std::string hub = "pci0000:00/0000:00:14.0/usb1/";
        usbSerial("ttyUSB0", {hub + "1-2", "1-2:1.0", "0403", "6001", "FTDI", "FT232R USB UART", "A10K1234"},
                  "ftdi_sio", 16);
        byId("usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0", "ttyUSB0");
        usbSerial("ttyUSB10", {hub + "1-4", "1-4:1.0", "0403", "6015", "FTDI", "FT230X Basic UART", "DN0ABCDE"},
                  "ftdi_sio", 1);
        byId("usb-FTDI_FT230X_Basic_UART_DN0ABCDE-if00-port0", "ttyUSB10");
        usbSerial("ttyUSB2",
                  {hub + "1-3", "1-3:1.0", "10c4", "ea60", "Silicon Labs", "CP2102 USB to UART Bridge Controller",
                   "0001"},
                  "cp210x", -1);

        // CDC-ACM: the tty's device is the USB interface itself; no
        // manufacturer string.
        usbDevice({hub + "1-1", "1-1:1.0", "2341", "0043", "", "Uno", "8573530313"});
        const fs::path acm = sys("devices") / hub / "1-1/1-1:1.0";
        link(sys("class/tty/ttyACM0"), acm / "tty/ttyACM0");
        link(acm / "tty/ttyACM0/device", acm);
        link(acm / "subsystem", sys("bus/usb"));
        link(acm / "driver", sys("bus/usb/drivers/cdc_acm"));

        // UARTs on the board: below serial-base devices as Linux 6.5 and
        // later have them, and straight on the device as before; and the
        // serial core's node for one that is not there.
        const fs::path pnp = sys("devices/pnp0/00:01");
        link(pnp / "subsystem", sys("bus/pnp"));
        link(pnp / "driver", sys("bus/pnp/drivers/serial"));
        const fs::path base = pnp / "00:01:0/00:01:0.0";
        link(sys("class/tty/ttyS0"), base / "tty/ttyS0");
        link(base / "tty/ttyS0/device", base);
        link(base / "subsystem", sys("bus/serial-base"));
        link(base / "driver", sys("bus/serial-base/drivers/port"));
        link(base.parent_path() / "subsystem", sys("bus/serial-base"));
        link(base.parent_path() / "driver", sys("bus/serial-base/drivers/ctrl"));
        write(base / "tty/ttyS0/type", "4");
        const fs::path older = sys("devices/pnp0/00:02");
        link(sys("class/tty/ttyS4"), older / "tty/ttyS4");
        link(older / "tty/ttyS4/device", older);
        link(older / "subsystem", sys("bus/pnp"));
        link(older / "driver", sys("bus/pnp/drivers/serial"));
        write(older / "tty/ttyS4/type", "4");
        const fs::path legacy = sys("devices/platform/serial8250");
        link(sys("class/tty/ttyS1"), legacy / "tty/ttyS1");
        link(legacy / "tty/ttyS1/device", legacy);
        link(legacy / "subsystem", sys("bus/platform"));
        link(legacy / "driver", sys("bus/platform/drivers/serial8250"));
        write(legacy / "tty/ttyS1/type", "0");

        // No device behind these.
        link(sys("class/tty/tty0"), sys("devices/virtual/tty/tty0"));
        link(sys("class/tty/console"), sys("devices/virtual/tty/console"));
    }

    std::string dev(const std::string& rest) const { return (root / "dev" / rest).string(); }

    fs::path root;
    Roots roots;
};

TEST_F(PortTree, ListsEachCandidateWithWhatSysfsSaysAboutIt)
{
    const std::vector<PortInfo> expected = {
        {dev("ttyACM0"), "", "2341", "0043", "", "Uno", "8573530313", "cdc_acm", -1},
        {dev("ttyS0"), "", "", "", "", "", "", "serial", -1},
        {dev("ttyS4"), "", "", "", "", "", "", "serial", -1},
        {dev("ttyUSB0"), dev("serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"), "0403", "6001", "FTDI",
         "FT232R USB UART", "A10K1234", "ftdi_sio", 16},
        {dev("ttyUSB2"), "", "10c4", "ea60", "Silicon Labs", "CP2102 USB to UART Bridge Controller", "0001", "cp210x",
         -1},
        {dev("ttyUSB10"), dev("serial/by-id/usb-FTDI_FT230X_Basic_UART_DN0ABCDE-if00-port0"), "0403", "6015",
         "FTDI", "FT230X Basic UART", "DN0ABCDE", "ftdi_sio", 1},
    };
    const std::vector<PortInfo> found = opm::ports::listPorts(roots);
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].device);
        EXPECT_EQ(found[i].device, expected[i].device);
        EXPECT_EQ(found[i].byId, expected[i].byId);
        EXPECT_EQ(found[i].vid, expected[i].vid);
        EXPECT_EQ(found[i].pid, expected[i].pid);
        EXPECT_EQ(found[i].manufacturer, expected[i].manufacturer);
        EXPECT_EQ(found[i].product, expected[i].product);
        EXPECT_EQ(found[i].serialNumber, expected[i].serialNumber);
        EXPECT_EQ(found[i].driver, expected[i].driver);
        EXPECT_EQ(found[i].latencyTimerMs, expected[i].latencyTimerMs);
    }
}

TEST_F(PortTree, FiltersByVendorProductAndAdapterSerial)
{
    struct Case {
        PortFilter filter;
        std::vector<std::string> devices;
    };
    const Case cases[] = {
        {{}, {"ttyACM0", "ttyS0", "ttyS4", "ttyUSB0", "ttyUSB2", "ttyUSB10"}},
        {{"0403", "", ""}, {"ttyUSB0", "ttyUSB10"}},
        {{"0x403", "6015", ""}, {"ttyUSB10"}},
        {{"10C4", "", ""}, {"ttyUSB2"}},
        {{"", "EA60", ""}, {"ttyUSB2"}},
        {{"", "", "A10K1234"}, {"ttyUSB0"}},
        {{"", "", "a10k1234"}, {}},
        {{"0403", "", "0001"}, {}},
        {{"zz", "", ""}, {}},
        {{"04030", "", ""}, {}},
    };
    const std::vector<PortInfo> all = opm::ports::listPorts(roots);
    for (const Case& c : cases) {
        SCOPED_TRACE("vid '" + c.filter.vid + "' pid '" + c.filter.pid + "' serial '" + c.filter.serialNumber + "'");
        std::vector<std::string> kept;
        for (const PortInfo& port : all)
            if (opm::ports::matches(port, c.filter))
                kept.push_back(fs::path(port.device).filename().string());
        EXPECT_EQ(kept, c.devices);
    }
}

TEST_F(PortTree, LatencyTimerOfTheAdapterBehindAPath)
{
    EXPECT_EQ(opm::ports::latencyTimerMs(dev("serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"), roots),
              16);
    EXPECT_EQ(opm::ports::latencyTimerMs(dev("ttyUSB10"), roots), 1);
    EXPECT_EQ(opm::ports::latencyTimerMs(dev("ttyUSB2"), roots), -1);  // cp210x: no timer
    EXPECT_EQ(opm::ports::latencyTimerMs(dev("ttyS0"), roots), -1);
    EXPECT_EQ(opm::ports::latencyTimerMs(dev("pts/3"), roots), -1);
    EXPECT_EQ(opm::ports::latencyTimerMs("", roots), -1);
}

TEST(Ports, NoTreeNoPorts)
{
    Roots nowhere;
    nowhere.sys = "/nonexistent-sysfs";
    nowhere.dev = "/nonexistent-dev";
    EXPECT_TRUE(opm::ports::listPorts(nowhere).empty());
}

TEST(Ports, NaturalOrder)
{
    const std::pair<const char*, const char*> ordered[] = {
        {"ttyS2", "ttyS10"}, {"ttyS9", "ttyUSB0"}, {"ttyUSB1", "ttyUSB01x"}, {"a", "ab"}, {"ttyS02", "ttyS3"},
    };
    for (const auto& [a, b] : ordered) {
        EXPECT_TRUE(opm::ports::naturalLess(a, b)) << a << " < " << b;
        EXPECT_FALSE(opm::ports::naturalLess(b, a)) << b << " < " << a;
    }
    EXPECT_FALSE(opm::ports::naturalLess("ttyS1", "ttyS1"));
}

}  // namespace
