// The port listing against the fixture tree of tests/fixtures/ports (a
// sysfs and /dev as the kernel and udev lay them out, shared with the
// Python and tool tests), through the C functions, and the rules beneath
// it: the natural order and the JSON text.
#include "link/Platform.h"
#include "opm/opm.h"
#include "ports/Ports.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kFixtures = OPM_PORT_FIXTURES;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The bytes of a TEXT of tree.txt: \xHH is the byte HH.
std::string unescaped(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text.compare(i, 2, "\\x") == 0 && i + 4 <= text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    return out;
}

class PortTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "opm-ports-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        std::istringstream lines(readFile(kFixtures / "tree.txt"));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream words(line);
            std::string kind, path;
            words >> kind >> path;
            std::string rest;
            std::getline(words >> std::ws, rest);
            const fs::path at = root / path;
            fs::create_directories(at.parent_path());
            if (kind == "file") {
                std::ofstream(at, std::ios::binary) << unescaped(rest) << "\n";
            } else {
                ASSERT_EQ(kind, "link") << line;
                fs::create_directories(root / rest);
                fs::create_symlink((root / rest).lexically_relative(at.parent_path()), at);
            }
        }
    }
    void TearDown() override { fs::remove_all(root); }

    std::string sys() const { return (root / "sys").string(); }
    std::string dev(const std::string& rest = "") const { return (root / "dev" / rest).string(); }

    // listPorts() into a buffer of `size` bytes: the result and the buffer.
    std::pair<int, std::string> list(int size) const
    {
        std::string buffer(static_cast<std::size_t>(size), '#');
        const int length = listPorts(sys().c_str(), dev().c_str(), buffer.data(), size);
        return {length, buffer};
    }

    json expected() const
    {
        std::string text = readFile(kFixtures / "listing.json");
        for (std::size_t at; (at = text.find("{root}")) != std::string::npos;)
            text.replace(at, 6, root.string());
        return json::parse(text);
    }

    fs::path root;
};

TEST_F(PortTree, ListsEachCandidateWithWhatSysfsSaysAboutIt)
{
    const auto [length, buffer] = list(16384);
    ASSERT_LT(length, 16384);
    EXPECT_EQ(getCallStatus(), OPM_STATUS_OK);
    EXPECT_EQ(buffer[static_cast<std::size_t>(length)], '\0');
    const json found = json::parse(buffer.substr(0, static_cast<std::size_t>(length)));
    const json wanted = expected();
    ASSERT_EQ(found.size(), wanted.size()) << found.dump(1);
    for (std::size_t i = 0; i < wanted.size(); ++i)
        EXPECT_EQ(found[i], wanted[i]) << "port " << i;
}

TEST_F(PortTree, ATextLongerThanTheBufferIsCutAndItsLengthSaysSo)
{
    const int whole = list(16384).first;
    ASSERT_GT(whole, 600);  // far beyond the 254 bytes of the other texts
    // As strncpy: size bytes, no terminator; the whole length all the same.
    const auto [length, cut] = list(100);
    EXPECT_EQ(length, whole);
    EXPECT_EQ(cut, list(16384).second.substr(0, 100));
    // Exactly the length: still no room for the terminator.
    const auto [again, full] = list(whole);
    EXPECT_EQ(again, whole);
    EXPECT_NE(full.back(), '\0');
    EXPECT_EQ(listPorts(sys().c_str(), dev().c_str(), nullptr, 0), whole);
}

TEST_F(PortTree, LatencyTimerOfTheAdapterBehindAPath)
{
    const struct {
        std::string port;
        int ms;
    } cases[] = {
        {dev("serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"), 16},
        {dev("ttyUSB10"), 1},
        {dev("ttyUSB2"), -1},  // cp210x: no timer
        {dev("ttyS0"), -1},
        {dev("pts/3"), -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getLatencyTimer(c.port.c_str(), sys().c_str()), c.ms) << c.port;
        EXPECT_EQ(getCallStatus(), OPM_STATUS_OK);
    }
    EXPECT_EQ(getLatencyTimer(nullptr, sys().c_str()), -1);
}

TEST(Ports, NoTreeNoPorts)
{
    char buffer[8];
    EXPECT_EQ(listPorts("/nonexistent-sysfs", "/nonexistent-dev", buffer, sizeof buffer), 2);
    EXPECT_EQ(std::string(buffer), "[]");
    EXPECT_EQ(getCallStatus(), OPM_STATUS_OK);
}

TEST(Ports, NaturalOrder)
{
    const std::pair<const char*, const char*> ordered[] = {
        {"ttyS2", "ttyS10"}, {"ttyS9", "ttyUSB0"}, {"ttyUSB1", "ttyUSB01x"}, {"a", "ab"}, {"ttyS02", "ttyS3"},
        {"COM3", "COM10"},
    };
    for (const auto& [a, b] : ordered) {
        EXPECT_TRUE(opm::ports::naturalLess(a, b)) << a << " < " << b;
        EXPECT_FALSE(opm::ports::naturalLess(b, a)) << b << " < " << a;
    }
    EXPECT_FALSE(opm::ports::naturalLess("ttyS1", "ttyS1"));
}

// The name a Windows port is listed and opened by: COM1 to COM9 as they
// are, from COM10 on the device form, which alone opens there; and that
// order stays natural.
TEST(Ports, ComPortNamesThatOpen)
{
    const std::pair<const char*, const char*> cases[] = {
        {"COM1", "COM1"},
        {"COM9", "COM9"},
        {"COM10", R"(\\.\COM10)"},
        {"COM256", R"(\\.\COM256)"},
        {"com12", R"(\\.\com12)"},
        {R"(\\.\COM10)", R"(\\.\COM10)"},  // already the device form
        {R"(\\.\COM3)", R"(\\.\COM3)"},
        {"COM", "COM"},
        {"COM0", "COM0"},
        {"COM010", "COM010"},  // no such port: left to the system's refusal
        {"COM1A", "COM1A"},
        {"COM 10", "COM 10"},
        {"LPT10", "LPT10"},
        {"/dev/ttyUSB10", "/dev/ttyUSB10"},
        {"", ""},
    };
    for (const auto& [name, device] : cases)
        EXPECT_EQ(opm::platform::comPortDeviceName(name), device) << name;

    const char* listed[] = {"COM3", "COM9", R"(\\.\COM10)", R"(\\.\COM11)", R"(\\.\COM100)"};
    for (std::size_t i = 0; i + 1 < std::size(listed); ++i)
        EXPECT_TRUE(opm::ports::naturalLess(listed[i], listed[i + 1])) << listed[i] << " < " << listed[i + 1];
}

// What a system's text becomes in the JSON: escapes for JSON's own
// characters, valid UTF-8 as it is, U+FFFD for each byte that is not.
TEST(Ports, TextsBecomeValidJson)
{
    const std::string replacement = "\xef\xbf\xbd";
    const std::pair<std::string, std::string> cases[] = {
        {"FT232R USB UART", "\"FT232R USB UART\""},
        {"a \"b\" c\\d", R"("a \"b\" c\\d")"},
        {std::string("tab\tnl\n\x01\0", 9), R"("tab\u0009nl\u000a\u0001\u0000")"},  // a zero too
        {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x94\x8c", "\"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x94\x8c\""},
        {"Uno\xe9", "\"Uno" + replacement + "\""},                             // Latin-1
        {"\xc0\xaf", "\"" + replacement + replacement + "\""},                  // overlong
        {"\xed\xa0\x80", "\"" + replacement + replacement + replacement + "\""},  // a surrogate
        {"\xf4\x90\x80\x80", "\"" + replacement + replacement + replacement + replacement + "\""},  // past U+10FFFF
        {"\xe2\x82", "\"" + replacement + replacement + "\""},                  // cut short
        {"\x80x", "\"" + replacement + "x\""},                                  // a stray continuation
    };
    for (const auto& [text, quoted] : cases) {
        opm::ports::PortInfo port;
        port.device = "COM1";
        port.product = text;
        const std::string out = opm::ports::toJson({port});
        const std::string wanted = R"([{"device":"COM1","by_id":null,"vid":null,"pid":null,"manufacturer":null,)"
                                   R"("product":)" + quoted +
                                   R"(,"serial_number":null,"driver":null,"latency_timer_ms":null}])";
        EXPECT_EQ(out, wanted);
        EXPECT_TRUE(json::accept(out)) << out;
    }
    EXPECT_EQ(opm::ports::toJson({}), "[]");
}

}  // namespace
