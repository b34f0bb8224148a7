// What every system's port listing shares: the order and the JSON text.
#include "ports/Ports.h"

#include <cctype>
#include <cstdio>
#include <utility>

namespace opm {
namespace ports {

namespace {

// The cast matters: std::isdigit is undefined for a negative char, which a byte from 0x80 up can
// be.
bool isDigit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// The length of the valid UTF-8 sequence that starts at `at`, 0 when the
// bytes there are none (a stray continuation byte, an overlong form, a
// surrogate, beyond U+10FFFF, cut short).
std::size_t utf8Length(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    if (first < 0x80)
        return 1;
    std::size_t length = 0;
    // The first byte fixes the length and may narrow this range: after 0xe0 a second byte below
    // 0xa0 would be overlong, after 0xed one above 0x9f would be a surrogate.
    unsigned char low = 0x80, high = 0xbf;  // the second byte's range
    if (first >= 0xc2 && first <= 0xdf)
        length = 2;
    else if (first >= 0xe0 && first <= 0xef) {
        length = 3;
        if (first == 0xe0)
            low = 0xa0;
        else if (first == 0xed)
            high = 0x9f;
    } else if (first >= 0xf0 && first <= 0xf4) {
        length = 4;
        if (first == 0xf0)
            low = 0x90;
        else if (first == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    // The length test comes first, so no byte past the end is read: a text ending in e2 82 needs
    // three bytes, has two, and gives 0.
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf)
            return 0;
    return length;
}

void appendString(std::string& out, const std::string& text)
{
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        } else if (const std::size_t length = utf8Length(text, i)) {
            out.append(text, i, length);
            i += length;
        } else {
            // Only one byte is consumed, so the next is examined afresh: e2 82 41 gives two U+FFFD
            // and then A.
            out += "\xef\xbf\xbd";  // U+FFFD, for one byte that is not UTF-8
            ++i;
        }
    }
    out += '"';
}

// The name goes out unescaped, so it must hold no quote, backslash or control character.
void appendField(std::string& out, const char* name, const std::string& value)
{
    out += '"';
    out += name;
    out += "\":";
    if (value.empty())
        out += "null";
    else
        appendString(out, value);
}

}  // namespace

std::string toJson(const std::vector<PortInfo>& ports)
{
    std::string out = "[";
    for (const PortInfo& port : ports) {
        // Only the opening bracket is there before the first port, so a longer text means an
        // object precedes this one.
        if (out.size() > 1)
            out += ',';
        // The text fields in their order, then the latency timer.
        const std::pair<const char*, const std::string&> fields[] = {
            {"device", port.device}, {"by_id", port.byId}, {"vid", port.vid}, {"pid", port.pid},
            {"manufacturer", port.manufacturer}, {"product", port.product},
            {"serial_number", port.serialNumber}, {"driver", port.driver}};
        out += '{';
        for (const auto& [name, value] : fields) {
            appendField(out, name, value);
            out += ',';
        }
        out += "\"latency_timer_ms\":";
        out += port.latencyTimerMs < 0 ? "null" : std::to_string(port.latencyTimerMs);
        out += '}';
    }
    out += ']';
    return out;
}

// Walks both texts with an index each. Numbers that differ only in leading zeros count as equal,
// so of tty01 and tty1 neither is less.
bool naturalLess(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei]))
                ++ei;
            while (ej < b.size() && isDigit(b[ej]))
                ++ej;
            // Leading zeros aside, the longer run is the larger number.
            std::size_t zi = i, zj = j;
            // Stops at the last digit, so that 000 is compared as 0 and not as an empty run.
            while (zi + 1 < ei && a[zi] == '0')
                ++zi;
            while (zj + 1 < ej && b[zj] == '0')
                ++zj;
            // The digits stay text, so a run of any length cannot overflow: 007 and 12 become 7
            // and 12, and one digit against two decides.
            const std::string na = a.substr(zi, ei - zi), nb = b.substr(zj, ej - zj);
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            // Equal numbers may have runs of different length, so each index skips its own.
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // At least one text is used up here; the one with less left comes first, so tty precedes tty1,
    // and two finished texts give false.
    return a.size() - i < b.size() - j;
}

}  // namespace ports
}  // namespace opm
