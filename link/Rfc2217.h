// The client's side of a telnet connection with the COM-PORT option (RFC
// 2217), without any I/O: bytes from the server go through decode(), which
// leaves the line's data in place and answers the server's requests in
// outgoing(); bytes to the server come from escape() and the request
// builders. NetworkStream does the I/O.
//
// Negotiation. The client asks for BINARY and SUPPRESS-GO-AHEAD both ways
// and offers COM-PORT-OPTION (opening()). Once the server says DO
// COM-PORT-OPTION, the line settings follow: 57600 baud, 8 data bits, no
// parity, one stop bit, no flow control. Every option keeps its state per
// side (no, requested, yes), so a request is answered only when it changes
// that state and two peers never loop on each other's answers; anything
// else the server asks for is refused.
//
// Acknowledgements. The server answers each line setting with the value it
// took. The four of baud rate, size, parity and stop bits are what
// lineSet() waits for; SET-CONTROL is sent but its answer never waited for,
// since servers in front of a port without modem control (ser2net over a
// pseudo-terminal) leave it unanswered. The server's notifications (line
// state, modem state) and any later acknowledgement are taken and dropped.
//
// Data. A 0xFF of the line is IAC IAC on the wire, both ways; decode() and
// escape() do that. A command cut between two reads is held until its rest
// comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace opm {
namespace rfc2217 {

constexpr std::uint32_t kBaudRate = 57600;

// What PURGE-DATA asks the server to drop.
enum class Purge : std::uint8_t {
    receive = 1,   // what the server read from the line and has not sent yet
    transmit = 2,  // what it has not yet written to the line
    both = 3,
};

class Session {
public:
    // The option requests a client sends first.
    static std::string opening();
    // `data` with every 0xFF doubled.
    static std::string escape(const std::string& data);
    static std::string purgeRequest(Purge what);

    // Takes `size` bytes from the server at `data`; the line's own bytes
    // are moved to the front of `data`, and their count returned.
    std::size_t decode(char* data, std::size_t size);
    // Bytes owed to the server since the last take (answers to its
    // requests, the line settings): the caller sends them, in order, before
    // anything else.
    std::string takeOutgoing();
    bool hasOutgoing() const { return !outgoing.empty(); }

    // The server said DO COM-PORT-OPTION.
    bool comPortAccepted() const { return comPortState == State::yes; }
    // The server said DONT COM-PORT-OPTION: it is no RFC 2217 server.
    bool comPortRefused() const { return comPortRefusedFlag; }
    // Baud rate, data size, parity and stop bits acknowledged.
    bool lineSet() const { return (acknowledged & kLineSettings) == kLineSettings; }
    // The value the server acknowledged for the baud rate (0 before).
    std::uint32_t acknowledgedBaudRate() const { return baudRate; }
    // The count of PURGE-DATA acknowledgements so far.
    unsigned purgesAcknowledged() const { return purgeCount; }

private:
    enum class State : std::uint8_t { no, requested, yes };
    enum class Phase : std::uint8_t { data, command, option, sub, subCommand };

    void negotiate(std::uint8_t verb, std::uint8_t option);
    void subnegotiation();
    void sendLineSettings();
    State* ourState(std::uint8_t option);
    State* theirState(std::uint8_t option);

    static constexpr unsigned kLineSettings = 0x0F;

    Phase phase = Phase::data;
    std::uint8_t verb = 0;
    std::string sub;
    std::string outgoing;

    // Ours: BINARY, SUPPRESS-GO-AHEAD, COM-PORT-OPTION. Theirs: BINARY,
    // SUPPRESS-GO-AHEAD. opening() requests all of them.
    State ourBinary = State::requested;
    State ourSuppressGoAhead = State::requested;
    State comPortState = State::requested;
    State theirBinary = State::requested;
    State theirSuppressGoAhead = State::requested;
    bool comPortRefusedFlag = false;
    bool settingsSent = false;
    unsigned acknowledged = 0;
    std::uint32_t baudRate = 0;
    unsigned purgeCount = 0;
};

}  // namespace rfc2217
}  // namespace opm
